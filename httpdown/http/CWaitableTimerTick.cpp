#include "httpdown/http/CWaitableTimerTick.h"

BOOL CWaitableTimerTick::Create() {
  if (m_hTimer == NULL) m_hTimer = CreateWaitableTimerW(NULL, FALSE, NULL);
  return m_hTimer != NULL;
}

BOOL CWaitableTimerTick::Arm() {
  LARGE_INTEGER due;
  due.QuadPart = -10000000LL;  // one second from now, in 100 ns units
  return m_hTimer != NULL && SetWaitableTimer(m_hTimer, &due, 1000, NULL, NULL, FALSE);
}

void CWaitableTimerTick::Close() {
  if (m_hTimer != NULL) {
    CancelWaitableTimer(m_hTimer);
    CloseHandle(m_hTimer);
  }
  m_hTimer = NULL;
}
