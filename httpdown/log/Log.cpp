#include "httpdown/log/Log.h"

#include <share.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "httpdown/log/KeepLastError.h"

namespace {

const size_t kPathChars = 260;   // terminator included
const size_t kLineChars = 4096;  // terminator included
const size_t kPrefixBytes = 256;
const char* const kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

FILE* g_pLogFile = NULL;
CRITICAL_SECTION g_csLog;
bool g_csLogReady = false;
wchar_t g_szLogPath[kPathChars];
int g_nLogThreshold = 0;

bool Wanted(LogLevel level) {
  return g_pLogFile != NULL && level >= LOG_TRACE && level <= LOG_ERROR && level >= g_nLogThreshold;
}

// Appends src within capacity characters, cutting what does not fit; stays terminated.
template <typename Ch>
void AppendBounded(Ch* buf, size_t capacity, const Ch* src) {
  size_t len = 0;
  while (len < capacity && buf[len] != 0) ++len;
  if (len >= capacity) return;
  while (*src != 0 && len + 1 < capacity) buf[len++] = *src++;
  buf[len] = 0;
}

// Cuts the line at the last character whose conversion still fits: code pages with
// two-byte characters can need more than one byte per UTF-16 unit.
void ToAnsi(const wchar_t* text, char* out, size_t capacity) {
  int len = static_cast<int>(wcslen(text));
  int n =
      WideCharToMultiByte(CP_ACP, 0, text, len, out, static_cast<int>(capacity) - 1, NULL, NULL);
  while (n == 0 && len > 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    len = len * 7 / 8;
    n = WideCharToMultiByte(CP_ACP, 0, text, len, out, static_cast<int>(capacity) - 1, NULL, NULL);
  }
  out[n > 0 ? n : 0] = 0;
}

void FormatBackupPath(wchar_t* out, const wchar_t* path, int n) {
  _snwprintf(out, kPathChars - 1, L"%s.bak%d", path, n);
  out[kPathChars - 1] = 0;
}

void Rotate(const wchar_t* path) {
  wchar_t from[kPathChars];
  wchar_t to[kPathChars];
  for (int n = 4; n >= 1; --n) {
    FormatBackupPath(from, path, n);
    FormatBackupPath(to, path, n + 1);
    MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING);
  }
  FormatBackupPath(to, path, 1);
  if (!MoveFileExW(path, to, MOVEFILE_REPLACE_EXISTING)) {
    // Held open elsewhere: keep a copy as backup 1 and go on appending to the file.
    CopyFileW(path, to, FALSE);
  }
}

}  // namespace

void LogFormatPrefix(char* out, size_t capacity, const SYSTEMTIME& t, DWORD threadId,
                     LogLevel level) {
  if (capacity == 0) return;
  const char* name = (level >= LOG_TRACE && level <= LOG_ERROR) ? kLevelNames[level] : "";
  int n = _snprintf(out, capacity - 1, "%02d:%02d:%02d.%02d [%d]: [%s] ", t.wHour, t.wMinute,
                    t.wSecond, t.wMilliseconds, static_cast<int>(threadId), name);
  if (n < 0 || static_cast<size_t>(n) >= capacity - 1) out[capacity - 1] = 0;
}

int LogInit(int threshold, const wchar_t* path) {
  KeepLastError keep;
  if (g_pLogFile != NULL || path == NULL) return -1;
  // The longest backup name is the path plus ".bak5"; refuse what would not fit.
  if (wcslen(path) + 5 >= kPathChars) return -1;

  g_nLogThreshold = threshold;
  wcscpy(g_szLogPath, path);
  Rotate(g_szLogPath);

  InitializeCriticalSection(&g_csLog);
  g_csLogReady = true;

  g_pLogFile = _wfsopen(g_szLogPath, L"ab+", _SH_DENYNO);
  if (g_pLogFile == NULL) {
    LogDeInit();
    return -1;
  }
  SYSTEMTIME now;
  GetLocalTime(&now);
  LogA(LOG_DEBUG,
       "============================= Log Init (%04d-%02d-%02d, TickCount=%lu) "
       "=============================",
       now.wYear, now.wMonth, now.wDay, GetTickCount());
  return 0;
}

