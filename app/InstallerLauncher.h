#pragma once
#include <windows.h>

#include <string>

// Starts the downloaded installer only when it exists and its Authenticode signature verifies
// (no UI, no revocation fetch over the network). The file is held open with read-only
// sharing from before the check until ShellExecuteW has returned, so the file checked is the
// file started: nobody can write, replace or delete it in between. Call on the
// user-interface thread, with COM initialised there as a single-threaded apartment (the
// shell may run extensions that need it).

enum LaunchResult {
  kLaunchStarted,      // ShellExecuteW reported success
  kLaunchNotVerified,  // missing, not a plain file, or the trust check refused its signature
  kLaunchShellFailed,  // verified, but ShellExecuteW failed
  kLaunchCheckFailed,  // the check could not run: no trust check, or the file not openable
};

typedef HMODULE (*TrustDllLoader)(const wchar_t* name);

// args may be empty (the installer then gets no parameters). wintrust.dll is loaded with
// LoadSystemDll.
LaunchResult LaunchVerifiedInstaller(const std::wstring& path, const std::wstring& args);

// The same with wintrust.dll taken from loader: the seam of a trust check that cannot run.
LaunchResult LaunchVerifiedInstaller(const std::wstring& path, const std::wstring& args,
                                     TrustDllLoader loader);
