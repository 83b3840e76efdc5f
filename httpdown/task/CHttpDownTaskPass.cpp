// The main thread of a task and its download passes: pool, HEAD, index, download threads,
// monitor, finish; retries after the delay, the wait while suspended.
#include <process.h>
#include <string.h>

#include <new>

#include "httpdown/log/CScopedLock.h"
#include "httpdown/log/Log.h"
#include "httpdown/task/CHttpDownTask.h"
#include "httpdown/task/CHttpDownTaskManage.h"
#include "httpdown/task/WaitApi.h"

namespace {

int FileInfoError(int result, BOOL md5Mode) {
  switch (result) {
    case kBlockBadParam:
    case kBlockNotInitialised:
      return kTaskErrNoMemory;
    case kBlockInvalidUrl:
      return kTaskErrInvalidUrl;
    case kBlockConnectFailed:
      return kTaskErrConnectFailed;
    case kBlockNeedClientCert:
      return kTaskErrNeedAuthCert;
    case kBlockLoginFailure:
      return kTaskErrLoginFailure;
    case kBlockFileNotFound:
      return md5Mode ? kTaskErrMd5NotFound : kTaskErrFileNotFound;
    case kBlockForbidden:
      return kTaskErrServerForbidden;
    case kBlockNameNotResolved:
      return kTaskErrNameNotResolved;
    case kBlockCreateFileFailed:
    case kBlockCreateFolderFailed:
      return kTaskErrAccessDenied;
    default:
      return kTaskErrTimeout;
  }
}

int IdxInitError(int result) {
  switch (result) {
    case kIdxSizeFailed:
      return kTaskErrDiskFull;
    case kIdxCreateFailed:
      return kTaskErrAccessDenied;
    case kIdxMd5Missing:
    case kIdxMd5Bad:
      return kTaskErrMd5Error;
    default:
      return kTaskErrDiskError;
  }
}

// A write-back that failed for want of space is what the user can act on.
int WriteBackError(DWORD error) {
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? kTaskErrDiskFull
                                                                     : kTaskErrDiskError;
}

}  // namespace

unsigned __stdcall CHttpDownTask::_MainThreadProc(void* task) {
  static_cast<CHttpDownTask*>(task)->_MainThread();
  return 0;
}

void CHttpDownTask::_MainThread() {
  BOOL result = FALSE;
  BOOL again = !m_bStop.load();
  while (again) {
    result = _MainThread_Work();
    // Decided after the pass and again after each wait while suspended, as one step with
    // Stop's, Suspend's and Resume's status changes: a Resume and a new Suspend between two
    // polls leave the task suspended, and the thread parks on instead of ending.
    for (;;) {
      BOOL park = FALSE;
      {
        CScopedLock lock(&m_csStatus);
        if (m_nStatus.load() == kTaskSuspended) {
          m_bStop = FALSE;
          park = TRUE;
        } else {
          again = m_bResume.load() && !m_bStop.load() && m_nStatus.load() == kTaskDownloading;
        }
      }
      if (!park) break;
      _Notify(LOG_DEBUG, 0, L"Main thread suspended!");
      while (!m_bResume.load()) {
        Sleep(100);
        if (m_bStop.load()) break;
      }
    }
  }
  if (m_bStop.load())
    _Notify(LOG_DEBUG, 0, L"Main thread exit, stopped by user");
  else
    _Notify(LOG_DEBUG, 0, L"Main thread exit, return %s", result ? L"TRUE" : L"FALSE");
}

