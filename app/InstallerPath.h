#pragma once
#include <windows.h>

#include <string>

// Where the downloaded installer is saved: the program's folder plus the link's last "/"
// segment, taken only as a plain file name, so the link can never pick another folder, a
// device or the program itself. Stateless; any thread.

const size_t kInstallerNameMaxChars = 100;

// TRUE for 1 to 100 letters, digits, ".", "-" and "_" ending in ".exe" (any case), whose part
// before the first "." is no reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9), and
// that is not programName (compared without case).
BOOL IsAcceptableInstallerName(const std::wstring& name, const std::wstring& programName);

// The link's last "/" segment (the whole link when it has none; empty when it ends in "/").
std::wstring InstallerNameFromUrl(const std::wstring& url);

// savePath = folder of programPath (up to its last backslash) + the link's file name. FALSE,
// *savePath unchanged, when programPath has no folder or the name is refused.
BOOL InstallerSavePathFor(const std::wstring& programPath, const std::wstring& url,
                          std::wstring* savePath);

// The same for the running program; also FALSE when its path cannot be read whole.
BOOL InstallerSavePath(const std::wstring& url, std::wstring* savePath);
