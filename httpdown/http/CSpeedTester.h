#pragma once
#include <windows.h>

#include <atomic>

#include "httpdown/log/CCriticalSection.h"

// Counts the bytes a pool's download threads receive in one-second slots and holds the pool's
// limit as a budget of m_limitKB x 1024 bytes per slot. The slots are not timed here: each
// ComputeSpeed closes one (the statistics tick, or a test stepping a second without sleeping).
// Thread-safe: the slots are guarded by m_recordLock, which lives as long as the object, so
// Reset never removes a lock that another thread holds or waits on. It is a critical section,
// not a kernel mutex: every read of every download thread books its bytes here.
class CSpeedTester {
 public:
  CSpeedTester();
  ~CSpeedTester();
  CSpeedTester(const CSpeedTester&) = delete;
  CSpeedTester& operator=(const CSpeedTester&) = delete;

  // First call starts the tester and returns 0; later calls close the current slot, open the
  // next and return the closed slot's byte count.
  DWORD ComputeSpeed();
  void ModifyRecord(DWORD bytes);
  // 0xFFFFFFFF without a limit; 0 when the slot's budget is spent or the tester is not started.
  DWORD GetAllowedBytes();
  // Back to unstarted, limit removed. Safe while other threads are inside the tester.
  void Reset();

  BOOL IsStarted() const { return m_bStarted.load(); }
  DWORD RecordNum();
  DWORD RecordPos();

  std::atomic<DWORD> m_limitKB;  // whole pool, KiB per second; 0 = none

 private:
  DWORD* CurrentSlot();  // under the lock; NULL while no slot is current

  static const DWORD kSlots = 10;
  std::atomic<BYTE> m_bStarted;
  DWORD m_recordNum;
  DWORD m_records[kSlots];
  DWORD m_recordPos;  // oldest slot once the ring is full
  CCriticalSection m_recordLock;
};
