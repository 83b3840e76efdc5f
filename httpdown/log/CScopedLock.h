#pragma once
#include "httpdown/log/CSyncObject.h"

// Locks on construction and unlocks when the scope ends, also by an exception.
// Only for locks whose Lock cannot fail (CCriticalSection). Used by one thread.
class CScopedLock {
 public:
  explicit CScopedLock(CSyncObject* pObject) : m_pObject(pObject) { m_pObject->Lock(INFINITE); }
  virtual ~CScopedLock() {
    m_pObject->Unlock();
    m_pObject = NULL;
  }
  CScopedLock(const CScopedLock&) = delete;
  CScopedLock& operator=(const CScopedLock&) = delete;

 private:
  CSyncObject* m_pObject;  // never null while the guard lives
};
