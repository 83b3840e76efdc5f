#pragma once
#include <windows.h>

// Waits until handle is signalled while the calling thread keeps handling its window
// messages: every message queued at a wake is dispatched, and messages other threads send
// to the thread's windows are handled inside the wait. A WM_QUIT taken meanwhile is posted
// again once the wait is over, so the caller's own loop still ends. FALSE when the wait
// failed (the handle is then not known to be signalled). Any thread.
BOOL WaitDispatchingMessages(HANDLE handle);
