#pragma once
#include <windows.h>
#include <stdlib.h>

#include <functional>

// Bounds that tests wait with. They catch hangs, not slowness: each is generous, and one
// setting stretches them all on a slow machine. ORVO_TEST_TIME_SCALE, a whole number from 1
// to 100 (default 1), multiplies every bound that goes through Scaled() and, through
// cmake/Testing.cmake, the ctest time-outs. Thread-safe.

// The scale in force; read from the environment once.
inline DWORD TestTimeScale() {
  static const DWORD scale = [] {
    char text[16] = {};
    const DWORD n = GetEnvironmentVariableA("ORVO_TEST_TIME_SCALE", text, sizeof(text));
    if (n == 0 || n >= sizeof(text)) return DWORD(1);
    char* end = NULL;
    const unsigned long v = strtoul(text, &end, 10);
    return (end != text && *end == '\0' && v >= 1 && v <= 100) ? DWORD(v) : DWORD(1);
  }();
  return scale;
}

// ms times the scale, saturating below INFINITE (which stays INFINITE).
inline DWORD Scaled(DWORD ms) {
  if (ms == INFINITE) return INFINITE;
  const unsigned long long v = static_cast<unsigned long long>(ms) * TestTimeScale();
  return v >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(v);
}

// Polls pred every 10 ms until it holds or the scaled bound of ms has passed; the last answer
// of pred, so a condition met at the very end still counts.
inline bool WaitUntil(const std::function<bool()>& pred, DWORD ms) {
  const DWORD bound = Scaled(ms);
  const DWORD start = GetTickCount();
  for (;;) {
    if (pred()) return true;
    if (GetTickCount() - start >= bound) return pred();
    Sleep(10);
  }
}

// WaitForSingleObject with the scaled bound.
inline DWORD WaitObject(HANDLE handle, DWORD ms) {
  return WaitForSingleObject(handle, Scaled(ms));
}
