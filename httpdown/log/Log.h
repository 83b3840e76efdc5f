#pragma once
#include <windows.h>

#include <string>

// The download library's rotating text log: one file per process, five numbered backups,
// one line per call with a "hh:mm:ss.ms [tid]: [LEVEL] " prefix, flushed at once.
// Any thread may write; LogInit and LogDeInit must not run while another thread writes.
// Every call leaves the thread's last Windows error code as it found it.

typedef int LogLevel;
enum : int { LOG_TRACE = 0, LOG_DEBUG = 1, LOG_INFO = 2, LOG_WARN = 3, LOG_ERROR = 4 };

// 0 when open; -1 when already open (nothing changes) or the file cannot be opened.
int LogInit(int threshold, const wchar_t* path);
void LogDeInit();

// Formatted lines, cut to 4095 characters. Formats follow msvcrt: in LogW %s takes a wide
// string, in LogA an 8-bit one; %I64u takes a 64-bit number. Never pass outside text as
// the format: use LogTextW/LogTextA for it.
void LogW(LogLevel level, const wchar_t* format, ...);
void LogA(LogLevel level, const char* format, ...) __attribute__((format(ms_printf, 2, 3)));

// Finished text written as it is (a "%" stays a "%"), cut and ended like LogW/LogA.
void LogTextW(LogLevel level, const wchar_t* text);
void LogTextA(LogLevel level, const char* text);

// A finished line, CR LF included: converted to the ANSI code page, then prefixed.
void LogWriteWide(LogLevel level, const wchar_t* text);
void LogWriteLine(LogLevel level, const char* text);

// Replaces path by its part after the last backslash and returns a copy of it.
std::wstring GetFileNameFromPath(std::wstring& path);

// The line prefix for a given moment; LogWriteLine passes the local time and thread id.
// Writes at most capacity bytes, terminator included.
void LogFormatPrefix(char* out, size_t capacity, const SYSTEMTIME& time, DWORD threadId,
                     LogLevel level);
