// A DLL that the tests place beside their program, as an attacker would in a downloads folder.
#include <windows.h>

extern "C" __declspec(dllexport) int PlantedMarker() {
  return 42;
}
