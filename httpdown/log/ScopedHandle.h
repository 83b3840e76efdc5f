#pragma once
#include <windows.h>

// Owns one kernel handle and closes it when it goes away. NULL and INVALID_HANDLE_VALUE both
// mean "none", since Windows APIs disagree on which one signals failure.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) : m_h(h) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : m_h(other.Release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  bool IsValid() const { return m_h != NULL && m_h != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return m_h; }
  HANDLE Release() {
    HANDLE h = m_h;
    m_h = INVALID_HANDLE_VALUE;
    return h;
  }
  void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (IsValid()) CloseHandle(m_h);
    m_h = h;
  }

 private:
  HANDLE m_h = INVALID_HANDLE_VALUE;
};
