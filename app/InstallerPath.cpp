#include "app/InstallerPath.h"

#include <wchar.h>

#include "app/ProgramPath.h"
#include "httpdown/log/Log.h"

namespace {

bool IsNameChar(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
         c == L'.' || c == L'-' || c == L'_';
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
  return _wcsicmp(a.c_str(), b) == 0;
}

// Windows opens the device for these names whatever extension follows.
bool IsReservedDeviceName(const std::wstring& stem) {
  static const wchar_t* const kNames[] = {L"CON", L"PRN", L"AUX", L"NUL"};
  for (const wchar_t* reserved : kNames)
    if (EqualsNoCase(stem, reserved)) return true;
  if (stem.size() == 4 && stem[3] >= L'1' && stem[3] <= L'9') {
    std::wstring prefix = stem.substr(0, 3);
    if (EqualsNoCase(prefix, L"COM") || EqualsNoCase(prefix, L"LPT")) return true;
  }
  return false;
}

std::wstring FileNameOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

BOOL IsAcceptableInstallerName(const std::wstring& name, const std::wstring& programName) {
  if (name.empty() || name.size() > kInstallerNameMaxChars) return FALSE;
  for (wchar_t c : name)
    if (!IsNameChar(c)) return FALSE;
  const size_t kExt = 4;
  if (name.size() < kExt || !EqualsNoCase(name.substr(name.size() - kExt), L".exe")) return FALSE;
  if (IsReservedDeviceName(name.substr(0, name.find(L'.')))) return FALSE;
  if (_wcsicmp(name.c_str(), programName.c_str()) == 0) return FALSE;
  return TRUE;
}

std::wstring InstallerNameFromUrl(const std::wstring& url) {
  size_t slash = url.find_last_of(L'/');
  return slash == std::wstring::npos ? url : url.substr(slash + 1);
}

BOOL InstallerSavePathFor(const std::wstring& programPath, const std::wstring& url,
                          std::wstring* savePath) {
  size_t slash = programPath.find_last_of(L'\\');
  if (slash == std::wstring::npos || slash == 0) {
    LogW(LOG_ERROR, L"[InstallerSavePath] program path without a folder");
    return FALSE;
  }
  std::wstring name = InstallerNameFromUrl(url);
  if (!IsAcceptableInstallerName(name, FileNameOf(programPath))) {
    // Only its length: a link may carry credentials.
    LogW(LOG_ERROR, L"[InstallerSavePath] refused file name of %u characters",
         static_cast<unsigned>(name.size()));
    return FALSE;
  }
  *savePath = programPath.substr(0, slash + 1) + name;
  return TRUE;
}

BOOL InstallerSavePath(const std::wstring& url, std::wstring* savePath) {
  std::wstring programPath;
  if (!GetProgramPath(&programPath)) return FALSE;
  return InstallerSavePathFor(programPath, url, savePath);
}
