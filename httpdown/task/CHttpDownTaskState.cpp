// The status rule and the state operations of a task: Create, Start, Stop, Suspend, Resume,
// DeleteDownloadFiles and the release of the task.
#include <process.h>
#include <wchar.h>

#include <new>

#include "httpdown/log/CScopedLock.h"
#include "httpdown/log/Log.h"
#include "httpdown/task/CHttpDownTask.h"
#include "httpdown/task/CHttpDownTaskManage.h"
#include "httpdown/task/MessagePump.h"
#include "httpdown/task/WaitApi.h"

void CHttpDownTask::_QueueCallback(int type, int value) {
  CHttpDownTaskManage* manager = g_pActiveTaskManage;
  if (manager != NULL) manager->AddCallback(this, type, value);
}

BOOL CHttpDownTask::_SetStatus(int status) {
  CScopedLock lock(&m_csStatus);
  const int current = m_nStatus.load();
  if (status == current) return FALSE;
  if (m_bResume.load() && status != kTaskDownloading) return FALSE;
  // Stopping and suspending belong to the caller: only Stop (through _SetStatusIf) ends them,
  // so a pass running down can neither revive a stopping task nor unpark a suspended one.
  if (current == kTaskStopping) return FALSE;
  if (current == kTaskSuspended && (status == kTaskStarting || status == kTaskDownloading))
    return FALSE;
  m_nStatus = status;
  _QueueCallback(kCallbackStatus, status);
  return TRUE;
}

BOOL CHttpDownTask::_SetStatusIf(int expected, int status) {
  CScopedLock lock(&m_csStatus);
  if (m_nStatus.load() != expected) return FALSE;
  m_nStatus = status;
  _QueueCallback(kCallbackStatus, status);
  return TRUE;
}

void CHttpDownTask::_SetErrorStatus(int code) {
  BOOL reported = FALSE;
  {
    CScopedLock lock(&m_csStatus);
    m_nErrorCode = code;
    // An error while Stop waits keeps its code, but the task ends stopped, not failed.
    if (m_nStatus.load() != kTaskStopping) {
      m_bResume = FALSE;  // an error ends the pass: the main thread must not run another
      m_nStatus = kTaskError;
      _QueueCallback(kCallbackStatus, kTaskError);
      _QueueCallback(kCallbackError, code);
      reported = TRUE;
    }
  }
  LogW(LOG_ERROR, L"task error, _SetErrorStatus(%d : %s), task:%s%s", code, GetErrorText(code),
       GetTaskName(), reported ? L"" : L" (while stopping)");
}

