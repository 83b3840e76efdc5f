#pragma once
#include <stdexcept>
#include "httpdown/log/CSyncObject.h"

// Raised when a critical section cannot be set up (the embedding object is then not built).
class CLockInitError : public std::runtime_error {
 public:
  explicit CLockInitError(HRESULT hr)
      : std::runtime_error("critical section init failed"), m_hr(hr) {}
  HRESULT Result() const { return m_hr; }

 private:
  HRESULT m_hr;
};

// Process-local, re-entrant lock: the owner may lock again and must unlock as often.
// Lock ignores the time-out and always succeeds. Spin count 0: waiters block at once.
class CCriticalSection : public CSyncObject {
 public:
  CCriticalSection();  // throws std::bad_alloc or CLockInitError when the section cannot be set up
  ~CCriticalSection() override;

  BOOL Lock(DWORD dwTimeout = INFINITE) override;
  using CSyncObject::Unlock;
  BOOL Unlock() override;

 private:
  CRITICAL_SECTION m_sect;
};
