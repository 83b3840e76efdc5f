#include "httpdown/log/CCriticalSection.h"

#include <new>

CCriticalSection::CCriticalSection() {
  m_hObject = NULL;
  if (!InitializeCriticalSectionAndSpinCount(&m_sect, 0)) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    throw CLockInitError(hr);
  }
}

CCriticalSection::~CCriticalSection() {
  DeleteCriticalSection(&m_sect);
}

BOOL CCriticalSection::Lock(DWORD /*dwTimeout*/) {
  EnterCriticalSection(&m_sect);
  return TRUE;
}

BOOL CCriticalSection::Unlock() {
  LeaveCriticalSection(&m_sect);
  return TRUE;
}
