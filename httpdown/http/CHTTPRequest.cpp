/*
 * Fetches one byte range of a file, or the file's size and date, through WinHTTP handles that
 * another thread may cancel. Init opens the session, Connect adds the connection, and Get and
 * GetDownloadFileInfo open a fresh request on it for each try. A GET answer must pass checks on
 * status, content coding, range and file size before ReadBody copies its bytes into the caller's
 * buffer. Network calls borrow their handle through CallGuard, so an Uninit from elsewhere only
 * marks the object cancelled and leaves the closing to the thread inside the call.
 */
#include "httpdown/http/CHTTPRequest.h"

#include <wchar.h>

#include <new>
#include <vector>

#include "httpdown/http/CHTTPResponseHeader.h"
#include "httpdown/http/CWinHttp.h"
#include "httpdown/log/CScopedLock.h"
#include "httpdown/log/Log.h"
#include "httpdown/log/KeepLastError.h"

const wchar_t* const g_pszUserAgent = L"CHTTPREQUEST";
const wchar_t* const g_pszGetVerb = L"GET";
// Without it a server or proxy may send any content coding, and the bytes and length of a
// coded body are not the file's.
#define HD_ACCEPT_IDENTITY L"Accept-Encoding: identity\r\n"
// Filled with the first and the last byte, both inclusive: start 1048576 and length 524288 give
// bytes=1048576-1572863.
const wchar_t* const g_pszRangeHeaders =
    L"Pragma: no-cache\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
    L"Range:bytes=%I64d-%I64d\r\n" HD_ACCEPT_IDENTITY;
const wchar_t* const g_pszHeadHeaders = HD_ACCEPT_IDENTITY;
#undef HD_ACCEPT_IDENTITY

namespace {

const size_t kExtraHeaderChars = 32;
// These three steer ReadBody's unthrottled loop: a full read in under 50 ms counts as quick and
// lets the next request grow, from 16 KiB by doubling up to 512 KiB.
const DWORD kQuickReadMs = 50;
const DWORD kMinHint = 16 * 1024;
const DWORD kMaxHint = 512 * 1024;
// 32 slots less the terminator and the 17 characters of the header name leave 14 for the value.
const size_t kMaxEncodingChars = kExtraHeaderChars - 1 - 17;  // after "Content-Encoding:"

// WinHTTP takes the length of these options in characters, while callers of SetOption pass bytes;
// the answer here decides whether the length is converted.
bool IsStringOption(DWORD option) {
  return option == WINHTTP_OPTION_USER_AGENT || option == WINHTTP_OPTION_USERNAME ||
         option == WINHTTP_OPTION_PASSWORD || option == WINHTTP_OPTION_PROXY_USERNAME ||
         option == WINHTTP_OPTION_PROXY_PASSWORD;
}

// A header value must not carry line breaks or other controls into the request; the
// platform may turn a wide C1 control (NEL among them) into its single byte on the wire.
bool IsCleanHeaderValue(const wchar_t* text, size_t chars) {
  // A tab counts as a control too. With chars 0 the text is not touched, so a null pointer is fine
  // then.
  for (size_t i = 0; i < chars; ++i) {
    if (text[i] < 0x20 || (text[i] >= 0x7F && text[i] <= 0x9F)) return false;
  }
  return true;
}

void LogTooLong(const wchar_t* object, ULONGLONG start, ULONGLONG nContentLength,
                ULONGLONG dwNumberOfBytesRead, DWORD dwSize, DWORD dwMoreDataLen) {
  LogW(LOG_WARN,
       L"[CHTTPRequest] [IntenalGet](%s, %I64u, %I64u) WinHttpQueryDataAvailable too long, "
       L"dwNumberOfBytesRead=%I64u,dwSize=%d,nContentLength=%I64u,dwMoreDataLen=%d",
       object, start, nContentLength, dwNumberOfBytesRead, static_cast<int>(dwSize), nContentLength,
       static_cast<int>(dwMoreDataLen));
}

}  // namespace

