#include "httpdown/task/WaitApi.h"

#include "httpdown/log/Log.h"

namespace {

const WaitApi kPlatformWaits = {&WaitForMultipleObjects, &MsgWaitForMultipleObjects};
const WaitApi* volatile g_pWaits = &kPlatformWaits;

}  // namespace

const WaitApi& Waits() {
  return *g_pWaits;
}

void SetWaitApiForTests(const WaitApi* api) {
  g_pWaits = api != NULL ? api : &kPlatformWaits;
}

void WaitRetryingFailures(HANDLE handle, const wchar_t* where) {
  BOOL logged = where == NULL;
  for (;;) {
    const DWORD r = Waits().waitMultiple(1, &handle, FALSE, 100);
    if (r == WAIT_OBJECT_0) return;
    if (r == WAIT_TIMEOUT) continue;
    if (!logged) {
      LogW(LOG_ERROR, L"%s: wait failed, ret=%u, errnum=%u; retrying every 100 ms", where,
           static_cast<unsigned>(r), static_cast<unsigned>(GetLastError()));
      logged = TRUE;
    }
    Sleep(100);
  }
}
