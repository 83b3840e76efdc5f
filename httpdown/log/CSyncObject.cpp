#include "httpdown/log/CSyncObject.h"

BOOL CSyncObject::Lock(DWORD dwTimeout) {
  DWORD r = WaitForSingleObject(m_hObject, dwTimeout);
  return (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) ? TRUE : FALSE;
}

BOOL CSyncObject::Unlock(LONG /*lCount*/, LONG* /*pPrevCount*/) {
  return TRUE;
}

CSyncObject::~CSyncObject() {
  if (m_hObject != NULL) {
    CloseHandle(m_hObject);
    m_hObject = NULL;
  }
}
