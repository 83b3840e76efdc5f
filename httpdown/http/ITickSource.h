#pragma once
#include <windows.h>

// What paces the speed statistics: a handle that is signalled once per second. Production
// uses CWaitableTimerTick; a test passes a source it steps by hand, so a "second" passes
// without sleeping. Create/Arm/Close come from the statistics' owner thread; OnTickDone from
// the statistics thread after each update.
class ITickSource {
 public:
  virtual ~ITickSource() {}
  virtual BOOL Create() = 0;
  virtual BOOL Arm() = 0;  // first tick one period from now
  virtual HANDLE Handle() = 0;
  virtual void OnTickDone() {}
  virtual void Close() = 0;
};
