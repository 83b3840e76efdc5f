#include "httpdown/log/LoadSystemDll.h"

#include <string>

#include "httpdown/log/Log.h"

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

HMODULE LoadSystemDll(const wchar_t* name) {
  HMODULE module = LoadLibraryExW(name, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module != NULL) return module;
  // Systems without the search flags (Windows 7 before its loader update) refuse the flag
  // itself; any other error is the DLL's own.
  if (GetLastError() == ERROR_INVALID_PARAMETER) return LoadSystemDllByPath(name);
  LogW(LOG_ERROR, L"[LoadSystemDll] LoadLibraryExW(%s) fail, error %lu", name, GetLastError());
  return NULL;
}

HMODULE LoadSystemDllByPath(const wchar_t* name) {
  wchar_t folder[MAX_PATH] = {0};
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    LogW(LOG_ERROR, L"[LoadSystemDll] GetSystemDirectoryW fail, error %lu", GetLastError());
    return NULL;
  }
  std::wstring path(folder, length);
  if (path.back() != L'\\') path += L'\\';
  path += name;
  // The altered search path makes the DLL's own imports resolve from its folder first.
  HMODULE module = LoadLibraryExW(path.c_str(), NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == NULL)
    LogW(LOG_ERROR, L"[LoadSystemDll] LoadLibraryExW(%s) fail, error %lu", path.c_str(),
         GetLastError());
  return module;
}
