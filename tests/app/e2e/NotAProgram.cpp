// A DLL served under an installer's name: its signature verifies, but it cannot be started.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
