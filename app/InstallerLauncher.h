#pragma once
#include <windows.h>

#include <string>

// Starts the downloaded installer only when it exists and its Authenticode signature verifies
// (no UI, no revocation fetch over the network). The file is held open with read-only
// sharing from before the check until ShellExecuteW has returned, so the file checked is the
// file started: nobody can write, replace or delete it in between. Call on the
// user-interface thread (ShellExecuteW wants COM initialised there).

enum LaunchResult {
  kLaunchStarted,      // ShellExecuteW reported success
  kLaunchNotVerified,  // missing, not a plain file, held for writing, or signature refused
  kLaunchShellFailed,  // verified, but ShellExecuteW failed
};

// args may be empty (the installer then gets no parameters).
LaunchResult LaunchVerifiedInstaller(const std::wstring& path, const std::wstring& args);
