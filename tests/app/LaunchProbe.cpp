// Runs LaunchVerifiedInstaller once and prints its result ("started", "not-verified",
// "shell-failed", "check-failed"); the exit code is the LaunchResult.
//   app_launch_probe.exe plain|writer PATH ARGS
// "writer" keeps the file open for writing by another handle during the call.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <stdio.h>

#include "app/InstallerLauncher.h"
#include "httpdown/log/ScopedHandle.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: app_launch_probe plain|writer PATH ARGS\n");
    return 100;
  }
  CoInitializeEx(NULL, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ScopedHandle writer;
  if (wcscmp(argv[1], L"writer") == 0) {
    writer.Reset(CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
    if (!writer.IsValid()) {
      fprintf(stderr, "cannot open the writer handle\n");
      return 101;
    }
  }
  LaunchResult result = LaunchVerifiedInstaller(argv[2], argv[3]);
  const char* const kNames[] = {"started", "not-verified", "shell-failed", "check-failed"};
  printf("%s\n", kNames[result]);
  fflush(stdout);
  CoUninitialize();
  return static_cast<int>(result);
}
