#pragma once
#include <windows.h>

#include <string>

// The full path of the running program (GetModuleFileNameW). FALSE when the system gives none
// or cuts it to the buffer: a cut path names another file or folder, never this program.
// Any thread.
BOOL GetProgramPath(std::wstring* path);
