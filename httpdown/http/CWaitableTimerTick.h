#pragma once
#include "httpdown/http/ITickSource.h"

// A periodic, auto-reset waitable timer of one second. A tick missed while the thread was
// busy is taken at its next wait; elapsed periods are not made up.
class CWaitableTimerTick : public ITickSource {
 public:
  CWaitableTimerTick() : m_hTimer(NULL) {}
  ~CWaitableTimerTick() override { Close(); }
  CWaitableTimerTick(const CWaitableTimerTick&) = delete;
  CWaitableTimerTick& operator=(const CWaitableTimerTick&) = delete;

  BOOL Create() override;
  BOOL Arm() override;
  HANDLE Handle() override { return m_hTimer; }
  void Close() override;

 private:
  HANDLE m_hTimer;
};
