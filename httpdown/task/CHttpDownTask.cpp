#include "httpdown/task/CHttpDownTask.h"

#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

#include "httpdown/log/CScopedLock.h"
#include "httpdown/log/Log.h"
#include "httpdown/task/CHttpDownTaskManage.h"

namespace {

const wchar_t* const kErrorTexts[] = {
    L"Success",
    L"Invalid URL",
    L"Connect failed",
    L"Need Auth Cert",
    L"Login failure",
    L"File not found",
    L"file modified",
    L"Server forbidden",
    L"Timeout",
    L"Insufficient disk space",
    L"File access denied",
    L"Disk Error",
    L"MD5 File not found",
    L"MD5 File Error",
    L"Insufficient memory",
    L"Create thread failed",
    L"",
    L"",
    L"",
    L"",
    L"Name not resolved",
};

const DWORD kDefaultTimeout = 30000;
const DWORD kDefaultThreads = 5;

}  // namespace

CHttpDownTask::CHttpDownTask()
    : m_pszUrl(NULL),
      m_szSavePath(),
      m_pszTaskName(NULL),
      m_szMd5Path(),
      m_bMd5Mode(FALSE),
      m_dwConnectTimeout(kDefaultTimeout),
      m_dwSendTimeout(kDefaultTimeout),
      m_dwReceiveTimeout(kDefaultTimeout),
      m_dwRetryTimes(10),
      RetryDelayTime(5000),
      m_vecOptions(kOptionSlots, HttpOptionEntry{0, NULL}),
      m_dwThreadCount(kDefaultThreads),
      m_dwLimitSpeed(0xFFFFFFFF),
      m_hNotifyWnd(NULL),
      m_uNotifyMsg(WM_USER + 0x61),
      m_dwUserValue(0),
      m_nErrorCode(0),
      m_nStatus(kTaskIdle),
      m_ullDownloadedSize(0),
      m_ullFileSize(0),
      m_bStop(FALSE),
      m_bAbort(FALSE),
      m_bResume(FALSE),
      m_bPassFailed(FALSE),
      m_lDisconnects(0),
      m_hMainThread(NULL),
      m_bInMainWait(FALSE),
      m_bStopInWait(FALSE),
      m_lThreadCount(0),
      m_pIdxFile(NULL),
      m_pHttpDownMan(NULL),
      m_keptLastModified(),
      m_szErrInfo(),
      m_nLastFileInfoResult(0),
      m_dwLastError(0),
      m_dwLastHttpStatus(0),
      m_lMoreDataCount(0),
      m_lMd5WrongCount(0),
      m_szMainNote(),
      m_pWinHttp(NULL),
      m_pFileOps(NULL) {}

CHttpDownTask::~CHttpDownTask() {
  _Destory();
}

void CHttpDownTask::SetLimitSpeed(DWORD bytesPerSecond) {
  m_dwLimitSpeed = bytesPerSecond;
}

DWORD CHttpDownTask::GetLimitSpeed() {
  return m_dwLimitSpeed;
}

void CHttpDownTask::SetTimeout(DWORD connect, DWORD send, DWORD receive) {
  CScopedLock lock(&m_csShared);
  if (connect != 0xFFFFFFFF) m_dwConnectTimeout = connect;
  if (send != 0xFFFFFFFF) m_dwSendTimeout = send;
  if (receive != 0xFFFFFFFF) m_dwReceiveTimeout = receive;
}

DWORD CHttpDownTask::GetTimeout(DWORD* send, DWORD* receive) {
  CScopedLock lock(&m_csShared);
  if (send != NULL) *send = m_dwSendTimeout;
  if (receive != NULL) *receive = m_dwReceiveTimeout;
  return m_dwConnectTimeout;
}

void CHttpDownTask::SetRetry(DWORD times, DWORD delayMs) {
  CScopedLock lock(&m_csShared);
  if (times != 0xFFFFFFFF) m_dwRetryTimes = times;
  if (delayMs != 0xFFFFFFFF) RetryDelayTime = delayMs;
}

DWORD CHttpDownTask::GetRetry(DWORD* delayMs) {
  CScopedLock lock(&m_csShared);
  if (delayMs != NULL) *delayMs = RetryDelayTime;
  return m_dwRetryTimes;
}

