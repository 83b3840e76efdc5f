#include "app/InstallerLauncher.h"

#include <shellapi.h>
#include <wintrust.h>

#include "app/SystemDlls.h"
#include "httpdown/log/Log.h"
#include "httpdown/log/ScopedHandle.h"

namespace {

// WINTRUST_ACTION_GENERIC_VERIFY_V2: Authenticode.
GUID kGenericVerifyV2 = {
    0x00aac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};

typedef LONG(WINAPI* WinVerifyTrustFn)(HWND, GUID*, LPVOID);

WinVerifyTrustFn LoadWinVerifyTrust(TrustDllLoader loader) {
  // wintrust.dll is not a known DLL: never imported statically, never taken from beside us.
  HMODULE module = loader(L"wintrust.dll");  // LoadSystemDll logs its own failure
  if (module == NULL) return NULL;
  WinVerifyTrustFn fn = reinterpret_cast<WinVerifyTrustFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "WinVerifyTrust")));
  if (fn == NULL)
    LogW(LOG_ERROR, L"[LaunchVerifiedInstaller] GetProcAddress(WinVerifyTrust) fail, error %lu",
         GetLastError());
  return fn;
}

enum Signature {
  kSignatureVerified,
  kSignatureRefused,    // the trust check's verdict: missing, invalid or untrusted
  kSignatureUnchecked,  // no trust check to ask
};

// The signature of the open file, checked through its handle.
Signature CheckSignature(const std::wstring& path, HANDLE file, TrustDllLoader loader) {
  WinVerifyTrustFn verify = LoadWinVerifyTrust(loader);
  if (verify == NULL) return kSignatureUnchecked;

  WINTRUST_FILE_INFO fileInfo = {};
  fileInfo.cbStruct = sizeof(fileInfo);
  fileInfo.pcwszFilePath = path.c_str();
  fileInfo.hFile = file;

  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // Nothing is fetched over the network: no revocation lists, no missing certificates.
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;

  LONG status = verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &kGenericVerifyV2, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &kGenericVerifyV2, &data);
  if (status != ERROR_SUCCESS) {
    LogW(LOG_ERROR, L"[LaunchVerifiedInstaller] WinVerifyTrust fail, error 0x%08lx",
         static_cast<unsigned long>(status));
    return kSignatureRefused;
  }
  return kSignatureVerified;
}

}  // namespace

LaunchResult LaunchVerifiedInstaller(const std::wstring& path, const std::wstring& args) {
  return LaunchVerifiedInstaller(path, args, &LoadSystemDll);
}

LaunchResult LaunchVerifiedInstaller(const std::wstring& path, const std::wstring& args,
                                     TrustDllLoader loader) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    LogW(LOG_ERROR, L"[LaunchVerifiedInstaller] GetFileAttributesW fail, error %lu",
         GetLastError());
    return kLaunchNotVerified;
  }
  // Read-only sharing: a writer that holds the file makes this open fail, and while the
  // handle lives nobody can open it for writing or deleting.
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL));
  if (!file.IsValid()) {
    DWORD error = GetLastError();
    LogW(LOG_ERROR, L"[LaunchVerifiedInstaller] CreateFileW fail, error %lu", error);
    // Gone since it was seen is missing; anything else (a scanner or a writer holding it)
    // says nothing about the file.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kLaunchNotVerified
                                                                          : kLaunchCheckFailed;
  }
  if (GetFileType(file.Get()) != FILE_TYPE_DISK) {
    LogW(LOG_ERROR, L"[LaunchVerifiedInstaller] not a disk file");
    return kLaunchNotVerified;
  }
  switch (CheckSignature(path, file.Get(), loader)) {
    case kSignatureVerified:
      break;
    case kSignatureRefused:
      return kLaunchNotVerified;
    default:
      return kLaunchCheckFailed;
  }

  HINSTANCE shell = ShellExecuteW(NULL, L"open", path.c_str(), args.c_str(), NULL, SW_SHOWNA);
  INT_PTR code = reinterpret_cast<INT_PTR>(shell);
  if (code <= 32) {
    LogW(LOG_ERROR, L"[LaunchVerifiedInstaller] ShellExecuteW fail, result %d, error %lu",
         static_cast<int>(code), GetLastError());
    return kLaunchShellFailed;
  }
  return kLaunchStarted;  // the handle closes only now, after the start
}