BOOL CHttpDownTask::Create(const wchar_t* url, const wchar_t* savePath) {
  LogW(LOG_DEBUG, L"Enter CHttpDownTask::Create(%s, %s)", _MaskUrl(url).c_str(), savePath);
  const size_t urlChars = wcslen(url);
  m_pszUrl = new (std::nothrow) wchar_t[urlChars + 1];
  if (m_pszUrl == NULL) {
    LogW(LOG_ERROR, L"[CHttpDownTask] [Create] no memory for the URL, errnum=%u",
         static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    return FALSE;
  }
  wmemcpy(m_pszUrl, url, urlChars + 1);
  wcsncpy(m_szSavePath, savePath, MAX_PATH - 1);
  m_szSavePath[MAX_PATH - 1] = 0;
  const wchar_t* slash = wcsrchr(m_szSavePath, L'\\');
  m_pszTaskName = slash != NULL ? slash + 1 : m_szSavePath;
  _snwprintf(m_szMd5Path, MAX_PATH - 1, L"%s.md5", m_szSavePath);
  m_szMd5Path[MAX_PATH - 1] = 0;
  m_bMd5Mode = FALSE;

  uint64_t fileSize = 0;
  uint64_t downloaded = 0;
  try {
    IdxFile earlier;
    fileSize = earlier.Query(m_szSavePath, &downloaded);
  } catch (...) {
    LogW(LOG_ERROR, L"[CHttpDownTask] [Create] the earlier index could not be read, errnum=%u",
         static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    fileSize = downloaded = 0;
  }
  _SetDownloaded(downloaded, fileSize);
  if (fileSize != 0) _SetStatus(downloaded < fileSize ? kTaskStopped : kTaskCompleted);
  SetTimeout(30000, 30000, 30000);
  LogW(LOG_DEBUG, L"Leave CHttpDownTask::Create, task:%s", GetTaskName());
  return TRUE;
}

void CHttpDownTask::_WaitMainThread() {
  HANDLE h = m_hMainThread;
  if (h == NULL) return;
  if (m_bInMainWait) {
    // Entered from a message handled inside the outer wait, which owns the handle and closes
    // it: wait without a second pump.
    WaitRetryingFailures(h, L"[CHttpDownTask] [_WaitMainThread]");
    return;
  }
  m_bInMainWait = TRUE;
  // The thread may still run after a failed wait: its handle must outlive it.
  if (!WaitDispatchingMessages(h)) WaitRetryingFailures(h, NULL);
  m_bInMainWait = FALSE;
  CloseHandle(h);
  m_hMainThread = NULL;
}

void CHttpDownTask::_StopRunningThread() {
  m_bResume = FALSE;
  m_bAbort = TRUE;
  m_bStop = TRUE;
  {
    CScopedLock lifetime(&m_csLifetime);
    ++m_lDisconnects;
    if (m_pHttpDownMan != NULL) m_pHttpDownMan->DisconnectAll();
  }
  _WaitMainThread();
}

void CHttpDownTask::Start() {
  CScopedLock state(&m_csState);
  if (!CanStart() || m_bInMainWait) {
    LogW(LOG_DEBUG, L"Task(%s) No Start, status = %d", GetTaskName(), m_nStatus.load());
    return;
  }
  // A failed pass reports its error before its thread has ended. A Stop or a destroy that
  // comes in meanwhile, from a message handled inside the wait, is the caller's last word.
  m_bStopInWait = FALSE;
  _WaitMainThread();
  if (m_bStopInWait) {
    m_bStopInWait = FALSE;
    LogW(LOG_DEBUG, L"Task(%s) No Start, stopped while its last main thread ended", GetTaskName());
    return;
  }
  LogW(LOG_DEBUG,
       L"Enter CHttpDownTask::Start(), Task:%s, threadcount:%d, limitspeed:%d, url:%s, file:%s",
       GetTaskName(), static_cast<int>(m_dwThreadCount), static_cast<int>(m_dwLimitSpeed),
       _MaskUrl(m_pszUrl).c_str(), m_szSavePath);
  m_bStop = FALSE;
  m_bResume = FALSE;
  m_bPassFailed = FALSE;
  {
    CScopedLock lock(&m_csShared);
    m_strServerAddr.clear();
  }
  m_nLastFileInfoResult = 0;
  m_lMd5WrongCount = 0;
  m_lMoreDataCount = 0;
  m_dwLastHttpStatus = 0;
  m_dwLastError = 0;

  // Suspended until the status is 1, so the thread cannot report anything before it.
  uintptr_t h =
      _beginthreadex(NULL, 0, &CHttpDownTask::_MainThreadProc, this, CREATE_SUSPENDED, NULL);
  if (h == 0) {
    LogW(LOG_ERROR, L"[CHttpDownTask] [Start] _beginthreadex failed, errnum=%u",
         static_cast<unsigned>(GetLastError()));
    _SetErrorStatus(kTaskErrCreateThread);
    return;
  }
  m_hMainThread = reinterpret_cast<HANDLE>(h);
  _SetStatus(kTaskStarting);
  ResumeThread(m_hMainThread);
  LogW(LOG_DEBUG, L"Leave CHttpDownTask::Start(), Task:%s", GetTaskName());
}

void CHttpDownTask::Stop() {
  CScopedLock state(&m_csState);
  int previous;
  {
    CScopedLock lock(&m_csStatus);
    previous = m_nStatus.load();
    if (previous == kTaskStarting || previous == kTaskDownloading || previous == kTaskSuspended) {
      m_bResume = FALSE;
      m_nStatus = kTaskStopping;
      _QueueCallback(kCallbackStatus, kTaskStopping);
    }
  }
  if (previous != kTaskStarting && previous != kTaskDownloading && previous != kTaskSuspended) {
    // A pass that has just reported completion or an error may still be ending.
    if ((previous == kTaskCompleted || previous == kTaskError) && m_hMainThread != NULL &&
        m_bInMainWait) {
      // This thread is inside a wait for that main thread (a Start may follow it): the
      // waiter sees the flag.
      LogW(LOG_DEBUG, L"Task(%s) Stop during the wait for its ending main thread, status = %d",
           GetTaskName(), previous);
      m_bStopInWait = TRUE;
      m_bStop = TRUE;
      return;
    }
    if ((previous == kTaskCompleted || previous == kTaskError) && m_hMainThread != NULL) {
      LogW(LOG_DEBUG, L"Task(%s) Stop waits for its ending main thread, status = %d", GetTaskName(),
           previous);
      _StopRunningThread();
      return;
    }
    LogW(LOG_DEBUG, L"Task(%s) alread stopped, status = %d", GetTaskName(), previous);
    return;
  }
  LogW(LOG_DEBUG, L"Enter CHttpDownTask::Stop(), Task:%s", GetTaskName());
  _StopRunningThread();
  _SetStatusIf(kTaskStopping, kTaskStopped);
  {
    CScopedLock lifetime(&m_csLifetime);
    delete m_pIdxFile;
    m_pIdxFile = NULL;
  }
  LogW(LOG_DEBUG, L"Leave CHttpDownTask::Stop(), Task:%s", m_szSavePath);
}

void CHttpDownTask::Suspend() {
  CScopedLock state(&m_csState);
  {
    // Flags before the status, and both only while still downloading: a pass that has just
    // ended with 6 or 7 keeps its status.
    CScopedLock lock(&m_csStatus);
    if (m_nStatus.load() != kTaskDownloading) return;
    m_bResume = FALSE;
    m_bAbort = TRUE;
    m_bStop = TRUE;
    m_nStatus = kTaskSuspended;
    _QueueCallback(kCallbackStatus, kTaskSuspended);
  }
  LogW(LOG_DEBUG, L"Enter CHttpDownTask::Suspend(), Task:%s", GetTaskName());
  {
    CScopedLock lifetime(&m_csLifetime);
    ++m_lDisconnects;
    if (m_pHttpDownMan != NULL) m_pHttpDownMan->DisconnectAll();
  }
  LogW(LOG_DEBUG, L"Leave CHttpDownTask::Suspend(), Task:%s", GetTaskName());
}

void CHttpDownTask::Resume() {
  CScopedLock state(&m_csState);
  {
    CScopedLock lock(&m_csStatus);
    if (m_nStatus.load() != kTaskSuspended) return;
    m_bStop = FALSE;
    m_bResume = TRUE;
    m_nStatus = kTaskDownloading;
    _QueueCallback(kCallbackStatus, kTaskDownloading);
  }
  LogW(LOG_DEBUG, L"Enter CHttpDownTask::Resume(), Task:%s", GetTaskName());
  LogW(LOG_DEBUG, L"Leave CHttpDownTask::Resume(), Task:%s", GetTaskName());
}

void CHttpDownTask::DeleteDownloadFiles(BOOL deleteData) {
  CScopedLock state(&m_csState);
  if (!IsFinished() || m_bInMainWait) return;
  // An error or a completion is reported before the main thread has closed the files.
  _WaitMainThread();
  {
    CScopedLock lifetime(&m_csLifetime);
    delete m_pIdxFile;
    m_pIdxFile = NULL;
  }
  DeleteIdxFile(m_szSavePath, deleteData);
  if (m_bMd5Mode) DeleteFileW(m_szMd5Path);
  _SetDownloaded(0, 0);
  _SetStatus(kTaskIdle);
  _QueueCallback(kCallbackProgress, 0);
}

void CHttpDownTask::_Destory() {
  if (m_pszUrl == NULL) return;
  LogW(LOG_DEBUG, L"Enter CHttpDownTask::Destory(), task:%s", GetTaskName());
  Stop();
  {
    CScopedLock state(&m_csState);
    if (m_hMainThread != NULL) _StopRunningThread();
    CScopedLock lifetime(&m_csLifetime);
    delete m_pIdxFile;
    m_pIdxFile = NULL;
  }
  delete[] m_pszUrl;
  m_pszUrl = NULL;
  for (size_t i = m_vecPtrList.size(); i > 0; --i) operator delete(m_vecPtrList[i - 1]);
  m_vecPtrList.clear();
  {
    CScopedLock lock(&m_csShared);
    for (size_t i = m_vecOptions.size(); i > 0; --i) free(m_vecOptions[i - 1].data);
    m_vecOptions.clear();
  }
  LogW(LOG_DEBUG, L"Leave CHttpDownTask::Destory(), task:%s", GetTaskName());
}
