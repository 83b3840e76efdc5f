#pragma once
#include <windows.h>

#include "httpdown/log/LoadSystemDll.h"

// The program runs from a downloads folder, where a planted DLL would run before any check:
// every DLL it loads at run time comes from the system folder.

// Called first thing at program start, before any DLL is loaded at run time: later loads,
// also those the system's own DLLs make, search the system folder only. On systems without
// SetDefaultDllDirectories the current folder is at least taken out of the search.
void UseSystemDllsOnly();

// LoadSystemDll(name) (httpdown/log/LoadSystemDll.h): LoadLibraryExW with
// LOAD_LIBRARY_SEARCH_SYSTEM32, falling back to the full system-folder path when that flag
// is refused. GDI+, WinTrust and WinHTTP are loaded through it.
