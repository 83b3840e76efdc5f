#pragma once
#include <string.h>

#include <string>

#include "httpdown/log/Log.h"

// The store's UTF-16 lines start with the writing source file's name, without folders.
// The compiler may spell the path with either separator.
inline std::wstring StoreSourceName(const char* file) {
  std::wstring path(file, file + strlen(file));
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  return GetFileNameFromPath(path);
}

// LogW with the file-name lead; fmt starts with " %u lines. " and the line number follows.
#define STORE_LOGW(level, fmt, ...) \
  LogW(level, L"%s" fmt, StoreSourceName(__FILE__).c_str(), __LINE__, ##__VA_ARGS__)