BOOL CHttpDownTask::_MainThread_Work() {
  HttpFileInfo info = {};
  _SetStatus(kTaskStarting);
  _Notify(LOG_DEBUG, 0, m_bResume.load() ? L"Main Thread Resumed!" : L"Main Thread Started!");
  for (;;) {
    BOOL leave = TRUE;
    BOOL retry = FALSE;
    BOOL completed = FALSE;
    BOOL cut = FALSE;
    m_bPassFailed = FALSE;
    CHTTPBlockDownload* downloader = _MainThread_Work_InitDownloader();
    if (downloader != NULL && !m_bStop.load() &&
        _MainThread_Work_GetFileInfo(downloader, &info, &cut)) {
      downloader->Disconnect();
      if (!m_bStop.load() && _MainThread_Work_InitIdxFile(&info)) {
        _SetStatus(kTaskDownloading);
        if (!m_bStop.load() && _MainThread_Work_StartDownloadThreads()) {
          leave = FALSE;
          m_bResume = FALSE;
          DWORD n = static_cast<DWORD>(m_vecThreadHandles.size());
          _Notify(LOG_DEBUG, 0, L"Monitor all download threads(count:%d) ...", static_cast<int>(n));
          _MainThread_Work_Monitor(n, &retry);
          _MainThread_Work_JoinThreads();
          m_pIdxFile->Finish();
          if (m_pIdxFile->HasIoError()) {
            _SetErrorStatus(WriteBackError(m_pIdxFile->GetIoErrorCode()));
            leave = TRUE;
          } else if (m_bPassFailed.load()) {
            leave = TRUE;  // a download thread has set the error
          } else {
            completed = m_pIdxFile->IsFull();
          }
        }
      }
    }
    // The index stays open only for a pass that really ends suspended.
    _MainThread_Work_CleanUp(!completed && !leave && m_nStatus.load() == kTaskSuspended);

    if (completed) {
      CScopedLock lock(&m_csStatus);
      if (m_nStatus.load() == kTaskStopping) return TRUE;  // Stop ends it as stopped
      m_bResume = FALSE;
      {
        CScopedLock counter(&m_csCounter);
        m_ullDownloadedSize = m_ullFileSize;
      }
      _QueueCallback(kCallbackProgress, 10000);
      m_nStatus = kTaskCompleted;
      _QueueCallback(kCallbackStatus, kTaskCompleted);
      _QueueCallback(kCallbackCompleted, 0);
      _Notify(LOG_DEBUG, 0, L"Download Completed!!!");
      return TRUE;
    }
    if (m_bStop.load()) return FALSE;
    // A Suspend and Resume cut the HEAD: its downloader is dead, so the attempt starts over.
    if (cut) continue;
    if (leave) return FALSE;
    if (m_bResume.load()) return TRUE;  // Resume came while the pass ran down: next pass now
    // Every thread failing, or every thread ended with blocks still missing: run it again.
    DWORD delay = 0;
    GetRetry(&delay);
    if (retry)
      _Notify(LOG_ERROR, 0, L"Download failed, need retry, waiting %d ms...",
              static_cast<int>(delay));
    else
      _Notify(LOG_ERROR, 0,
              L"Download threads ended with data missing, need retry, waiting %d ms...",
              static_cast<int>(delay));
    if (!_WaitRetryDelay()) return FALSE;
  }
}

BOOL CHttpDownTask::_WaitRetryDelay() {
  DWORD delay = 0;
  GetRetry(&delay);
  for (DWORD i = 0; i < delay / 100 + 1; ++i) {
    Sleep(100);
    if (m_bStop.load()) return FALSE;
  }
  return TRUE;
}

