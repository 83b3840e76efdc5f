#pragma once
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "httpdown/task/HttpDown.h"
#include "httpdown/task/IHttpDownTask.h"
#include "tests/support/CallbackRecorder.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestWait.h"

// Offset of the first byte of the file at path that differs from the server's content of
// that seed and size, or -1 when the file is exactly that content; -2 when the size differs.
inline int64_t FileMismatch(const std::wstring& path, uint32_t seed, uint64_t size) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) return -2;
  LARGE_INTEGER length;
  GetFileSizeEx(h, &length);
  if (static_cast<uint64_t>(length.QuadPart) != size) {
    CloseHandle(h);
    return -2;
  }
  std::vector<char> buf(1 << 20);
  uint64_t at = 0;
  int64_t result = -1;
  while (at < size) {
    DWORD got = 0;
    if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, NULL) || got == 0) {
      result = -2;
      break;
    }
    int64_t m = TestHttpServer::FirstMismatch(seed, at, buf.data(), got);
    if (m >= 0) {
      result = static_cast<int64_t>(at) + m;
      break;
    }
    at += got;
  }
  CloseHandle(h);
  return result;
}
