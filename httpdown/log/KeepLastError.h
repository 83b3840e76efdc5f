#pragma once
#include <windows.h>

// Restores the thread's last Windows error when the scope ends: callers read it after
// they have written their failure lines, so logging must not change it.
class KeepLastError {
 public:
  KeepLastError() : m_err(GetLastError()) {}
  ~KeepLastError() { SetLastError(m_err); }
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

 private:
  DWORD m_err;
};
