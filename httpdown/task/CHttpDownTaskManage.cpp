#include "httpdown/task/CHttpDownTaskManage.h"

#include <process.h>
#include <wchar.h>
#include <winhttp.h>

#include <algorithm>
#include <new>

#include "httpdown/http/CWinHttp.h"
#include "httpdown/log/CScopedLock.h"
#include "httpdown/log/CSingleLock.h"
#include "httpdown/log/Log.h"
#include "httpdown/task/CHttpDownTask.h"

CHttpDownTaskManage* volatile g_pActiveTaskManage = NULL;

namespace {

// The task keeps its path in MAX_PATH characters, and its digest path (".md5") beside it.
const size_t kMaxSavePathChars = MAX_PATH - 1 - 4;

}  // namespace

CHttpDownTaskManage::CHttpDownTaskManage()
    : m_pfnCallback(NULL),
      m_pContext(NULL),
      m_hWorkThread(NULL),
      m_bExitWorkThread(FALSE),
      m_bAccepting(FALSE),
      m_hCallbackEvent(NULL) {}

CHttpDownTaskManage::~CHttpDownTaskManage() {
  if (m_hCallbackEvent != NULL) CloseHandle(m_hCallbackEvent);
  m_hCallbackEvent = NULL;
}

void CHttpDownTaskManage::Initialize(TaskCallback callback, void* context) {
  if (callback != NULL && context == NULL) {
    LogA(LOG_WARN,
         "[CHttpDownTaskManage] [Initialize] a callback without context is refused, "
         "errnum=%u",
         static_cast<unsigned>(ERROR_INVALID_PARAMETER));
    return;
  }
  m_TaskStatistics.Init();
  m_pfnCallback = callback;
  m_pContext = context;
  m_hCallbackEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
  if (m_hCallbackEvent == NULL) {
    LogA(LOG_ERROR, "[CHttpDownTaskManage] [Initialize] CreateEvent failed, errnum=%u",
         static_cast<unsigned>(GetLastError()));
  }
  g_pActiveTaskManage = this;
  if (m_hCallbackEvent == NULL) return;  // no queue without its event: callbacks are off
  uintptr_t h = _beginthreadex(NULL, 0, &CHttpDownTaskManage::_WorkThreadProc, this, 0, NULL);
  if (h == 0) {
    LogA(LOG_ERROR, "[CHttpDownTaskManage] [Initialize] _beginthreadex failed, errnum=%u",
         static_cast<unsigned>(GetLastError()));
    return;
  }
  m_hWorkThread = reinterpret_cast<HANDLE>(h);
  m_bAccepting = TRUE;
}

BOOL CHttpDownTaskManage::Uninitialize() {
  m_bExitWorkThread = TRUE;
  BOOL ended = TRUE;
  if (m_hWorkThread != NULL) {
    SetEvent(m_hCallbackEvent);
    DWORD r = WaitForSingleObject(m_hWorkThread, 10000);
    if (r != WAIT_OBJECT_0) {
      LogA(LOG_DEBUG,
           "in CHttpDownTaskManage::Uninitialize(), ::WaitForSingleObject(m_hWorkThread, 10 * "
           "1000) failed! ret=%d",
           static_cast<int>(r));
      // A thread ended by force may have held a task, a lock or a record: from here on
      // nothing it could touch is freed.
      ended = FALSE;
      BOOL gone = FALSE;
      if (!TerminateThread(m_hWorkThread, 0))
        LogA(LOG_DEBUG, "CHttpDownTaskManage::Uninitialize()-->Force kill work thread");
      else
        gone = WaitForSingleObject(m_hWorkThread, 10000) == WAIT_OBJECT_0;
      LogA(LOG_WARN,
           "[CHttpDownTaskManage] [Uninitialize] the callback thread was ended by force "
           "(%s): its tasks and the manager stay allocated, errnum=%u",
           gone ? "ended" : "still running", static_cast<unsigned>(WAIT_TIMEOUT));
      if (gone) CloseHandle(m_hWorkThread);
    } else {
      CloseHandle(m_hWorkThread);
    }
    m_hWorkThread = NULL;
  }
  // From here on AddCallback queues nothing.
  m_bAccepting = FALSE;

  std::vector<IHttpDownTask*> tasks;
  {
    CScopedLock lock(&m_csTasks);
    tasks.swap(m_vecTasks);
  }
  for (size_t i = tasks.size(); i > 0; --i) {
    tasks[i - 1]->Stop();
    if (ended) delete static_cast<CHttpDownTask*>(tasks[i - 1]);
  }
  for (IHttpDownTask* task : m_lstDestroyedTasks) {
    if (ended) delete static_cast<CHttpDownTask*>(task);
  }
  m_lstDestroyedTasks.clear();
  m_TaskStatistics.Uninit();
  g_pActiveTaskManage = NULL;
  // Every task that could signal the event has stopped.
  if (ended && m_hCallbackEvent != NULL) {
    CloseHandle(m_hCallbackEvent);
    m_hCallbackEvent = NULL;
  }
  return ended;
}