void LogDeInit() {
  KeepLastError keep;
  if (g_pLogFile != NULL) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    LogA(LOG_DEBUG,
         "============================= Log DeInit (%04d-%02d-%02d, TickCount=%lu) "
         "=============================",
         now.wYear, now.wMonth, now.wDay, GetTickCount());
    fclose(g_pLogFile);
    g_pLogFile = NULL;
  }
  if (g_csLogReady) {
    DeleteCriticalSection(&g_csLog);
    g_csLogReady = false;
  }
}

namespace {

int VFormat(wchar_t* buf, size_t count, const wchar_t* format, va_list ap) {
  return _vsnwprintf(buf, count, format, ap);
}
int VFormat(char* buf, size_t count, const char* format, va_list ap) {
  return _vsnprintf(buf, count, format, ap);
}
void Emit(LogLevel level, const wchar_t* line) {
  LogWriteWide(level, line);
}
void Emit(LogLevel level, const char* line) {
  LogWriteLine(level, line);
}
const wchar_t* LineEnd(const wchar_t*) {
  return L"\r\n";
}
const char* LineEnd(const char*) {
  return "\r\n";
}

// Formats (or, without a format, copies) one message, cuts it at the line limit and
// appends CR LF where it still fits.
template <typename Ch>
void WriteMessage(LogLevel level, const Ch* format, va_list* ap, const Ch* text) {
  Ch buf[kLineChars] = {0};
  if (ap != NULL) {
    int n = VFormat(buf, kLineChars - 1, format, *ap);
    if (n < 0 || n >= static_cast<int>(kLineChars - 1)) buf[kLineChars - 1] = 0;
  } else {
    AppendBounded(buf, kLineChars, text);
  }
  AppendBounded(buf, kLineChars, LineEnd(buf));
  Emit(level, buf);
}

}  // namespace

void LogW(LogLevel level, const wchar_t* format, ...) {
  KeepLastError keep;
  if (!Wanted(level) || format == NULL) return;
  va_list ap;
  va_start(ap, format);
  WriteMessage<wchar_t>(level, format, &ap, NULL);
  va_end(ap);
}

void LogA(LogLevel level, const char* format, ...) {
  KeepLastError keep;
  if (!Wanted(level) || format == NULL) return;
  va_list ap;
  va_start(ap, format);
  WriteMessage<char>(level, format, &ap, NULL);
  va_end(ap);
}

void LogTextW(LogLevel level, const wchar_t* text) {
  KeepLastError keep;
  if (Wanted(level) && text != NULL) WriteMessage<wchar_t>(level, NULL, NULL, text);
}

void LogTextA(LogLevel level, const char* text) {
  KeepLastError keep;
  if (Wanted(level) && text != NULL) WriteMessage<char>(level, NULL, NULL, text);
}

void LogWriteWide(LogLevel level, const wchar_t* text) {
  KeepLastError keep;
  if (!Wanted(level) || text == NULL) return;
  char buf[kLineChars] = {0};
  ToAnsi(text, buf, kLineChars);
  LogWriteLine(level, buf);
}

void LogWriteLine(LogLevel level, const char* text) {
  KeepLastError keep;
  if (!Wanted(level) || text == NULL) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  char prefix[kPrefixBytes] = {0};
  LogFormatPrefix(prefix, kPrefixBytes, now, GetCurrentThreadId(), level);
  size_t prefixLen = strlen(prefix);
  size_t textLen = strlen(text);

  EnterCriticalSection(&g_csLog);
  fwrite(prefix, prefixLen, 1, g_pLogFile);
  if (textLen > 0) fwrite(text, textLen, 1, g_pLogFile);
  fflush(g_pLogFile);
  LeaveCriticalSection(&g_csLog);
}

std::wstring GetFileNameFromPath(std::wstring& path) {
  size_t slash = path.rfind(L'\\');
  if (slash != std::wstring::npos) path.erase(0, slash + 1);
  return path;
}
