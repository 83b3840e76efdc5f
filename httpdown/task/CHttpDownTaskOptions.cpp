// The request option slots of a task and the hook that applies them, with the time-outs, to
// every connection and GET request of the task's block downloaders.
#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <winhttp.h>

#include "httpdown/http/CHTTPRequest.h"
#include "httpdown/log/CScopedLock.h"
#include "httpdown/log/Log.h"
#include "httpdown/task/CHttpDownTask.h"

namespace {

const int kSlotProxy = 2;
const int kSlotUnused = 6;
const int kSlotContentEncoding = 7;

// WinHTTP option of each slot; 0: not an option (6 unused, 7 the extra GET header).
const DWORD kSlotOptions[8] = {
    WINHTTP_OPTION_USERNAME,
    WINHTTP_OPTION_PASSWORD,
    WINHTTP_OPTION_PROXY,
    WINHTTP_OPTION_PROXY_USERNAME,
    WINHTTP_OPTION_PROXY_PASSWORD,
    WINHTTP_OPTION_USER_AGENT,
    0,
    0,
};

size_t TextBytes(const wchar_t* s) {
  return s != NULL ? (wcslen(s) + 1) * sizeof(wchar_t) : 0;
}

// A proxy setting holds pointers to the caller's strings: the slot keeps its own copy of
// them behind the structure, so a caller may free its strings once SetOption returns.
void* CopyProxyInfo(const WINHTTP_PROXY_INFO* in) {
  const size_t proxyBytes = TextBytes(in->lpszProxy);
  const size_t bypassBytes = TextBytes(in->lpszProxyBypass);
  BYTE* block = static_cast<BYTE*>(malloc(sizeof(WINHTTP_PROXY_INFO) + proxyBytes + bypassBytes));
  if (block == NULL) return NULL;
  WINHTTP_PROXY_INFO* out = reinterpret_cast<WINHTTP_PROXY_INFO*>(block);
  out->dwAccessType = in->dwAccessType;
  BYTE* at = block + sizeof(WINHTTP_PROXY_INFO);
  out->lpszProxy = NULL;
  if (proxyBytes != 0) {
    memcpy(at, in->lpszProxy, proxyBytes);
    out->lpszProxy = reinterpret_cast<LPWSTR>(at);
    at += proxyBytes;
  }
  out->lpszProxyBypass = NULL;
  if (bypassBytes != 0) {
    memcpy(at, in->lpszProxyBypass, bypassBytes);
    out->lpszProxyBypass = reinterpret_cast<LPWSTR>(at);
  }
  return block;
}

}  // namespace

BOOL CHttpDownTask::SetOption(int index, const void* data, DWORD size) {
  if (index < 0 || index >= kOptionSlots || data == NULL || size == 0) return FALSE;
  if (index == kSlotProxy && size != sizeof(WINHTTP_PROXY_INFO)) {
    LogW(LOG_ERROR,
         L"[CHttpDownTask] [SetOption] proxy slot needs a WINHTTP_PROXY_INFO, "
         L"size=%u, errnum=%u",
         static_cast<unsigned>(size), static_cast<unsigned>(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  void* copy = NULL;
  if (index == kSlotProxy) {
    copy = CopyProxyInfo(static_cast<const WINHTTP_PROXY_INFO*>(data));
  } else {
    copy = malloc(size);
    if (copy != NULL) memcpy(copy, data, size);
  }
  if (copy == NULL) {
    LogW(LOG_ERROR, L"[CHttpDownTask] [SetOption] no memory for slot %d, errnum=%u", index,
         static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    return FALSE;
  }
  void* old = NULL;
  {
    CScopedLock lock(&m_csShared);
    if (static_cast<size_t>(index) >= m_vecOptions.size()) {
      free(copy);
      return FALSE;  // released with the task
    }
    old = m_vecOptions[index].data;
    m_vecOptions[index].data = copy;
    m_vecOptions[index].size = size;
  }
  free(old);
  return TRUE;
}

BOOL CHttpDownTask::GetOption(int index, void* buffer, DWORD* size) {
  if (index < 0 || index >= kOptionSlots || buffer == NULL || size == NULL) return FALSE;
  const DWORD capacity = *size;
  memset(buffer, 0, capacity);
  CScopedLock lock(&m_csShared);
  if (static_cast<size_t>(index) >= m_vecOptions.size()) return TRUE;
  const HttpOptionEntry& e = m_vecOptions[index];
  if (e.data == NULL || e.size == 0) return TRUE;
  *size = e.size;
  // A value longer than the buffer is not cut: nothing is copied, the size tells what it needs.
  if (e.size <= capacity) memcpy(buffer, e.data, e.size);
  return TRUE;
}

void CHttpDownTask::_SetRequestOption(CHTTPRequest* request, void* context) {
  CHttpDownTask* task = static_cast<CHttpDownTask*>(context);
  if (task == NULL || request == NULL) return;
  // Held while the values are applied: a setter on another thread cannot free a slot under
  // WinHTTP. Nothing that holds this lock takes a request's lock.
  CScopedLock lock(&task->m_csShared);
  DWORD timeouts[3] = {task->m_dwConnectTimeout, task->m_dwSendTimeout, task->m_dwReceiveTimeout};
  const DWORD options[3] = {WINHTTP_OPTION_CONNECT_TIMEOUT, WINHTTP_OPTION_SEND_TIMEOUT,
                            WINHTTP_OPTION_RECEIVE_TIMEOUT};
  for (int i = 0; i < 3; ++i) {
    if (timeouts[i] != 0xFFFFFFFF) request->SetOption(options[i], &timeouts[i], sizeof(DWORD));
  }
  for (size_t slot = 0; slot < task->m_vecOptions.size() && slot < kOptionSlots; ++slot) {
    const HttpOptionEntry& e = task->m_vecOptions[slot];
    if (e.data == NULL || e.size == 0 || slot == kSlotUnused) continue;
    if (slot == kSlotContentEncoding) {
      // The stored bytes need not hold a terminator: read no further than their size.
      const wchar_t* text = static_cast<const wchar_t*>(e.data);
      wchar_t value[32] = {};
      const size_t chars = wcsnlen(text, e.size / sizeof(wchar_t));
      if (chars < 32) {
        wmemcpy(value, text, chars);
        request->SetContentEncoding(value);
      } else {
        LogW(LOG_ERROR,
             L"[CHttpDownTask] [_SetRequestOption] content encoding of %u characters "
             L"refused, errnum=%u",
             static_cast<unsigned>(chars), static_cast<unsigned>(ERROR_INVALID_PARAMETER));
      }
      continue;
    }
    request->SetOption(kSlotOptions[slot], e.data, e.size);
  }
}