CHTTPBlockDownload* CHttpDownTask::_MainThread_Work_InitDownloader() {
  CHTTPDownloaderManager* pool =
      new (std::nothrow) CHTTPDownloaderManager(&CHttpDownTask::_SetRequestOption, m_pWinHttp);
  if (pool == NULL) {
    LogW(LOG_ERROR,
         L"[CHttpDownTask] [_MainThread_Work_InitDownloader] no memory for the pool, "
         L"errnum=%u",
         static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    if (!m_bStop.load()) _SetErrorStatus(kTaskErrNoMemory);
    return NULL;
  }
  CHTTPBlockDownload* downloader = NULL;
  if (!pool->GetHttpBlockDownloader(&downloader, this)) {
    _Notify(LOG_ERROR, 0,
            L"in CHttpDownTask::_MainThread_Work_InitDownloader(), "
            L"m_pHttpDownMan->GetHttpBlockDownloader failed!");
    delete pool;
    if (!m_bStop.load()) _SetErrorStatus(kTaskErrNoMemory);
    return NULL;
  }
  {
    // Published only now that its mutex exists: Stop may disconnect it from here on.
    CScopedLock lifetime(&m_csLifetime);
    m_pHttpDownMan = pool;
  }
  CHttpDownTaskManage* manager = g_pActiveTaskManage;
  const BOOL registered = manager != NULL && manager->Statistics().AddNewManager(pool);
  if (!downloader->SetUrl(m_pszUrl)) {
    _Notify(LOG_ERROR, 0, L"pDownloader->SetUrl(%s) failed!", _MaskUrl(m_pszUrl).c_str());
    if (!m_bStop.load()) _SetErrorStatus(kTaskErrInvalidUrl);
    return NULL;
  }
  const DWORD limit = m_dwLimitSpeed;
  DWORD kib = limit == 0xFFFFFFFF ? 0 : limit >> 10;
  if (kib != 0 && !registered) {
    // Only the statistics' tick renews a limited pool's budget: without it a GET would wait
    // for ever.
    _Notify(LOG_WARN, 0, L"Speed statistics not running: the limit of %u bytes/s is not applied",
            static_cast<unsigned>(limit));
    kib = 0;
  }
  pool->SetControlledSpeed(kib);
  return downloader;
}

std::wstring CHttpDownTask::_GetMd5Url() {
  return std::wstring(m_pszUrl) + L".md5";
}

BOOL CHttpDownTask::_MainThread_Work_GetFileInfo(CHTTPBlockDownload* downloader, HttpFileInfo* info,
                                                 BOOL* cut) {
  _SetStatus(kTaskStarting);
  const LONG disconnects = m_lDisconnects.load();
  // In MD5 mode the main thread asks for the digest file only; the download threads fetch
  // the file itself.
  std::wstring md5Url;
  try {
    if (m_bMd5Mode) md5Url = _GetMd5Url();
  } catch (...) {
    LogW(LOG_ERROR, L"[CHttpDownTask] [_MainThread_Work_GetFileInfo] no memory, errnum=%u",
         static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    if (!m_bStop.load()) _SetErrorStatus(kTaskErrNoMemory);
    return FALSE;
  }
  // Cut short by Stop or Suspend (even one already resumed): no error.
  const auto cutShort = [&] {
    if (!m_bStop.load() && m_lDisconnects.load() == disconnects) return FALSE;
    *cut = TRUE;
    return TRUE;
  };
  for (DWORD attempt = 0;;) {
    if (attempt > 0 && !_WaitRetryDelay()) return FALSE;
    DWORD delay = 0;
    const DWORD times = GetRetry(&delay);
    std::wstring address;
    DWORD httpStatus = 0;
    DWORD lastError = 0;
    int r;
    if (m_bMd5Mode) {
      m_nLastFileInfoResult = 0;
      downloader->SetUrl(md5Url.c_str());
      if (GetFileAttributesW(m_szMd5Path) == INVALID_FILE_ATTRIBUTES) {
        _Notify(LOG_DEBUG, 0, L"download md5 file begin ... dwCurRetryTimes=%d, m_dwRetryTimes=%d",
                static_cast<int>(attempt), static_cast<int>(times));
        r = downloader->DownloadFile(m_szMd5Path, &address, &httpStatus, &lastError);
      } else {
        r = downloader->GetFileInfo(info, &address, &httpStatus, &lastError);
      }
    } else {
      _Notify(LOG_DEBUG, 0,
              L"get download file info begin ... dwCurRetryTimes=%d, m_dwRetryTimes=%d",
              static_cast<int>(attempt), static_cast<int>(times));
      r = downloader->GetFileInfo(info, &address, &httpStatus, &lastError);
    }
    {
      CScopedLock lock(&m_csShared);
      try {
        m_strServerAddr = address;
      } catch (...) {
        m_strServerAddr.clear();
      }
    }
    m_dwLastHttpStatus = httpStatus;
    m_dwLastError = lastError;
    m_nLastFileInfoResult = r;
    if (r == kBlockOk && m_bMd5Mode &&
        !CheckMd5File(m_szMd5Path, m_pFileOps != NULL ? *m_pFileOps : DefaultFileOps())) {
      // Kept, a damaged digest file would refuse every section: fetch it again.
      DeleteFileW(m_szMd5Path);
      if (cutShort()) return FALSE;
      ++attempt;
      if (attempt >= times) {
        _SetErrorStatus(kTaskErrMd5Error);
        return FALSE;
      }
      _Notify(LOG_ERROR, 0,
              L"pDownloader->GetFileInfo failed!, MD5WRONG, CurRetryTimes=%d, RetryTimes=%d, "
              L"RetryDelayTime=%dms",
              static_cast<int>(attempt), static_cast<int>(times), static_cast<int>(delay));
      continue;
    }
    if (r == kBlockOk) {
      _Notify(LOG_DEBUG, 0, L"GetFileInfo success, FileSize=%I64d",
              static_cast<long long>(info->size));
      return TRUE;
    }
    if (cutShort()) return FALSE;
    ++attempt;
    if (attempt < times) {
      _Notify(LOG_ERROR, 0,
              L"pDownloader->GetFileInfo failed!, ret=%d, CurRetryTimes=%d, RetryTimes=%d, "
              L"RetryDelayTime=%dms",
              r, static_cast<int>(attempt), static_cast<int>(times), static_cast<int>(delay));
      continue;
    }
    _SetErrorStatus(FileInfoError(r, m_bMd5Mode));
    return FALSE;
  }
}

BOOL CHttpDownTask::_MainThread_Work_InitIdxFile(HttpFileInfo* info) {
  if (m_pIdxFile != NULL) {
    // The index kept while suspended belongs to the file as it was then. The store's rule:
    // the size always tells, the times only when both are known. In MD5 mode the HEAD was the
    // digest file's, and the digests loaded with the index hold every section to the file.
    const BOOL sameSize = m_bMd5Mode || m_pIdxFile->GetFileSize() == info->size;
    if (sameSize && !ServerTimesTellApart(m_keptLastModified, info->lastModified)) {
      _SetDownloaded(m_pIdxFile->GetDownloadedSize(), m_pIdxFile->GetFileSize());
      return TRUE;
    }
    _Notify(LOG_WARN, 0,
            L"The file changed while suspended (size %I64u, was %I64u): index created anew",
            static_cast<unsigned long long>(info->size),
            static_cast<unsigned long long>(m_pIdxFile->GetFileSize()));
    {
      CScopedLock lifetime(&m_csLifetime);
      delete m_pIdxFile;
      m_pIdxFile = NULL;
    }
    // Resuming would keep blocks of the old file wherever the size still matches.
    DeleteIdxFile(m_szSavePath, FALSE);
  }
  IdxFile* idx = NULL;
  try {
    idx = m_pFileOps != NULL ? new IdxFile(*m_pFileOps) : new IdxFile();
  } catch (...) {
    idx = NULL;
  }
  if (idx == NULL) {
    LogW(LOG_ERROR, L"[CHttpDownTask] [_MainThread_Work_InitIdxFile] no memory, errnum=%u",
         static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    if (!m_bStop.load()) _SetErrorStatus(kTaskErrNoMemory);
    return FALSE;
  }
  {
    CScopedLock lifetime(&m_csLifetime);
    m_pIdxFile = idx;
  }
  const int r = idx->Init(m_szSavePath, &info->lastModified, info->size, m_bMd5Mode);
  _Notify(LOG_DEBUG, 0, L"Init IdxFile(%s, %I64u) return %d", m_szSavePath,
          static_cast<unsigned long long>(info->size), r);
  m_keptLastModified = info->lastModified;
  switch (r) {
    case kIdxResumed:
    case kIdxComplete:  // the threads find nothing to fetch and the pass completes
      break;
    case kIdxCreated:
      _QueueCallback(kCallbackProgress, 0);
      break;
    default:
      if (r != kIdxSizeFailed && r != kIdxCreateFailed && r != kIdxMd5Missing && r != kIdxMd5Bad &&
          r != kIdxFailed)
        LogW(LOG_ERROR, L"init idxFile failed, ret=%d, file=%s", r, m_szSavePath);
      if (!m_bStop.load()) _SetErrorStatus(IdxInitError(r));
      return FALSE;
  }
  _SetDownloaded(idx->GetDownloadedSize(), idx->GetFileSize());
  return TRUE;
}

void CHttpDownTask::_MainThread_Work_Monitor(DWORD n, BOOL* retry) {
  if (m_bStop.load()) return;
  const DWORD begin = GetTickCount();
  DWORD lastSecond = 0;
  for (;;) {
    if (_IsAllDownloadThreadsFinished()) return;
    if (_IsDownloadFailed()) {
      _Notify(LOG_ERROR, 0, L"Download failed, Stopping Download threads(count:%d)",
              static_cast<int>(n));
      m_bAbort = TRUE;
      *retry = TRUE;
      return;
    }
    Sleep(100);
    const DWORD seconds = (GetTickCount() - begin) / 1000;
    if (seconds > lastSecond) {
      _Notify(0, 0, L"Monitor all download threads(count:%d), %d seconds ...", static_cast<int>(n),
              static_cast<int>(seconds));
      lastSecond = seconds;
    }
    if (m_pIdxFile->HasIoError()) {
      _Notify(LOG_ERROR, 0, L"Disk Error");
      m_bAbort = TRUE;
      return;
    }
    if (m_bStop.load()) return;
    // Threads that quit on the abort flag set neither flag: their end is what counts.
    if (_AllDownloadThreadsEnded()) return;
  }
}

void CHttpDownTask::_MainThread_Work_JoinThreads() {
  const DWORD n = static_cast<DWORD>(m_vecThreadHandles.size());
  // A Stop or Suspend whose abort flag fell between the pass's clearing of it and its test
  // of the stop flag would leave the threads retrying a dead pool while this waits for them.
  if (m_bStop.load()) m_bAbort = TRUE;
  if (m_bStop.load() || m_bAbort.load()) {
    CScopedLock lifetime(&m_csLifetime);
    if (m_pHttpDownMan != NULL) m_pHttpDownMan->DisconnectAll();
  }
  _Notify(LOG_DEBUG, 0, L"wait all download threads(count:%d) quit ...", static_cast<int>(n));
  if (n != 0) {
    DWORD r = Waits().waitMultiple(n, m_vecThreadHandles.data(), TRUE, INFINITE);
    if (r != WAIT_OBJECT_0) {
      _Notify(LOG_ERROR, 0, L"WaitForMultipleObjects(count:%d) failed, ret=%d", static_cast<int>(n),
              static_cast<int>(r));
      // Nothing the threads use may go before each of them has ended.
      for (HANDLE h : m_vecThreadHandles) WaitRetryingFailures(h, NULL);
    } else {
      _Notify(LOG_DEBUG, 0, L"WaitForMultipleObjects(count:%d) success", static_cast<int>(n));
    }
  }
  for (size_t i = m_vecThreadHandles.size(); i > 0; --i) CloseHandle(m_vecThreadHandles[i - 1]);
  m_vecThreadHandles.clear();
  m_lThreadCount = 0;
}

void CHttpDownTask::_MainThread_Work_CleanUp(BOOL keepIndex) {
  if (!keepIndex) {
    CScopedLock lifetime(&m_csLifetime);
    delete m_pIdxFile;
    m_pIdxFile = NULL;
  }
  CHTTPDownloaderManager* pool;
  {
    CScopedLock lifetime(&m_csLifetime);
    pool = m_pHttpDownMan;
  }
  if (pool == NULL) return;
  CHttpDownTaskManage* manager = g_pActiveTaskManage;
  if (manager != NULL) manager->Statistics().RemoveManager(pool);
  CScopedLock lifetime(&m_csLifetime);
  pool->ReleaseAll();
  delete pool;
  m_pHttpDownMan = NULL;
}

BOOL CHttpDownTask::_IsAllDownloadThreadsFinished() {
  for (const std::unique_ptr<ThreadRec>& rec : m_vecThreadRecs) {
    if (!rec->finished.load()) return FALSE;
  }
  return TRUE;
}

BOOL CHttpDownTask::_IsDownloadFailed() {
  BOOL sawUnfinished = FALSE;
  for (const std::unique_ptr<ThreadRec>& rec : m_vecThreadRecs) {
    if (rec->finished.load()) continue;
    if (!rec->failed.load()) return FALSE;
    sawUnfinished = TRUE;
  }
  return sawUnfinished;
}

BOOL CHttpDownTask::_AllDownloadThreadsEnded() {
  if (m_vecThreadHandles.empty()) return TRUE;
  return WaitForMultipleObjects(static_cast<DWORD>(m_vecThreadHandles.size()),
                                m_vecThreadHandles.data(), TRUE, 0) == WAIT_OBJECT_0;
}
