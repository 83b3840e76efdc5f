#include "app/SystemDlls.h"

#include "httpdown/log/Log.h"

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif

void UseSystemDllsOnly() {
  typedef BOOL(WINAPI * SetDefaultDllDirectoriesFn)(DWORD);
  // Resolved at run time: Windows 7 without its loader update lacks it.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  SetDefaultDllDirectoriesFn setDefault =
      kernel != NULL ? reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(
                           GetProcAddress(kernel, "SetDefaultDllDirectories")))
                     : NULL;
  if (setDefault != NULL && setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) return;
  LogW(LOG_ERROR, L"[UseSystemDllsOnly] SetDefaultDllDirectories fail, error %lu", GetLastError());
  if (!SetDllDirectoryW(L""))
    LogW(LOG_ERROR, L"[UseSystemDllsOnly] SetDllDirectoryW fail, error %lu", GetLastError());
}
