#pragma once
#include <windows.h>

#include <atomic>
#include <list>

#include "httpdown/http/CHTTPDownloaderManager.h"
#include "httpdown/http/CWaitableTimerTick.h"
#include "httpdown/http/ITickSource.h"

unsigned __stdcall OnTimerForSpeedCompute(void* statistics);

// Gives every registered pool its speed of the last second: once per tick its thread closes
// the current slot of each pool's speed tester and stores the count as the pool's speed.
// Thread-safe: m_hListMutex guards the list and is held for a whole tick's walk; lock order
// is the list mutex, then a tester's or a pool's mutex (never both). A pool must be removed
// before it is released.
class CHTTPTaskStatistics {
 public:
  explicit CHTTPTaskStatistics(ITickSource* tick = NULL);  // NULL: a one-second timer
  ~CHTTPTaskStatistics();
  CHTTPTaskStatistics(const CHTTPTaskStatistics&) = delete;
  CHTTPTaskStatistics& operator=(const CHTTPTaskStatistics&) = delete;

  BOOL Init();
  void Uninit();
  BOOL AddNewManager(CHTTPDownloaderManager* pool);
  BOOL RemoveManager(CHTTPDownloaderManager* pool);
  void UpdateManagerSpeeds();  // one tick's work
  size_t ManagerCount();

 private:
  friend unsigned __stdcall OnTimerForSpeedCompute(void* statistics);
  void Fail();

  CWaitableTimerTick m_ownTick;
  ITickSource* m_pTick;
  HANDLE m_hTimerThread;
  std::atomic<BYTE> m_bStopTimer;
  HANDLE m_hStopEvent;  // lets Uninit end the thread without waiting for a tick
  HANDLE m_hListMutex;
  std::list<CHTTPDownloaderManager*> m_lstManagers;  // not owned
};
