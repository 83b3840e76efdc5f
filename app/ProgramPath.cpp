#include "app/ProgramPath.h"

#include "httpdown/log/Log.h"

namespace {
const DWORD kPathChars = 1024;
}

BOOL GetProgramPath(std::wstring* path) {
  wchar_t buffer[kPathChars] = {0};
  DWORD length = GetModuleFileNameW(NULL, buffer, kPathChars);
  // A cut path fills the buffer (Windows XP leaves it unterminated, later systems report
  // ERROR_INSUFFICIENT_BUFFER): both count as no path.
  if (length == 0 || length >= kPathChars) {
    LogW(LOG_ERROR, L"[GetProgramPath] GetModuleFileNameW fail, length %lu, error %lu", length,
         GetLastError());
    return FALSE;
  }
  path->assign(buffer, length);
  return TRUE;
}