BOOL CHttpDownTaskManage::_IsValidSavePath(const wchar_t* path) {
  if (path == NULL) return FALSE;
  const size_t n = wcsnlen(path, kMaxSavePathChars + 1);
  if (n < 4 || n > kMaxSavePathChars) return FALSE;
  const wchar_t d = path[0];
  if (!((d >= L'A' && d <= L'Z') || (d >= L'a' && d <= L'z')) || path[1] != L':' ||
      path[2] != L'\\')
    return FALSE;
  return wcspbrk(path + 3, L"\"*/:<>?|") == NULL;
}

int CHttpDownTaskManage::CreateTask(const wchar_t* url, const wchar_t* savePath,
                                    IHttpDownTask** out) {
  const std::wstring maskedUrl = CHttpDownTask::_MaskUrl(url);
  {
    CSingleLock lock(&m_csTasks);
    lock.Lock();
    for (size_t i = m_vecTasks.size(); savePath != NULL && i > 0; --i) {
      if (_wcsicmp(m_vecTasks[i - 1]->GetSavePath(), savePath) == 0) {
        *out = m_vecTasks[i - 1];
        lock.Unlock();
        LogW(LOG_DEBUG, L"In CHttpDownTaskManage::CreateTask(%s, %s), Find same task, index = %d",
             maskedUrl.c_str(), savePath, static_cast<int>(i - 1));
        return kCreateTaskExists;
      }
    }
  }
  const wchar_t* pathText = savePath != NULL ? savePath : L"(null)";
  // Only http and https with a host: nothing else is fetched, whatever WinHTTP would split.
  URL_COMPONENTS parts;
  ZeroMemory(&parts, sizeof(parts));
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (url == NULL || !CWinHttp::Instance().CrackUrl(url, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
      parts.dwHostNameLength == 0) {
    LogW(LOG_DEBUG, L"In CHttpDownTaskManage::CreateTask(%s, %s), url error, errnum=%u",
         maskedUrl.c_str(), pathText, static_cast<unsigned>(GetLastError()));
    return kCreateTaskBadUrl;
  }
  if (!_IsValidSavePath(savePath)) {
    LogW(LOG_DEBUG, L"In CHttpDownTaskManage::CreateTask(%s, %s), SavePath error, errnum=%u",
         maskedUrl.c_str(), pathText, static_cast<unsigned>(ERROR_BAD_PATHNAME));
    return kCreateTaskBadPath;
  }
  CHttpDownTask* task = NULL;
  try {
    task = new CHttpDownTask();
  } catch (...) {
    task = NULL;
  }
  if (task == NULL) {
    LogW(LOG_ERROR, L"[CHttpDownTaskManage] [CreateTask] no memory for the task, errnum=%u",
         static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    return kCreateTaskFailed;
  }
  if (!task->Create(url, savePath)) {
    delete task;
    return kCreateTaskFailed;
  }
  try {
    CScopedLock lock(&m_csTasks);
    m_vecTasks.push_back(task);
  } catch (...) {
    LogW(LOG_ERROR, L"[CHttpDownTaskManage] [CreateTask] no memory for the list, errnum=%u",
         static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    delete task;
    return kCreateTaskFailed;
  }
  *out = task;
  return kCreateTaskOk;
}

void CHttpDownTaskManage::DestoryTask(IHttpDownTask** task) {
  if (task == NULL || *task == NULL) return;
  IHttpDownTask* t = *task;
  LogW(LOG_DEBUG, L"CHttpDownTaskManage::DestoryTask, Task:%s", t->GetTaskName());
  BOOL found = FALSE;
  {
    CSingleLock lock(&m_csTasks);
    lock.Lock();
    std::vector<IHttpDownTask*>::iterator it = std::find(m_vecTasks.begin(), m_vecTasks.end(), t);
    if (it != m_vecTasks.end()) {
      m_vecTasks.erase(it);
      found = TRUE;
    }
  }
  if (!found) {
    LogW(LOG_ERROR, L"CHttpDownTaskManage::DestoryTask, Task(:%s) Not Found!!!", t->GetTaskName());
    return;
  }
  t->Stop();
  _RemoveTaskCallbacks(t);
  try {
    m_lstDestroyedTasks.push_back(t);
  } catch (...) {
    // Not kept: freeing it here could pull it from under a callback being delivered.
    LogW(LOG_ERROR, L"[CHttpDownTaskManage] [DestoryTask] no memory, the task leaks, errnum=%u",
         static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
  }
}

BOOL CHttpDownTaskManage::_IsRegistered(IHttpDownTask* task) {
  CScopedLock lock(&m_csTasks);
  for (size_t i = m_vecTasks.size(); i > 0; --i) {
    if (m_vecTasks[i - 1] == task) return TRUE;
  }
  return FALSE;
}

void CHttpDownTaskManage::_RemoveTaskCallbacks(IHttpDownTask* task) {
  CScopedLock lock(&m_csCallbacks);
  for (CallbackRec& rec : m_lstCallbacks) {
    if (rec.task == task) rec.task = NULL;
  }
}

void CHttpDownTaskManage::AddCallback(IHttpDownTask* task, int type, int value) {
  if (m_pfnCallback == NULL || !m_bAccepting) return;
  if (!_IsRegistered(task)) return;
  CScopedLock lock(&m_csCallbacks);
  if (!m_bAccepting) return;
  for (CallbackRec& rec : m_lstCallbacks) {
    if (rec.task == task && rec.type == type) {
      LogW(LOG_DEBUG,
           L"in CHttpDownTaskManage::AddCallback, callback(%s, type=%d) info exist, modify value "
           L"(old=%d, cur=%d)",
           task->GetTaskName(), type, rec.value, value);
      rec.value = value;
      return;
    }
  }
  try {
    m_lstCallbacks.push_back(CallbackRec{task, type, value});
  } catch (...) {
    LogW(LOG_ERROR, L"[CHttpDownTaskManage] [AddCallback] no memory, callback dropped, errnum=%u",
         static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    return;
  }
  SetEvent(m_hCallbackEvent);
}

unsigned __stdcall CHttpDownTaskManage::_WorkThreadProc(void* manager) {
  CHttpDownTaskManage* self = static_cast<CHttpDownTaskManage*>(manager);
  while (!self->m_bExitWorkThread) {
    WaitForSingleObject(self->m_hCallbackEvent, 100);
    for (;;) {
      CallbackRec rec;
      {
        CSingleLock lock(&self->m_csCallbacks);
        lock.Lock();
        if (self->m_lstCallbacks.empty()) break;
        rec = self->m_lstCallbacks.front();
        self->m_lstCallbacks.pop_front();
      }
      self->_Callback(rec.task, rec.type, rec.value);
    }
  }
  return 0;
}

void CHttpDownTaskManage::_Callback(IHttpDownTask* task, int type, int value) {
  if (m_pfnCallback == NULL || m_pContext == NULL || task == NULL) return;
  if (!_IsRegistered(task)) {
    LogW(LOG_WARN, L"in CHttpDownTaskManage::_Callback, Task already be deleted!!");
    return;
  }
  LogW(LOG_DEBUG, L"Task Callback Begin, task:%s, type:%d, value:%d", task->GetTaskName(), type,
       value);
  m_pfnCallback(task, m_pContext, type, value);
  LogW(LOG_DEBUG, L"Task Callback End, task:%s, type:%d, value:%d", task->GetTaskName(), type,
       value);
}