void CHttpDownTask::SetThreadCount(DWORD count) {
  m_dwThreadCount = (count >= 1 && count <= 100) ? count : kDefaultThreads;
}

DWORD CHttpDownTask::GetThreadCount(BOOL current) {
  if (!current) return m_dwThreadCount;
  return static_cast<DWORD>(m_lThreadCount.load()) + 1;
}

const wchar_t* CHttpDownTask::GetTaskName() {
  return m_pszTaskName != NULL ? m_pszTaskName : L"ERROR_TASK";
}

TaskStatus CHttpDownTask::GetStatus() {
  return static_cast<TaskStatus>(m_nStatus.load());
}

int CHttpDownTask::GetProgress() {
  CScopedLock lock(&m_csCounter);
  if (m_ullFileSize == 0) return -1;
  if (m_nStatus.load() == kTaskCompleted) return 10000;
  if (m_ullDownloadedSize >= m_ullFileSize) return 9999;
  double p =
      static_cast<double>(m_ullDownloadedSize) / static_cast<double>(m_ullFileSize) * 10000.0;
  int v = static_cast<int>(p);
  return v >= 10000 ? 9999 : v;
}

int CHttpDownTask::GetRemainTime() {
  uint64_t size, done;
  {
    CScopedLock lock(&m_csCounter);
    size = m_ullFileSize;
    done = m_ullDownloadedSize;
  }
  if (size == 0) return -1;
  if (m_nStatus.load() != kTaskDownloading) return -1;
  int speed = GetSpeed();
  if (speed == -1 || speed == 0) return -1;
  if (done >= size) return 0;
  return static_cast<int>((size - done) / static_cast<uint64_t>(static_cast<unsigned>(speed)));
}

int CHttpDownTask::GetSpeed() {
  CScopedLock lock(&m_csLifetime);
  if (m_pHttpDownMan == NULL) return -1;
  if (m_nStatus.load() != kTaskDownloading) return -1;
  return static_cast<int>(m_pHttpDownMan->GetSpeed());
}

uint64_t CHttpDownTask::GetDownloadedSize() {
  CScopedLock lock(&m_csCounter);
  return m_ullDownloadedSize < m_ullFileSize ? m_ullDownloadedSize : m_ullFileSize;
}

uint64_t CHttpDownTask::GetFileSize() {
  CScopedLock lock(&m_csCounter);
  return m_ullFileSize;
}

BOOL CHttpDownTask::GetMd5Mode() {
  return m_bMd5Mode;
}

BOOL CHttpDownTask::IsDownloading() {
  return m_nStatus.load() == kTaskDownloading;
}

BOOL CHttpDownTask::IsSuspended() {
  return m_nStatus.load() == kTaskSuspended;
}

BOOL CHttpDownTask::IsStopped() {
  int s = m_nStatus.load();
  return s == kTaskStopping || s == kTaskStopped;
}

BOOL CHttpDownTask::IsCompleted() {
  return m_nStatus.load() == kTaskCompleted;
}

BOOL CHttpDownTask::CanStart() {
  int s = m_nStatus.load();
  return s == kTaskIdle || s == kTaskStopped || s == kTaskError;
}

BOOL CHttpDownTask::CanStop() {
  int s = m_nStatus.load();
  return s == kTaskStarting || s == kTaskDownloading || s == kTaskSuspended;
}

BOOL CHttpDownTask::CanResume() {
  return IsSuspended();
}

BOOL CHttpDownTask::CanSuspend() {
  return IsDownloading();
}

BOOL CHttpDownTask::IsFinished() {
  int s = m_nStatus.load();
  return s == kTaskStopped || s == kTaskCompleted || s == kTaskError;
}

TaskErrorCode CHttpDownTask::GetErrorCode() {
  return static_cast<TaskErrorCode>(m_nErrorCode.load());
}

const wchar_t* CHttpDownTask::GetUrl() {
  return m_pszUrl;
}

const wchar_t* CHttpDownTask::GetSavePath() {
  return m_szSavePath;
}

const wchar_t* CHttpDownTask::GetSourceUrl() {
  return GetUrl();
}

