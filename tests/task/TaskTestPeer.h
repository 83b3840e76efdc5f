#pragma once
#include <windows.h>
#include <stdint.h>

#include <string>

#include "httpdown/log/CScopedLock.h"
#include "httpdown/task/CHttpDownTask.h"

// What the tests look at inside a task: the objects of the running pass, and counters set
// directly for the query rules.
class CHttpDownTaskTestPeer {
 public:
  explicit CHttpDownTaskTestPeer(IHttpDownTask* task) : m_t(static_cast<CHttpDownTask*>(task)) {}

  bool HasPool() {
    CScopedLock lock(&m_t->m_csLifetime);
    return m_t->m_pHttpDownMan != NULL;
  }
  bool HasIndex() {
    CScopedLock lock(&m_t->m_csLifetime);
    return m_t->m_pIdxFile != NULL;
  }
  // Suspended and wound down: no pool, the index kept, no download thread.
  bool Parked() {
    return m_t->GetStatus() == kTaskSuspended && !HasPool() && HasIndex() &&
           m_t->GetThreadCount(TRUE) == 1;
  }
  bool MainThreadRunning() {
    HANDLE h = m_t->m_hMainThread;
    return h != NULL && WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  }
  // Returns once a status change under way is queued: each is set and queued under this lock.
  void SyncStatus() { CScopedLock lock(&m_t->m_csStatus); }
  void SetCounters(uint64_t downloaded, uint64_t fileSize) {
    CScopedLock lock(&m_t->m_csCounter);
    m_t->m_ullDownloadedSize = downloaded;
    m_t->m_ullFileSize = fileSize;
  }
  void SetStatus(int status) { m_t->m_nStatus = status; }
  // No call of the library turns MD5 mode on; set before Start.
  void SetMd5Mode(BOOL on) { m_t->m_bMd5Mode = on; }
  LONG Md5WrongCount() { return m_t->m_lMd5WrongCount; }
  // Set by Stop before it waits for the main thread.
  bool StopFlagUp() { return m_t->m_bStop.load() != FALSE; }
  void SetErrorCode(int code) { m_t->m_nErrorCode = code; }
  void SetServerAddress(const std::wstring& address) {
    CScopedLock lock(&m_t->m_csShared);
    m_t->m_strServerAddr = address;
  }

 private:
  CHttpDownTask* m_t;
};
