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
#include "tests/support/TestHttpServer.h"

// One delivered callback.
struct CallbackEvent {
  IHttpDownTask* task;
  int type;
  int value;
};

// Records every callback the library delivers, and lets a test wait (bounded) for one.
class CallbackRecorder {
 public:
  static int Callback(IHttpDownTask* task, void* context, int type, int value) {
    CallbackRecorder* self = static_cast<CallbackRecorder*>(context);
    if (self->onCallback) self->onCallback(task, type, value);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_events.push_back(CallbackEvent{task, type, value});
    self->m_changed.notify_all();
    return 0;
  }

  // Waits until pred holds for the events so far; false after timeoutMs.
  bool WaitUntil(const std::function<bool(const std::vector<CallbackEvent>&)>& pred,
                 DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return pred(m_events); });
  }
  bool WaitFor(int type, int value, DWORD timeoutMs) {
    return WaitUntil(
        [&](const std::vector<CallbackEvent>& ev) {
          for (const CallbackEvent& e : ev)
            if (e.type == type && e.value == value) return true;
          return false;
        },
        timeoutMs);
  }
  bool WaitForStatus(int status, DWORD timeoutMs) {
    return WaitFor(kCallbackStatus, status, timeoutMs);
  }

  std::vector<CallbackEvent> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  // The values of one type, in delivery order.
  std::vector<int> Values(int type) {
    std::vector<int> out;
    for (const CallbackEvent& e : Events())
      if (e.type == type) out.push_back(e.value);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
  }

  std::function<void(IHttpDownTask*, int, int)> onCallback;  // runs on the callback thread

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<CallbackEvent> m_events;
};

// Polls cond every 20 ms for at most timeoutMs.
inline bool WaitForCondition(const std::function<bool()>& cond, DWORD timeoutMs) {
  const DWORD begin = GetTickCount();
  while (!cond()) {
    if (GetTickCount() - begin > timeoutMs) return false;
    Sleep(20);
  }
  return true;
}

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
