// desktop_keeper: keeps Wine's desktop in use for a whole test run.
// Wine starts its desktop process on demand, from the first process that needs a window, and
// ends it once no process uses the desktop. Started from inside a test, it inherits that
// test's output pipe and holds it open, so ctest waits for the entry long after the test has
// ended. tools/wine-env.sh starts this program first, away from ctest's pipes; it holds one
// hidden window until the wineserver ends it, and says "ready" once the desktop is up.
#include <windows.h>
#include <stdio.h>

int main() {
  // Never shown: it must not cover the windows the tests take screenshots of.
  HWND window = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, NULL, NULL,
                                GetModuleHandleW(NULL), NULL);
  if (window == NULL) {
    fprintf(stderr, "desktop_keeper: no window (error %lu)\n", GetLastError());
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, NULL, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
