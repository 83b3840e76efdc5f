#include "httpdown/task/MessagePump.h"

#include "httpdown/log/Log.h"
#include "httpdown/task/WaitApi.h"

BOOL WaitDispatchingMessages(HANDLE handle) {
  BOOL quit = FALSE;
  WPARAM quitCode = 0;
  BOOL ok = FALSE;
  for (;;) {
    DWORD r = Waits().msgWaitMultiple(1, &handle, FALSE, INFINITE, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) {
      ok = TRUE;
      break;
    }
    if (r != WAIT_OBJECT_0 + 1) {
      LogW(LOG_ERROR,
           L"[MessagePump] [WaitDispatchingMessages] MsgWaitForMultipleObjects failed, "
           L"ret=%u, errnum=%u",
           static_cast<unsigned>(r), static_cast<unsigned>(GetLastError()));
      break;
    }
    // The wait reports input only when new input arrived, so drain the queue each time.
    MSG msg;
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit = TRUE;
        quitCode = msg.wParam;
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  if (quit) PostQuitMessage(static_cast<int>(quitCode));
  return ok;
}