// Lends one handle to the WinHTTP call made in its scope. Converts to NULL (with the last
// error set) when the handle is gone or the object was cancelled.
class CHTTPRequest::CallGuard {
 public:
  // m_bInCall is a flag, not a count, so guards must not nest: the end of the inner one would
  // clear it while the outer call still uses its handle, and Uninit could then close that handle.
  CallGuard(CHTTPRequest& owner, HandleKind kind) : m_owner(owner), m_h(owner.BeginCall(kind)) {}
  ~CallGuard() {
    if (m_h != NULL) m_owner.EndCall();
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  HINTERNET Get() const { return m_h; }

 private:
  CHTTPRequest& m_owner;
  HINTERNET m_h;
};

// Starts without a session, so until Init succeeds Has answers FALSE and BeginCall returns NULL.
CHTTPRequest::CHTTPRequest(IWinHttp* api)
    : m_dwStatusCode(0),
      m_dwLastError(0),
      m_api(api != NULL ? api : &CWinHttp::Instance()),
      m_hSession(m_api),
      m_hConnect(m_api),
      m_hRequest(m_api),
      m_pszServerName(NULL),
      m_wPort(0),
      m_bSecure(FALSE),
      m_pSpeedTester(NULL),
      m_pfnConfigHook(NULL),
      m_pHookContext(NULL),
      m_hThrottleMutex(NULL),
      m_bCancelled(FALSE),
      m_bInCall(FALSE),
      m_bClosePending(FALSE) {
  CScopedLock lock(&m_lock);
  wmemset(m_szExtraHeader, 0, kExtraHeaderChars);
}

// Closes the handles even if m_bInCall is set, so no call may be under way. The tester is borrowed
// and only forgotten; the mutex and the server name are owned and freed.
CHTTPRequest::~CHTTPRequest() {
  {
    CScopedLock lock(&m_lock);
    CloseAllLocked();
  }
  if (m_hThrottleMutex != NULL) CloseHandle(m_hThrottleMutex);
  m_hThrottleMutex = NULL;
  m_pSpeedTester = NULL;
  FreeServerName();
  m_wPort = 0;
}

// The cancel check, the handle lookup and the setting of m_bInCall share one lock. Uninit
// therefore either comes first, and this returns NULL, or comes later and sees a call in progress.
// Both failures set the last error, so callers can log them like a failed WinHTTP call.
HINTERNET CHTTPRequest::BeginCall(HandleKind kind) {
  CScopedLock lock(&m_lock);
  if (m_bCancelled) {
    SetLastError(ERROR_WINHTTP_OPERATION_CANCELLED);
    return NULL;
  }
  HINTERNET h = kind == kSession ? m_hSession.Get()
                                 : (kind == kConnect ? m_hConnect.Get() : m_hRequest.Get());
  if (h == NULL) {
    SetLastError(ERROR_INVALID_HANDLE);
    return NULL;
  }
  m_bInCall = TRUE;
  return h;
}

void CHTTPRequest::EndCall() {
  // Declared before the lock and so destroyed after it: the error of the WinHTTP call just made
  // survives the closing and unlocking here, and callers can read GetLastError after the guard's
  // scope.
  KeepLastError keep;
  CScopedLock lock(&m_lock);
  m_bInCall = FALSE;
  // Uninit came during the call and left the closing to this thread.
  if (m_bClosePending) {
    m_bClosePending = FALSE;
    CloseAllLocked();
  }
}

// The answer is a snapshot, since a cancel can follow at once. Code that goes on to use the handle
// still needs a CallGuard and its NULL check.
BOOL CHTTPRequest::Has(HandleKind kind) {
  CScopedLock lock(&m_lock);
  if (m_bCancelled) return FALSE;
  if (kind == kSession) return m_hSession.IsValid();
  if (kind == kConnect) return m_hConnect.IsValid();
  return m_hRequest.IsValid();
}

// Takes ownership of h in both outcomes. If Uninit ran while the handle was being opened, h is
// closed here instead of being left in a cancelled object, and the caller treats it as a failed
// open.
BOOL CHTTPRequest::Store(HandleKind kind, HINTERNET h) {
  CScopedLock lock(&m_lock);
  if (m_bCancelled || m_bClosePending) {
    m_api->CloseHandle(h);
    SetLastError(ERROR_WINHTTP_OPERATION_CANCELLED);
    return FALSE;
  }
  if (kind == kSession) m_hSession.Reset(h);
  if (kind == kConnect) m_hConnect.Reset(h);
  if (kind == kRequest) m_hRequest.Reset(h);
  return TRUE;
}

void CHTTPRequest::CloseRequest() {
  CScopedLock lock(&m_lock);
  if (!m_bInCall) m_hRequest.Reset();
}

// Children go before their parents: request, connection, session. The caller holds m_lock.
void CHTTPRequest::CloseAllLocked() {
  m_hRequest.Reset();
  m_hConnect.Reset();
  m_hSession.Reset();
}

// Begins with Uninit, which also clears the hook and its context, so a NULL hook leaves none from
// an earlier Init. m_bCancelled stays set until the session is stored, so after a failed Init Has
// answers FALSE for every handle. The tester is borrowed and must outlive the transfers.
BOOL CHTTPRequest::Init(RequestConfigHook hook, CSpeedTester* tester, void* context) {
  Uninit();
  m_strServerAddress.clear();
  m_dwStatusCode = 0;
  {
    CScopedLock lock(&m_lock);
    if (hook != NULL) m_pfnConfigHook = hook;
    if (context != NULL) m_pHookContext = context;
  }
  if (tester == NULL) {
    LogW(LOG_ERROR, L"[CHTTPRequest] [Init] Invalid param");
    return FALSE;
  }
  if (m_hThrottleMutex == NULL) {
    m_hThrottleMutex = CreateMutexW(NULL, FALSE, NULL);
    if (m_hThrottleMutex == NULL) return FALSE;
  }
  HINTERNET session = m_api->Open(g_pszUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == NULL) {
    LogW(LOG_ERROR, L"[CHTTPRequest] [Init] WinHttpOpen fail");
    return FALSE;
  }
  CHTTPRequest* self = this;
  // The option takes the address of a pointer-sized value, and WinHTTP hands that value to
  // StatusCallback. The object must therefore stay at this address while the session is open.
  m_api->SetOption(session, WINHTTP_OPTION_CONTEXT_VALUE, &self, sizeof(self));
  m_api->SetStatusCallback(session, &CHTTPRequest::StatusCallback,
                           WINHTTP_CALLBACK_STATUS_NAME_RESOLVED);
  {
    // Only now does the object accept calls again: this takes back the flags that Uninit set
    // above.
    CScopedLock lock(&m_lock);
    m_hSession.Reset(session);
    m_bCancelled = FALSE;
    m_bClosePending = FALSE;
  }
  m_pSpeedTester = tester;
  return TRUE;
}

// Does not wait for a running call. New calls are refused at once, and the handles are closed
// either here or by EndCall when the running call returns. The hook is dropped as well, so the
// next Init has to supply it again.
void CHTTPRequest::Uninit() {
  CScopedLock lock(&m_lock);
  m_bCancelled = TRUE;
  if (m_bInCall) {
    m_bClosePending = TRUE;
  } else {
    CloseAllLocked();
  }
  m_pfnConfigHook = NULL;
  m_pHookContext = NULL;
}

// Stores host, port and scheme for the overload without arguments, which the retries use. Returns
// 0 or -1; when the open fails, host and port are forgotten and Connect() refuses too.
// WinHttpConnect itself contacts no server, so an unreachable host shows up only when a request is
// sent.
int CHTTPRequest::Connect(const wchar_t* server, INTERNET_PORT port, BOOL secure) {
  if (server == NULL) {
    LogW(LOG_ERROR, L"[CHTTPRequest] [Connect] invalid param");
    return -1;
  }
  CloseConnection();
  if (!Has(kSession)) return -1;
  FreeServerName();
  size_t len = wcslen(server);
  wchar_t* copy = new (std::nothrow) wchar_t[len + 1];
  if (copy == NULL) return -1;
  wmemcpy(copy, server, len + 1);
  {
    CScopedLock lock(&m_lock);
    m_pszServerName = copy;
  }
  // Port 0 stands for the scheme's default: 443 when secure, otherwise 80.
  if (port == 0) port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  // There is no request handle yet, so the hook's options can reach only the session here;
  // OpenAndSendGet runs the hook again once a request exists.
  InvokeConfigHook();
  HINTERNET h = NULL;
  {
    CallGuard g(*this, kSession);
    if (g.Get() != NULL) h = m_api->Connect(g.Get(), m_pszServerName, port);
    if (h != NULL && !Store(kConnect, h)) h = NULL;
  }
  if (h == NULL) {
    LogW(LOG_ERROR, L"[CHTTPRequest] [Connect] WinHttpConnect fail ");
    FreeServerName();
    m_wPort = 0;
    return -1;
  }
  m_wPort = port;
  m_bSecure = secure;
  return 0;
}

// Unlike the other overload, a failure here keeps the stored host and port, so the connection can
// be tried again.
int CHTTPRequest::Connect() {
  if (m_pszServerName == NULL || m_wPort == 0) {
    LogW(LOG_ERROR, L"[CHTTPRequest] [Connect] pls provide the connect param");
    return -1;
  }
  CloseConnection();
  if (!Has(kSession)) {
    LogW(LOG_ERROR, L"[CHTTPRequest] [Connect] has not init");
    return -1;
  }
  InvokeConfigHook();
  HINTERNET h = NULL;
  {
    CallGuard g(*this, kSession);
    if (g.Get() != NULL) h = m_api->Connect(g.Get(), m_pszServerName, m_wPort);
    if (h != NULL && !Store(kConnect, h)) h = NULL;
  }
  return h != NULL ? 0 : -1;
}

// The session survives, so a reconnect needs no new Init.
void CHTTPRequest::CloseConnection() {
  CScopedLock lock(&m_lock);
  if (m_bInCall) return;  // only the owner closes, and it is not inside a call here
  m_hRequest.Reset();
  m_hConnect.Reset();
}

// The caller holds m_lock, which keeps Uninit from closing the handle during the call, so no
// CallGuard is used. A handle that is not open, or a cancelled object, counts as success, because
// the hook also runs at times when only the session exists.
BOOL CHTTPRequest::SetOptionOn(HandleKind kind, DWORD option, void* buffer, DWORD length) {
  CInternetHandle& h = kind == kRequest ? m_hRequest : m_hSession;
  if (!h.IsValid() || m_bCancelled) return TRUE;
  if (m_api->SetOption(h.Get(), option, buffer, length)) return TRUE;
  if (kind == kRequest) {
    LogW(LOG_ERROR, L"WinHttpSetOption(hRequest=08%08x, option=%d, buflen=%d) failed, errnum=%d",
         static_cast<unsigned>(reinterpret_cast<UINT_PTR>(h.Get())), static_cast<int>(option),
         static_cast<int>(length), static_cast<int>(GetLastError()));
  } else {
    LogW(LOG_ERROR, L"WinHttpSetOption(hSession=08%08x, option=%d, buflen=%d) failed, errnum=%d",
         static_cast<unsigned>(reinterpret_cast<UINT_PTR>(h.Get())), static_cast<int>(option),
         static_cast<int>(length), static_cast<int>(GetLastError()));
  }
  return FALSE;
}

// Timeouts and the proxy go to both handles, so they hold for the open request and for later ones
// that inherit from the session. The user agent goes to the session alone, and options from
// WINHTTP_OPTION_USERNAME upwards to the request alone. Other options are refused with FALSE.
BOOL CHTTPRequest::SetOption(DWORD option, void* buffer, DWORD length) {
  CScopedLock lock(&m_lock);
  bool toRequest = false;
  bool toSession = false;
  switch (option) {
    case WINHTTP_OPTION_CONNECT_TIMEOUT:
    case WINHTTP_OPTION_SEND_TIMEOUT:
    case WINHTTP_OPTION_RECEIVE_TIMEOUT:
    case WINHTTP_OPTION_PROXY:
      toRequest = toSession = true;
      break;
    case WINHTTP_OPTION_USER_AGENT:
      toSession = true;
      break;
    default:
      if (option < WINHTTP_OPTION_USERNAME) return FALSE;
      toRequest = true;
      break;
  }
  if (IsStringOption(option)) {
    // The caller holds bytes; WinHTTP wants characters, and a value without a terminator
    // must not be read past its size.
    const wchar_t* text = static_cast<const wchar_t*>(buffer);
    // For the text abc passed with 8 bytes, at most 4 characters are scanned, the terminator is
    // found after 3, and length becomes 3. With 6 bytes and no terminator the scan stops at 3 as
    // well.
    size_t chars = text != NULL ? wcsnlen(text, length / sizeof(wchar_t)) : 0;
    if (option == WINHTTP_OPTION_USER_AGENT && !IsCleanHeaderValue(text, chars)) {
      LogW(LOG_ERROR, L"[CHTTPRequest] [SetOption] option=%d refused: control characters",
           static_cast<int>(option));
      return FALSE;
    }
    length = static_cast<DWORD>(chars);
  }
  // A silent server must not hold the wait for the response headers longer than a read.
  const DWORD options[2] = {option, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT};
  const int count = option == WINHTTP_OPTION_RECEIVE_TIMEOUT ? 2 : 1;
  // The first failure ends the loop: a session is not tried after the request has refused, and
  // options already set stay set.
  for (int i = 0; i < count; ++i) {
    if (toRequest && !SetOptionOn(kRequest, options[i], buffer, length)) return FALSE;
    if (toSession && !SetOptionOn(kSession, options[i], buffer, length)) return FALSE;
  }
  return TRUE;
}

// The stored header is cleared first, so both NULL and a refused value leave none. OpenAndSendGet
// adds it to the GET requests that follow; HEAD requests do not carry it.
BOOL CHTTPRequest::SetContentEncoding(const wchar_t* value) {
  CScopedLock lock(&m_lock);
  wmemset(m_szExtraHeader, 0, kExtraHeaderChars);
  if (value == NULL) return TRUE;
  // Looking one character past the limit is enough to tell 14 from too many, without walking a
  // long string.
  size_t chars = wcsnlen(value, kMaxEncodingChars + 1);
  if (chars > kMaxEncodingChars || !IsCleanHeaderValue(value, chars)) {
    LogW(LOG_ERROR,
         L"[CHTTPRequest] [SetContentEncoding] value refused: too long or control "
         L"characters");
    return FALSE;
  }
  _snwprintf(m_szExtraHeader, kExtraHeaderChars - 1, L"Content-Encoding:%s", value);
  // _snwprintf writes no terminator when the text fills its limit exactly, and 17 plus 14
  // characters are just the 31 allowed.
  m_szExtraHeader[kExtraHeaderChars - 1] = 0;
  return TRUE;
}

// The hook runs with m_lock held, so hook and context cannot change under it. A hook that blocks
// also holds up an Uninit from another thread.
void CHTTPRequest::InvokeConfigHook() {
  CScopedLock lock(&m_lock);
  if (m_pfnConfigHook != NULL) m_pfnConfigHook(this, m_pHookContext);
}

void CHTTPRequest::FreeServerName() {
  CScopedLock lock(&m_lock);
  delete[] m_pszServerName;
  m_pszServerName = NULL;
}

std::wstring CHTTPRequest::GetServerIp() const {
  return m_strServerAddress;
}

// For a resolved name the information is the IP address as wide text. It is copied because the
// buffer belongs to WinHTTP; GetServerIp returns the latest one.
void CALLBACK CHTTPRequest::StatusCallback(HINTERNET, DWORD_PTR context, DWORD status,
                                           LPVOID information, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_NAME_RESOLVED || context == 0) return;
  CHTTPRequest* self = reinterpret_cast<CHTTPRequest*>(context);
  try {
    if (information != NULL) {
      self->m_strServerAddress.assign(static_cast<const wchar_t*>(information));
    } else {
      self->m_strServerAddress.clear();
    }
  } catch (...) {
    // Called from inside WinHTTP: nothing may leave here.
  }
}

