// Test tool: leaves TARGET and a complete "TARGET.idx" beside it, filled from SOURCE through
// the block store itself, as a finished download whose index was never cleaned up.
//   complete_index_maker.exe SOURCE TARGET
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "httpdown/store/IdxFile.h"

namespace {

bool ReadAt(HANDLE file, uint64_t offset, BYTE* buffer, DWORD size) {
  LARGE_INTEGER at;
  at.QuadPart = (LONGLONG)offset;
  if (!SetFilePointerEx(file, at, NULL, FILE_BEGIN)) return false;
  DWORD got = 0;
  return ReadFile(file, buffer, size, &got, NULL) && got == size;
}

int Make(const wchar_t* source, const wchar_t* target) {
  HANDLE in = CreateFileW(source, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, NULL);
  if (in == INVALID_HANDLE_VALUE) return 10;
  LARGE_INTEGER size = {};
  GetFileSizeEx(in, &size);
  SYSTEMTIME lastModified = {2025, 6, 0, 1, 12, 0, 0, 0};

  IdxFile idx;
  int result = idx.Init(target, &lastModified, (uint64_t)size.QuadPart, FALSE);
  if (result != 28 && result != 27) {
    CloseHandle(in);
    return 20;
  }
  for (int guard = 0; guard < 1000000; ++guard) {
    Section section = {};
    BYTE* buffer = NULL;
    result = idx.GetSection(&section, &buffer);
    // 102: every range is handed out and written, only the write-back is left (Finish).
    if (result == 101 || result == 102) break;
    if (result != 0) {
      CloseHandle(in);
      return 30;
    }
    if (!ReadAt(in, section.start, buffer, (DWORD)(section.end - section.start))) {
      idx.ReturnSection(buffer, section);
      CloseHandle(in);
      return 40;
    }
    if (idx.WriteSection(buffer, section) != 0) {
      CloseHandle(in);
      return 50;
    }
  }
  CloseHandle(in);
  idx.Finish();
  return idx.IsFull() && !idx.HasIoError() ? 0 : 60;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 3) {
    fprintf(stderr, "usage: complete_index_maker SOURCE TARGET\n");
    return 2;
  }
  int result = Make(argv[1], argv[2]);
  if (result != 0) fprintf(stderr, "complete_index_maker: failed (%d)\n", result);
  LocalFree(argv);
  return result;
}
