#pragma once
#include <windows.h>

// Loads a DLL of the system folder only, never one that lies beside the program or in the
// current folder: the program runs from a downloads folder, where a planted DLL would run
// before any check. name is a bare file name ("winhttp.dll"). NULL on failure (logged, with
// the last error kept). Any thread.
HMODULE LoadSystemDll(const wchar_t* name);

// The fallback of LoadSystemDll for systems that refuse LOAD_LIBRARY_SEARCH_SYSTEM32:
// the full path in the system folder, its dependencies searched from there. Any thread.
HMODULE LoadSystemDllByPath(const wchar_t* name);