// All or nothing: returns 0 only if exactly nContentLength bytes arrived, and *bytesRead is
// written only then. After -1 the buffer may hold part of the range. A range that reaches past the
// end of the file fails, so the caller has to shorten the last one. A fileSize of 0 skips the size
// check.
int CHTTPRequest::Get(const wchar_t* object, ULONGLONG start, ULONGLONG nContentLength,
                      DWORD* moreData, void* buffer, ULONGLONG* bytesRead, ULONGLONG fileSize) {
  if (buffer == NULL || bytesRead == NULL || object == NULL || nContentLength == 0) {
    LogW(LOG_ERROR, L"[CHTTPRequest] [Get] invalid param");
    return -1;
  }
  // A valid session also means that Init ran to its end, so ReadBody can use m_pSpeedTester
  // without a null check.
  if (!Has(kSession)) return -1;
  DWORD moreLocal = 0;
  if (moreData == NULL) moreData = &moreLocal;
  ULONGLONG count = 0;
  BOOL ok = FALSE;
  // The string and vector work further down can throw. Unwinding ends any handle loan through
  // CallGuard, and the caller sees -1.
  try {
    ok = IntenalGet(object, start, nContentLength, moreData, buffer, &count, fileSize);
  } catch (const std::bad_alloc&) {
    LogW(LOG_ERROR, L"[CHTTPRequest] [InternalGet] get exception code :%d",
         static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
    return -1;
  } catch (...) {
    LogW(LOG_ERROR, L"[CHTTPRequest] [InternalGet] get exception code :%d", 0);
    return -1;
  }
  if (!ok || count != nContentLength) return -1;
  *bytesRead = count;
  return 0;
}

// One try, from opening the request to receiving the response headers. *retry becomes TRUE only
// when sending or receiving failed, the two steps where a lost connection shows. m_dwLastError is
// taken before logging, so it holds the error of the failed step.
BOOL CHTTPRequest::OpenAndSendGet(const wchar_t* object, ULONGLONG start, ULONGLONG nContentLength,
                                  const wchar_t* headers, BOOL* retry) {
  *retry = FALSE;
  CloseRequest();
  HINTERNET h = NULL;
  {
    CallGuard g(*this, kConnect);
    if (g.Get() != NULL) h = m_api->OpenRequest(g.Get(), g_pszGetVerb, object, RequestFlags());
    if (h != NULL && !Store(kRequest, h)) h = NULL;
  }
  if (h == NULL) {
    m_dwLastError = GetLastError();
    LogW(LOG_ERROR,
         L"[CHTTPRequest] [IntenalGet](%s, %I64u, %I64u) WinHttpOpenRequest failed, errno=%d",
         object, start, nContentLength, static_cast<int>(m_dwLastError));
    return FALSE;
  }
  // Must come after the request handle is stored and before sending, or the request's own options
  // would miss this transfer.
  InvokeConfigHook();

  // A private copy, so m_lock need not be held during the WinHTTP call below.
  wchar_t extra[kExtraHeaderChars];
  {
    CScopedLock lock(&m_lock);
    wmemcpy(extra, m_szExtraHeader, kExtraHeaderChars);
  }
  if (extra[0] != 0) {
    CallGuard g(*this, kRequest);
    // A length of -1 lets WinHTTP measure the terminated text. ADD together with REPLACE
    // overwrites the header if it is present and adds it if not.
    if (g.Get() == NULL ||
        !m_api->AddRequestHeaders(g.Get(), extra, static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      m_dwLastError = GetLastError();
      LogW(LOG_ERROR,
           L"[CHTTPRequest] [IntenalGet](%s, %I64u, %I64u) WinHttpAddRequestHeaders(%s) failed, "
           L"errno=%d",
           object, start, nContentLength, extra, static_cast<int>(m_dwLastError));
      return FALSE;
    }
  }

  BOOL sent = FALSE;
  {
    CallGuard g(*this, kRequest);
    sent = g.Get() != NULL && m_api->SendRequest(g.Get(), headers, static_cast<DWORD>(-1));
  }
  if (!sent) {
    m_dwLastError = GetLastError();
    LogW(LOG_ERROR,
         L"[CHTTPRequest] [IntenalGet](%s, %I64u, %I64u) WinHttpSendRequest failed, errno=%d",
         object, start, nContentLength, static_cast<int>(m_dwLastError));
    *retry = TRUE;
    return FALSE;
  }
  BOOL received = FALSE;
  {
    CallGuard g(*this, kRequest);
    received = g.Get() != NULL && m_api->ReceiveResponse(g.Get());
  }
  if (!received) {
    m_dwLastError = GetLastError();
    LogW(LOG_ERROR,
         L"[CHTTPRequest] [IntenalGet](%s, %I64u, %I64u) WinHttpReceiveResponse failed, errno=%d",
         object, start, nContentLength, static_cast<int>(m_dwLastError));
    *retry = TRUE;
    return FALSE;
  }
  return TRUE;
}

// For start 1000 and length 500 a 206 passes only with bytes 1000-1499; one cut short at 1199 is
// refused. A 200 passes only for start 0, and its Content-Length becomes *total.
BOOL CHTTPRequest::RangeMatches(DWORD status, ULONGLONG start, ULONGLONG nContentLength,
                                ULONGLONG* total) {
  // Bytes from another offset must never be taken for the range: a 200 carries the file
  // from its first byte, a 206 must say where its bytes start and end.
  *total = 0;
  if (status == HTTP_STATUS_OK) {
    if (start != 0) return FALSE;
    CallGuard g(*this, kRequest);
    if (g.Get() != NULL && !CHTTPResponseHeader(*m_api, g.Get()).QueryContentLength(total)) {
      *total = 0;  // chunked: the length is not declared
    }
    return TRUE;
  }
  if (status != HTTP_STATUS_PARTIAL_CONTENT) return FALSE;
  std::wstring text;
  ULONGLONG first = 0, last = 0;
  {
    CallGuard g(*this, kRequest);
    if (g.Get() == NULL) return FALSE;
    CHTTPResponseHeader header(*m_api, g.Get());
    if (!header.GetContentRange(&text)) return FALSE;
  }
  if (!CHTTPResponseHeader::ParseContentRange(text.c_str(), &first, &last, total)) return FALSE;
  return first == start && last == start + nContentLength - 1;
}

BOOL CHTTPRequest::IntenalGet(const wchar_t* object, ULONGLONG start, ULONGLONG nContentLength,
                              DWORD* moreData, void* buffer, ULONGLONG* bytesRead,
                              ULONGLONG fileSize) {
  m_dwStatusCode = 0;
  m_dwLastError = 0;
  *moreData = 0;
  wchar_t headers[256];
  // The fixed text has 112 characters and the two numbers add at most 20 each, so the limit of 255
  // is not reached.
  _snwprintf(headers, 255, g_pszRangeHeaders, static_cast<LONGLONG>(start),
             static_cast<LONGLONG>(start + nContentLength - 1));
  headers[255] = 0;

  // Sends at most twice: first on the present connection, then, after a connection error, on a new
  // one. The third pass only ends the loop. Errors of another kind return at once.
  for (int attempt = 0;; ++attempt) {
    if (!Has(kConnect)) {
      LogW(LOG_ERROR, L"[CHTTPRequest] [IntenalGet] Invalid handle");
      return FALSE;
    }
    if (attempt == 2) {
      m_dwLastError = GetLastError();
      return FALSE;
    }
    // The result needs no check: without a connection OpenAndSendGet fails in its kConnect guard
    // and leaves retry FALSE, which ends the loop.
    if (attempt == 1) Connect();
    BOOL retry = FALSE;
    if (OpenAndSendGet(object, start, nContentLength, headers, &retry)) break;
    if (!retry) return FALSE;
    if (m_dwLastError != ERROR_WINHTTP_CANNOT_CONNECT &&
        m_dwLastError != ERROR_WINHTTP_CONNECTION_ERROR) {
      return FALSE;
    }
    if (!Has(kSession)) {
      LogW(LOG_ERROR, L"[CHTTPRequest] [IntenalGet] Invalid handle");
      return FALSE;
    }
    // Has and other calls in between may have changed the thread's last error. It is put back
    // because the pass with attempt 2 reads it as the final error.
    SetLastError(m_dwLastError);
  }

  {
    CallGuard g(*this, kRequest);
    if (g.Get() != NULL) m_dwStatusCode = CHTTPResponseHeader(*m_api, g.Get()).GetStatusCode();
  }
  // A handle lost to a cancel leaves the code at 0 and fails here too. A 2xx other than 200 and
  // 206, such as 204, passes this test but is refused by RangeMatches.
  if (m_dwStatusCode / 100 != 2) {
    LogW(LOG_ERROR,
         L"[CHTTPRequest] [IntenalGet](%s, %I64u, %I64u) check response code failed, response "
         L"code=%d",
         object, start, nContentLength, static_cast<int>(m_dwStatusCode));
    return FALSE;
  }
  wchar_t coding[CHTTPResponseHeader::kCodingChars] = {0};
  BOOL identity = FALSE;
  {
    CallGuard g(*this, kRequest);
    identity = g.Get() != NULL &&
               CHTTPResponseHeader(*m_api, g.Get()).IsIdentityEncoded(coding, _countof(coding));
  }
  if (!identity) {
    LogW(LOG_ERROR,
         L"[CHTTPRequest] [IntenalGet](%s, %I64u, %I64u) check content encoding failed, "
         L"Content-Encoding=%s, response code=%d",
         object, start, nContentLength, coding, static_cast<int>(m_dwStatusCode));
    return FALSE;
  }
  ULONGLONG total = 0;
  if (!RangeMatches(m_dwStatusCode, start, nContentLength, &total)) {
    LogW(LOG_ERROR,
         L"[CHTTPRequest] [IntenalGet](%s, %I64u, %I64u) check content range failed, response "
         L"code=%d",
         object, start, nContentLength, static_cast<int>(m_dwStatusCode));
    return FALSE;
  }
  // A total of 0 means the answer named no size, a fileSize of 0 that the caller knows none; in
  // both cases there is nothing to compare.
  if (fileSize != 0 && total != 0 && total != fileSize) {
    // The file changed on the server, or the answer is another file's.
    LogW(LOG_ERROR,
         L"[CHTTPRequest] [IntenalGet](%s, %I64u, %I64u) check file size failed, answer's "
         L"size=%I64u, file size=%I64u, response code=%d",
         object, start, nContentLength, total, fileSize, static_cast<int>(m_dwStatusCode));
    return FALSE;
  }
  return ReadBody(object, start, nContentLength, moreData, static_cast<BYTE*>(buffer), bytesRead);
}

// Reads until the range is full or the body ends, then finds out whether the server had more. TRUE
// does not promise a full range: without a speed limit, a body that ends early gives TRUE and a
// smaller *bytesRead, which Get turns into -1. Each read is capped at what is left of the range,
// so the buffer is not overrun.
BOOL CHTTPRequest::ReadBody(const wchar_t* object, ULONGLONG start, ULONGLONG nContentLength,
                            DWORD* moreData, BYTE* buffer, ULONGLONG* bytesRead) {
  ULONGLONG dwNumberOfBytesRead = 0;
  DWORD dwMoreDataLen = 0;
  DWORD readHint = 0;  // unthrottled: bytes to ask for beyond what is available
  // Reads at most toRead bytes at the current offset; FALSE (logged) when the call fails.
  auto read = [&](DWORD toRead, DWORD* n) -> BOOL {
    *n = 0;
    BOOL ok = FALSE;
    {
      CallGuard g(*this, kRequest);
      ok = g.Get() != NULL && m_api->ReadData(g.Get(), buffer + dwNumberOfBytesRead, toRead, n);
    }
    if (!ok) {
      m_dwLastError = GetLastError();
      LogW(LOG_ERROR,
           L"[CHTTPRequest] [IntenalGet](%s, %I64u, %I64u) WinHttpReadData failed, errno=%d",
           object, start, nContentLength, static_cast<int>(m_dwLastError));
    }
    return ok;
  };

  for (bool done = false; !done;) {
    DWORD dwSize = 0;
    BOOL ok = FALSE;
    {
      CallGuard g(*this, kRequest);
      ok = g.Get() != NULL && m_api->QueryDataAvailable(g.Get(), &dwSize);
    }
    if (!ok) {
      m_dwLastError = GetLastError();
      LogW(LOG_ERROR,
           L"[CHTTPRequest] [IntenalGet](%s, %I64u, %I64u) WinHttpQueryDataAvailable failed, "
           L"errno=%d",
           object, start, nContentLength, static_cast<int>(m_dwLastError));
      return FALSE;
    }
    // With 600 of 1000 bytes read and 900 available, 500 are surplus and dwSize drops to 400.
    if (dwNumberOfBytesRead + dwSize > nContentLength) {
      dwMoreDataLen = static_cast<DWORD>(dwNumberOfBytesRead + dwSize - nContentLength);
      LogTooLong(object, start, nContentLength, dwNumberOfBytesRead, dwSize, dwMoreDataLen);
      dwSize = static_cast<DWORD>(nContentLength - dwNumberOfBytesRead);
    }

    // The limit is looked up on each pass, so a change made during the transfer switches between
    // the two ways of reading within the same body.
    if (m_pSpeedTester->m_limitKB.load() == 0) {
      // Under Wine a read waits for every byte it asks for, while what is reported
      // available is at most WinHTTP's small buffer. So ask for more while reads come back
      // quickly, and drop to what is available as soon as one is slow: each call stays
      // short (a cancel is seen soon) and a fast link is read in large pieces.
      ULONGLONG left = nContentLength - dwNumberOfBytesRead;
      DWORD want = dwSize > readHint ? dwSize : readHint;
      // The hint must not carry a read past the range: with 100 KiB left and a hint of 128 KiB,
      // 100 KiB are asked for.
      if (want > left) want = static_cast<DWORD>(left);
      DWORD n = 0;
      DWORD t0 = GetTickCount();
      if (want > 0 && !read(want, &n)) return FALSE;
      // Quick means the full amount arrived within the time limit; the unsigned subtraction stays
      // right when the tick counter wraps. From 0 the hint goes to 16, 32, 64 KiB and on to 512.
      // One short or slow read sets it back to 0, and the next read asks only for what is reported
      // available.
      bool quick = n == want && GetTickCount() - t0 < kQuickReadMs;
      readHint =
          quick ? (readHint < kMinHint ? kMinHint : (readHint < kMaxHint ? readHint * 2 : kMaxHint))
                : 0;
      dwNumberOfBytesRead += n;
      m_pSpeedTester->ModifyRecord(n);
      done = n == 0 || dwNumberOfBytesRead >= nContentLength;
      continue;
    }
    if (dwSize == 0) return FALSE;  // the body ended before the range was complete
    DWORD remaining = dwSize;
    // Splits the available bytes by the tester's allowance: with 50000 available and 20000
    // allowed, the first step takes 20000 and leaves 30000. With nothing allowed it sleeps 20 ms
    // and asks again. A step is charged in full before its read, and the read runs after the mutex
    // is released.
    while (remaining > 0 && !done) {
      if (!Has(kRequest)) break;  // cancelled: the next query fails
      WaitForSingleObject(m_hThrottleMutex, INFINITE);
      DWORD allowed = m_pSpeedTester->GetAllowedBytes();
      // This value is taken as no cap, so everything still available becomes one step.
      if (allowed == 0xFFFFFFFF) allowed = remaining;
      DWORD step = 0;
      if (allowed == 0) {
        Sleep(20);
      } else {
        step = allowed < remaining ? allowed : remaining;
        m_pSpeedTester->ModifyRecord(step);
        remaining -= step;
      }
      ReleaseMutex(m_hThrottleMutex);
      if (step > 0) {
        DWORD n = 0;
        if (!read(step, &n)) return FALSE;
        dwNumberOfBytesRead += n;
        done = n == 0 || dwNumberOfBytesRead >= nContentLength;
      }
    }
  }

  if (!Has(kRequest)) {
    // Cancelled while the last read was under way: the pass is over, report no block.
    m_dwLastError = ERROR_WINHTTP_OPERATION_CANCELLED;
    SetLastError(m_dwLastError);
    return FALSE;
  }
  *bytesRead = dwNumberOfBytesRead;
  if (dwMoreDataLen == 0 && dwNumberOfBytesRead == nContentLength) {
    // The reads ended at the range's end; whether the server sent more shows in the
    // declared length, or, for a body without one (chunked), in what is still available.
    ULONGLONG declared = 0;
    BOOL known = FALSE;
    {
      CallGuard g(*this, kRequest);
      known = g.Get() != NULL && CHTTPResponseHeader(*m_api, g.Get()).QueryContentLength(&declared);
    }
    // A 206 for just this range declares nContentLength and needs no query. A 200 for a 3 MiB
    // file, asked for its first 512 KiB, declares more, so *moreData becomes 1 even if nothing is
    // available at that moment.
    if (!known || declared > nContentLength) {
      DWORD dwSize = 0;
      {
        CallGuard g(*this, kRequest);
        if (g.Get() == NULL || !m_api->QueryDataAvailable(g.Get(), &dwSize)) dwSize = 0;
      }
      if (dwSize > 0 || known) {
        dwMoreDataLen = dwSize;
        LogTooLong(object, start, nContentLength, dwNumberOfBytesRead, dwSize, dwMoreDataLen);
        *moreData = 1;
      }
    }
  }
  if (dwMoreDataLen > 0) {
    // The surplus goes into a scratch buffer, never the caller's. The outcome of this single read
    // is ignored, since *bytesRead is already set.
    std::vector<BYTE> drain(dwMoreDataLen);
    DWORD n = 0;
    CallGuard g(*this, kRequest);
    if (g.Get() != NULL) m_api->ReadData(g.Get(), drain.data(), dwMoreDataLen, &n);
    *moreData = 1;
  }
  return TRUE;
}

// Refresh asks the origin rather than a cache; an https URL is never fetched in the clear.
DWORD CHTTPRequest::RequestFlags() const {
  return WINHTTP_FLAG_REFRESH | (m_bSecure ? WINHTTP_FLAG_SECURE : 0);
}

// Returns 1 on success, 0 for a failure that the caller may try again, and -1 when the answer was
// accepted but its length could not be had.
int CHTTPRequest::HeadAttempt(const wchar_t* object, ULONGLONG* size, SYSTEMTIME* lastModified) {
  CloseRequest();
  HINTERNET h = NULL;
  {
    CallGuard g(*this, kConnect);
    if (g.Get() != NULL) h = m_api->OpenRequest(g.Get(), L"HEAD", object, RequestFlags());
    if (h != NULL && !Store(kRequest, h)) h = NULL;
  }
  if (h == NULL) {
    LogW(LOG_ERROR,
         L"[CHTTPRequest] [GetDownloadFileInfo] error happen in WinHttpOpenRequest [FILE] %s "
         L"[ERROR CODE] %d",
         object, static_cast<int>(GetLastError()));
    return 0;
  }
  BOOL ok = FALSE;
  {
    CallGuard g(*this, kRequest);
    ok = g.Get() != NULL && m_api->SendRequest(g.Get(), g_pszHeadHeaders, static_cast<DWORD>(-1));
  }
  if (!ok) {
    LogW(LOG_ERROR,
         L"[CHTTPRequest] [GetDownloadFileInfo] error happen in WinHttpSendRequest [FILE] %s "
         L"[ERROR CODE] %d",
         object, static_cast<int>(GetLastError()));
    return 0;
  }
  {
    CallGuard g(*this, kRequest);
    ok = g.Get() != NULL && m_api->ReceiveResponse(g.Get());
  }
  if (!ok) {
    LogW(LOG_ERROR,
         L"[CHTTPRequest] [GetDownloadFileInfo] error happen in WinHttpReceiveResponse [FILE] %s "
         L"[ERROR CODE] %d",
         object, static_cast<int>(GetLastError()));
    return 0;
  }

  // Held to the end of the function, so the header queries below share one loan. A cancel in the
  // meantime closes the handles only when this returns.
  CallGuard g(*this, kRequest);
  if (g.Get() == NULL) return 0;
  CHTTPResponseHeader header(*m_api, g.Get());
  DWORD status = header.GetStatusCode();
  if (status == 0) {
    LogW(LOG_ERROR,
         L"[CHTTPRequest] [GetDownloadFileInfo] error happen in WinHttpQueryHeaders, during query "
         L"status code. [FILE] %s [ERROR CODE] %d",
         object, static_cast<int>(GetLastError()));
    return 0;
  }
  // Stored before the check, so GetDownloadFileInfo can still report a 4xx after this returns 0.
  m_dwStatusCode = status;
  if (status / 100 != 2) {
    LogW(LOG_ERROR,
         L"[CHTTPRequest] [GetDownloadFileInfo] header return error during query status code, "
         L"[FILE] %s [ERROR CODE] %d",
         object, static_cast<int>(status));
    return 0;
  }
  wchar_t coding[CHTTPResponseHeader::kCodingChars] = {0};
  if (!header.IsIdentityEncoded(coding, _countof(coding))) {
    // The Content-Length of a coded answer is the coded body's, not the file's size.
    LogW(LOG_ERROR,
         L"[CHTTPRequest] [GetDownloadFileInfo] content encoding is not identity [FILE] %s "
         L"[Content-Encoding] %s",
         object, coding);
    return 0;
  }
  // A missing date is no failure; the all-zero time tells the caller there is none.
  if (!header.GetModifyTime(lastModified)) ZeroMemory(lastModified, sizeof(SYSTEMTIME));
  *size = header.GetContentLength();
  // All ones marks a length that could not be had, and *size keeps that value. Since -1 is not 0,
  // GetDownloadFileInfo passes it on without a second try.
  if (*size == ~0ULL) {
    m_dwLastError = GetLastError();
    return -1;
  }
  return 1;
}

// Returns 1 on success, -1 without a length, the status itself for a 4xx, so 404 for a missing
// file, and 0 for other failures. Callers must compare with 1, as a non-zero result is not yet
// success.
int CHTTPRequest::GetDownloadFileInfo(const wchar_t* object, ULONGLONG* size,
                                      SYSTEMTIME* lastModified) {
  m_dwStatusCode = 0;
  m_dwLastError = 0;
  if (object == NULL || size == NULL || lastModified == NULL) {
    LogW(LOG_ERROR, L"[CHTTPRequest] [GetDownloadFileInfo] Invalid param");
    return 0;
  }
  if (!Has(kSession) || !Has(kConnect)) {
    LogW(LOG_ERROR, L"[CHTTPRequest] [GetDownloadFileInfo] invalid handle");
    return 0;
  }
  // A result of 0 is tried once more after a reconnect, HTTP errors included. If the reconnect
  // fails, HeadAttempt finds no connection and returns 0 again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) Connect();
    int r = HeadAttempt(object, size, lastModified);
    if (r != 0) return r;
  }
  LogW(LOG_ERROR, L"[CHTTPRequest] [GetDownloadFileInfo] retry time exceed ");
  // The status is not reset between the tries: if the first got a 404 and the second never reached
  // a status, 404 is still reported.
  if (m_dwStatusCode >= 400 && m_dwStatusCode <= 499) return static_cast<int>(m_dwStatusCode);
  m_dwLastError = GetLastError();
  return 0;
}
