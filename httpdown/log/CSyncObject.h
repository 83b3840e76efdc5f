#pragma once
#include <windows.h>

// A lock the block store, the transport and the task share through one interface.
// Owns m_hObject (a waitable handle) when a derived kind uses one; CCriticalSection does not.
// Thread rule: every Lock is matched by one Unlock on the same thread.
class CSyncObject {
 public:
  CSyncObject() : m_hObject(NULL) {}
  CSyncObject(const CSyncObject&) = delete;
  CSyncObject& operator=(const CSyncObject&) = delete;

  // TRUE when the lock is owned; an abandoned object counts as owned.
  virtual BOOL Lock(DWORD dwTimeout = INFINITE);
  // Counted release: nothing to count here, so it only reports success.
  virtual BOOL Unlock(LONG lCount, LONG* pPrevCount = NULL);
  virtual BOOL Unlock() = 0;
  virtual ~CSyncObject();

  HANDLE m_hObject;
};
