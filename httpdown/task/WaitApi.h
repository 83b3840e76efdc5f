#pragma once
#include <windows.h>

// The waits on thread handles in the engine's ending paths (the pass's join, the wait for a
// main thread, the library's teardown), behind one seam so that a test can make them fail.
// Process-wide; a test replaces it only around the waits it means to fail.
struct WaitApi {
  typedef DWORD(WINAPI* WaitFn)(DWORD count, const HANDLE* handles, BOOL all, DWORD ms);
  typedef DWORD(WINAPI* MsgWaitFn)(DWORD count, const HANDLE* handles, BOOL all, DWORD ms,
                                   DWORD wakeMask);
  WaitFn waitMultiple;
  MsgWaitFn msgWaitMultiple;
};

const WaitApi& Waits();
void SetWaitApiForTests(const WaitApi* api);  // NULL: the platform's

// Waits until handle is signalled, retrying a failed wait every 100 ms: a thread that may
// still run must be waited for, and a failing wait must not spin. Logs the first failure,
// naming where; where NULL: the caller has logged it. The handle stays open meanwhile.
void WaitRetryingFailures(HANDLE handle, const wchar_t* where);
