// One download thread of a pass: GetSection -> DownloadBlock -> WriteSection, until the
// index has nothing left to give or the abort flag is set; and how the pass starts them.
#include <process.h>

#include "httpdown/log/CScopedLock.h"
#include "httpdown/log/Log.h"
#include "httpdown/task/CHttpDownTask.h"

BOOL CHttpDownTask::_MainThread_Work_StartDownloadThreads() {
  const uint64_t remaining = m_pIdxFile->GetFileSize() - m_pIdxFile->GetDownloadedSize();
  DWORD n = static_cast<DWORD>(static_cast<double>(remaining) * (1.0 / 1048576.0));
  if (n == 0) n = 1;
  if (n > m_dwThreadCount) n = m_dwThreadCount;
  if (n > kMaxThreads) n = kMaxThreads;  // the pass waits for all of them in one call

  m_bAbort = FALSE;
  // A Stop that came since the last test must not be erased with the abort flag.
  if (m_bStop.load()) {
    m_bAbort = TRUE;
    return FALSE;
  }
  m_vecThreadHandles.clear();
  try {
    m_vecThreadHandles.reserve(n);
    m_vecThreadRecs.resize(n);
    for (std::unique_ptr<ThreadRec>& rec : m_vecThreadRecs) {
      if (rec == nullptr) rec.reset(new ThreadRec());
    }
  } catch (...) {
    LogW(LOG_ERROR,
         L"[CHttpDownTask] [_MainThread_Work_StartDownloadThreads] no memory for %u "
         L"thread records, errnum=%u",
         static_cast<unsigned>(n), static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    m_vecThreadRecs.clear();
    if (!m_bStop.load()) _SetErrorStatus(kTaskErrNoMemory);
    return FALSE;
  }
  for (DWORD i = 1; i <= n; ++i) {
    _Notify(LOG_DEBUG, 0, L"Start download thread(index:%d) ...", static_cast<int>(i));
    std::unique_ptr<ThreadRec>& rec = m_vecThreadRecs[i - 1];
    rec->task = this;
    rec->index = static_cast<int>(i);
    rec->failed = FALSE;
    rec->finished = FALSE;
    rec->text[0] = 0;
    uintptr_t h = _beginthreadex(NULL, 0, &CHttpDownTask::_DownloadThreadProc, rec.get(), 0, NULL);
    if (h == 0) {
      _Notify(LOG_WARN, 0, L"Create Download Thread (index:%d) Failed!", static_cast<int>(i));
      rec->finished = TRUE;  // takes no part in the monitor's checks
      continue;
    }
    m_vecThreadHandles.push_back(reinterpret_cast<HANDLE>(h));
  }
  m_lThreadCount = static_cast<LONG>(m_vecThreadHandles.size());
  if (m_vecThreadHandles.empty()) {
    if (!m_bStop.load()) _SetErrorStatus(kTaskErrCreateThread);
    return FALSE;
  }
  return TRUE;
}

unsigned __stdcall CHttpDownTask::_DownloadThreadProc(void* record) {
  ThreadRec* rec = static_cast<ThreadRec*>(record);
  CHttpDownTask* task = rec->task;
  BOOL r = task->_DownloadThread_Work(rec);
  if (task->m_bStop.load())
    task->_Notify(LOG_DEBUG, rec->index, L"Stopped by user");
  else
    task->_Notify(LOG_DEBUG, rec->index, L"Download thread end, return %s", r ? L"TRUE" : L"FALSE");
  return 0;
}

BOOL CHttpDownTask::_DownloadThread_Work(ThreadRec* rec) {
  const int i = rec->index;
  _Notify(LOG_DEBUG, i, L"Download thread (%d) Started!", i);
  CHTTPBlockDownload* downloader = NULL;
  if (!m_pHttpDownMan->GetHttpBlockDownloader(&downloader, this)) {
    _Notify(LOG_ERROR, i, L"m_pHttpDownMan->GetHttpBlockDownloader failed!");
    return FALSE;  // the monitor sees the thread end; the pass runs again
  }
  downloader->SetUrl(m_pszUrl);
  // Ranges of a file replaced on the server at another size must not be mixed into this one.
  downloader->SetFileSize(m_pIdxFile->GetFileSize());
  if (m_bAbort.load() || m_bStop.load()) return TRUE;
  for (;;) {
    Section s = {0, 0};
    BYTE* buffer = NULL;
    const int got = m_pIdxFile->GetSection(&s, &buffer);
    _Notify(LOG_DEBUG, i, L"GetSection ret=%d, start=%I64u, end=%I64u", got, s.start, s.end);
    if (got != kIdxOk) {
      rec->finished = TRUE;
      _Notify(LOG_DEBUG, i, L"Download data completed");
      return TRUE;
    }
    const DWORD length = static_cast<DWORD>(s.end - s.start);
    for (int tries = 0;;) {
      if (m_bAbort.load()) return _DownloadThread_AbortExit(rec, buffer, s);
      _Notify(LOG_DEBUG, i, L"Begin DownloadBlock(offset:%I64d, datalen:%d)", s.start, length);
      DWORD moreData = 0;
      const int res = downloader->DownloadBlock(s.start, length, buffer, &moreData);
      if (res == kBlockOk) {
        rec->failed = FALSE;
        if (moreData != 0) InterlockedIncrement(&m_lMoreDataCount);
        _Notify(LOG_DEBUG, i,
                L"End DownloadBlock (offset:%I64d, datalen:%d), ret=success, "
                L"moredata=%d",
                s.start, length, static_cast<int>(moreData));
        break;
      }
      rec->failed = TRUE;
      ++tries;
      _Notify(LOG_WARN, i, L"DownloadBlock (offset:%I64d, datalen:%d) failed, ret=%d, RetryTime=%d",
              s.start, length, res, tries);
      for (int k = 0; k < 50; ++k) {
        Sleep(100);
        if (m_bAbort.load()) return _DownloadThread_AbortExit(rec, buffer, s);
      }
    }
    if (m_bAbort.load()) return _DownloadThread_AbortExit(rec, buffer, s);

    const DWORD before = GetTickCount();
    const int w = m_pIdxFile->WriteSection(buffer, s);
    const DWORD took = GetTickCount() - before;
    if (took > 1000)
      _Notify(LOG_WARN, i,
              L"m_pIdxFile->WriteSection(file=%s, start=%I64u, end=%I64u, "
              L"datalen=%d) cost time: %d ms",
              m_szSavePath, s.start, s.end, length, static_cast<int>(took));
    if (w != kIdxOk) {
      m_pIdxFile->ReturnSection(buffer, s);  // changes nothing unless it is still in flight
      if (w == kIdxMd5Bad) {
        InterlockedIncrement(&m_lMd5WrongCount);
        _Notify(LOG_WARN, i, L"DownloadBlock (offset:%I64d, datalen:%d) failed, MD5WRONG", s.start,
                length);
      } else {
        _Notify(LOG_ERROR, i, L"WriteSection(file=%s, start=%I64u, end=%I64u, datalen=%d) failed",
                m_szSavePath, s.start, s.end, length);
        // The whole pass ends: the other threads must not go on downloading for nothing.
        m_bPassFailed = TRUE;
        m_bAbort = TRUE;
        if (!m_bStop.load()) _SetErrorStatus(kTaskErrDiskFull);
        return FALSE;
      }
    } else {
      CScopedLock counter(&m_csCounter);
      m_ullDownloadedSize += length;
      if (m_ullDownloadedSize > m_ullFileSize) m_ullDownloadedSize = m_ullFileSize;
      _QueueCallback(kCallbackProgress, GetProgress());
    }
    if (m_bAbort.load()) return TRUE;
  }
}

BOOL CHttpDownTask::_DownloadThread_AbortExit(ThreadRec* rec, BYTE* buffer, Section s) {
  _Notify(LOG_WARN, rec->index,
          L"DownloadBlock (offset:%I64d, datalen:%d) failed, %s, "
          L"call ReturnSection",
          s.start, static_cast<int>(s.end - s.start),
          m_bStop.load() ? L"user stopped" : L"Stop by main thread");
  m_pIdxFile->ReturnSection(buffer, s);
  return FALSE;
}