std::vector<void*>* CHttpDownTask::GetPtrList() {
  return &m_vecPtrList;
}

const wchar_t* CHttpDownTask::GetTargetPath() {
  return GetSavePath();
}

void CHttpDownTask::SetUserValue(DWORD value) {
  m_dwUserValue = value;
}

DWORD CHttpDownTask::GetUserValue() {
  return m_dwUserValue;
}

void CHttpDownTask::SetNotifyWindow(HWND window, UINT message) {
  CScopedLock lock(&m_csShared);
  m_hNotifyWnd = window;
  m_uNotifyMsg = message;
}

const wchar_t* CHttpDownTask::GetErrorText(int code) {
  if (code == 99) {
    CScopedLock lock(&m_csShared);
    // Cut to the buffer: a long server address must not push the numbers past its end.
    _snwprintf(m_szErrInfo, 63, L"%s,%d,%d,%d,%d,%d,%d", m_strServerAddr.c_str(),
               m_nErrorCode.load(), m_nLastFileInfoResult.load(),
               static_cast<int>(m_dwLastError.load()), static_cast<int>(m_dwLastHttpStatus.load()),
               static_cast<int>(m_lMoreDataCount),
               m_bMd5Mode ? static_cast<int>(m_lMd5WrongCount) : -1);
    m_szErrInfo[63] = 0;
    LogW(LOG_ERROR, L"ERRORINFO:%s", m_szErrInfo);
    return m_szErrInfo;
  }
  if (code == 100) code = m_nErrorCode.load();
  if (code < 0 || code > 20) return L"";
  return kErrorTexts[code];
}

int CHttpDownTask::Reserved42(DWORD) {
  return 0;
}

int CHttpDownTask::Reserved43(DWORD, DWORD) {
  return 0;
}

int CHttpDownTask::Reserved44(DWORD, DWORD, DWORD) {
  return 0;
}

void CHttpDownTask::_SetDownloaded(uint64_t downloaded, uint64_t fileSize) {
  CScopedLock lock(&m_csCounter);
  m_ullFileSize = fileSize;
  m_ullDownloadedSize = downloaded < fileSize ? downloaded : fileSize;
}

std::wstring CHttpDownTask::_MaskUrl(const wchar_t* url) {
  if (url == NULL) return std::wstring();
  std::wstring s;
  try {
    s = url;
    size_t from = s.find(L"://");
    from = from == std::wstring::npos ? 0 : from + 3;
    size_t end = s.find_first_of(L"/?#", from);
    if (end == std::wstring::npos) end = s.size();
    size_t at = s.rfind(L'@', end == 0 ? 0 : end - 1);
    if (at != std::wstring::npos && at >= from && at < end) s.replace(from, at - from, L"***");
  } catch (...) {
    s.clear();
  }
  return s;
}

void CHttpDownTask::_Notify(int level, int threadIndex, const wchar_t* format, ...) {
  wchar_t* text = m_szMainNote;
  if (threadIndex >= 1 && static_cast<size_t>(threadIndex) <= m_vecThreadRecs.size() &&
      m_vecThreadRecs[threadIndex - 1] != nullptr)
    text = m_vecThreadRecs[threadIndex - 1]->text;
  va_list args;
  va_start(args, format);
  _vsnwprintf(text, 4095, format, args);
  va_end(args);
  text[4095] = 0;

  HWND wnd;
  UINT msg;
  {
    CScopedLock lock(&m_csShared);
    wnd = m_hNotifyWnd;
    msg = m_uNotifyMsg;
  }
  if (wnd != NULL) {
    // Each note is the window's own copy (LocalAlloc; the window frees it with LocalFree):
    // the task's buffer is rewritten by the next note while the message waits.
    size_t chars = wcslen(text) + 1;
    wchar_t* copy = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, chars * sizeof(wchar_t)));
    if (copy != NULL) {
      wmemcpy(copy, text, chars);
      if (!PostMessageW(wnd, msg, static_cast<WPARAM>(threadIndex), reinterpret_cast<LPARAM>(copy)))
        LocalFree(copy);
    }
  }
  if (level != 0) LogW(level, L"[%s](%d) %s", GetTaskName(), threadIndex, text);
}
