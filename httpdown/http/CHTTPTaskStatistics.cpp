#include "httpdown/http/CHTTPTaskStatistics.h"

#include <process.h>

#include <algorithm>

#include "httpdown/log/Log.h"

CHTTPTaskStatistics::CHTTPTaskStatistics(ITickSource* tick)
    : m_pTick(tick != NULL ? tick : &m_ownTick),
      m_hTimerThread(NULL),
      m_bStopTimer(1),
      m_hStopEvent(NULL),
      m_hListMutex(NULL) {}

CHTTPTaskStatistics::~CHTTPTaskStatistics() {
  Uninit();
}

void CHTTPTaskStatistics::Fail() {
  m_bStopTimer = 1;
  if (m_hListMutex != NULL) CloseHandle(m_hListMutex);
  m_hListMutex = NULL;
  if (m_hStopEvent != NULL) CloseHandle(m_hStopEvent);
  m_hStopEvent = NULL;
  m_pTick->Close();
}

BOOL CHTTPTaskStatistics::Init() {
  if (m_hTimerThread != NULL) return TRUE;
  if (m_hListMutex == NULL) m_hListMutex = CreateMutexW(NULL, FALSE, NULL);
  if (m_hStopEvent == NULL) m_hStopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (m_hListMutex == NULL || m_hStopEvent == NULL) {
    LogW(LOG_ERROR, L"[CHTTPTaskStatistics] [Init] mem not enough1");
    Fail();
    return FALSE;
  }
  ResetEvent(m_hStopEvent);
  if (!m_pTick->Create()) {
    LogW(LOG_ERROR, L"[CHTTPTaskStatistics] [Init] CreateWaitableTimer fail");
    Fail();
    return FALSE;
  }
  if (!m_pTick->Arm()) {
    LogW(LOG_ERROR, L"[CHTTPTaskStatistics] [Init] SetWaitableTimer fail");
    Fail();
    return FALSE;
  }
  m_bStopTimer = 0;  // before the thread can look at it
  uintptr_t thread = _beginthreadex(NULL, 0, &OnTimerForSpeedCompute, this, 0, NULL);
  if (thread == 0) {
    LogW(LOG_ERROR, L"[CHTTPTaskStatistics] [Init] OnTimerForSpeedTest thread create fail");
    Fail();
    return FALSE;
  }
  m_hTimerThread = reinterpret_cast<HANDLE>(thread);
  return TRUE;
}

unsigned __stdcall OnTimerForSpeedCompute(void* arg) {
  CHTTPTaskStatistics* self = static_cast<CHTTPTaskStatistics*>(arg);
  if (self == NULL) {
    LogW(LOG_ERROR, L"[OnTimerForSpeedCompute] invalid param");
    return 0;
  }
  HANDLE waits[2] = {self->m_pTick->Handle(), self->m_hStopEvent};
  for (;;) {
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0 && w != WAIT_OBJECT_0 + 1) {
      LogW(LOG_ERROR, L"[OnTimerForSpeedCompute] Wait timer");
      return 0;
    }
    if (self->m_bStopTimer == 1) {
      LogW(LOG_INFO, L"[OnTimerForSpeedCompute] control speed auto selection fail");
      return 0;
    }
    self->UpdateManagerSpeeds();
    self->m_pTick->OnTickDone();
  }
}

void CHTTPTaskStatistics::UpdateManagerSpeeds() {
  if (m_hListMutex == NULL) {
    LogW(LOG_ERROR, L"[CHTTPTaskStatistics] [AddNewManager] not init");
    return;
  }
  WaitForSingleObject(m_hListMutex, INFINITE);
  for (CHTTPDownloaderManager* pool : m_lstManagers) {
    // A pool whose tester is not made yet has nothing to count; the others still do.
    if (pool->m_pRecord == NULL) continue;
    DWORD v = pool->m_pRecord->ComputeSpeed();
    if (pool->m_hMutex != NULL) {
      WaitForSingleObject(pool->m_hMutex, INFINITE);
      pool->m_dwSpeed = v;
      ReleaseMutex(pool->m_hMutex);
    }
  }
  ReleaseMutex(m_hListMutex);
}

BOOL CHTTPTaskStatistics::AddNewManager(CHTTPDownloaderManager* pool) {
  if (pool == NULL) {
    LogW(LOG_ERROR, L"[CHTTPTaskStatistics] [AddNewManager] invalid param");
    return FALSE;
  }
  if (m_hTimerThread == NULL || m_hListMutex == NULL) {
    LogW(LOG_ERROR, L"[CHTTPTaskStatistics] [AddNewManager] not init");
    return FALSE;
  }
  WaitForSingleObject(m_hListMutex, INFINITE);
  if (pool->m_pRecord != NULL) pool->m_pRecord->ComputeSpeed();
  BOOL ok = TRUE;
  if (std::find(m_lstManagers.begin(), m_lstManagers.end(), pool) == m_lstManagers.end()) {
    try {
      m_lstManagers.push_back(pool);
    } catch (...) {
      ok = FALSE;
    }
  }
  ReleaseMutex(m_hListMutex);
  return ok;
}

BOOL CHTTPTaskStatistics::RemoveManager(CHTTPDownloaderManager* pool) {
  if (pool == NULL) {
    LogW(LOG_ERROR, L"[CHTTPTaskStatistics] [AddNewManager] invalid param");
    return FALSE;
  }
  if (m_hListMutex == NULL) {
    LogW(LOG_ERROR, L"[CHTTPTaskStatistics] [AddNewManager] not init");
    return FALSE;
  }
  WaitForSingleObject(m_hListMutex, INFINITE);
  auto found = std::find(m_lstManagers.begin(), m_lstManagers.end(), pool);
  if (found != m_lstManagers.end()) m_lstManagers.erase(found);
  ReleaseMutex(m_hListMutex);
  return TRUE;
}

void CHTTPTaskStatistics::Uninit() {
  if (m_hTimerThread != NULL) {
    m_bStopTimer = 1;
    SetEvent(m_hStopEvent);
    WaitForSingleObject(m_hTimerThread, INFINITE);
    CloseHandle(m_hTimerThread);
    m_hTimerThread = NULL;
  }
  m_pTick->Close();
  if (m_hStopEvent != NULL) CloseHandle(m_hStopEvent);
  m_hStopEvent = NULL;
  if (m_hListMutex != NULL) {
    WaitForSingleObject(m_hListMutex, INFINITE);
    m_lstManagers.clear();
    ReleaseMutex(m_hListMutex);
    CloseHandle(m_hListMutex);
    m_hListMutex = NULL;
  }
}

size_t CHTTPTaskStatistics::ManagerCount() {
  if (m_hListMutex == NULL) return 0;
  WaitForSingleObject(m_hListMutex, INFINITE);
  size_t n = m_lstManagers.size();
  ReleaseMutex(m_hListMutex);
  return n;
}
