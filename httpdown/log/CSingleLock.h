#pragma once
#include "httpdown/log/CSyncObject.h"

// A holder that can release early: it releases at the end of its scope only if it still
// owns the lock, so an early Unlock is never repeated. Used by one thread.
class CSingleLock {
 public:
  explicit CSingleLock(CSyncObject* pObject)
      : m_pObject(pObject), m_hObject(pObject->m_hObject), m_bAcquired(FALSE) {}
  ~CSingleLock() { Unlock(); }
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;

  void Lock() { m_bAcquired = m_pObject->Lock(INFINITE); }
  // A failed release leaves the holder owning, as the lock still is.
  void Unlock() {
    if (m_bAcquired) m_bAcquired = !m_pObject->Unlock();
  }
  BOOL IsLocked() const { return m_bAcquired; }

 private:
  CSyncObject* m_pObject;
  HANDLE m_hObject;  // copy of the lock's handle, kept for callers that wait on it
  BOOL m_bAcquired;
};
