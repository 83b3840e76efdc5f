#pragma once
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "httpdown/http/CInternetHandle.h"
#include "httpdown/http/CSpeedTester.h"
#include "httpdown/http/IWinHttp.h"
#include "httpdown/log/CCriticalSection.h"

class CHTTPRequest;

// The owner's chance to configure each connection and GET request (time-outs, proxy,
// credentials, extra header) through SetOption and SetContentEncoding. Runs under the
// request's lock on the thread that makes the request.
typedef void (*RequestConfigHook)(CHTTPRequest* request, void* context);

extern const wchar_t* const g_pszUserAgent;
extern const wchar_t* const g_pszGetVerb;
extern const wchar_t* const g_pszRangeHeaders;
extern const wchar_t* const g_pszHeadHeaders;

// One WinHTTP session, at most one connection and one open request, plus the ranged GET and
// the HEAD of the transport. Used by one owning thread; any other thread may only call
// Uninit, which cancels. Handles are lent to each WinHTTP call under m_lock; a cancel during
// a call only marks them, and the owner closes them when the call returns, so no handle
// value is ever used after it was closed (WinHTTP hands out closed values again at once).
class CHTTPRequest {
 public:
  explicit CHTTPRequest(IWinHttp* api = NULL);  // NULL: the platform's WinHTTP
  ~CHTTPRequest();
  CHTTPRequest(const CHTTPRequest&) = delete;
  CHTTPRequest& operator=(const CHTTPRequest&) = delete;

  BOOL Init(RequestConfigHook hook, CSpeedTester* tester, void* context);
  // Closes every handle and clears the hook; from another thread it cancels the owner's
  // transfer (which then fails at its next WinHTTP call or time-out).
  void Uninit();
  // 0 success, -1 failure. Port 0 means the scheme's default (80, or 443 when secure).
  // Secure: every later request of this connection goes over TLS.
  int Connect(const wchar_t* server, INTERNET_PORT port = INTERNET_DEFAULT_HTTP_PORT,
              BOOL secure = FALSE);
  int Connect();  // again, with the stored name, port and scheme
  void CloseConnection();

  // Options 3, 5, 6, 38 go to the request (when open), then the session; 41 to the session;
  // 0x1000 and above to the request only. Length in bytes; string options are handed to
  // WinHTTP with their length in characters. The receive time-out (6) also bounds the wait
  // for the response headers (option 7).
  BOOL SetOption(DWORD option, void* buffer, DWORD length);
  // NULL clears the extra GET header; a value with control characters or longer than 14
  // characters is refused (FALSE, header cleared), never cut.
  BOOL SetContentEncoding(const wchar_t* value);
  void InvokeConfigHook();
  void FreeServerName();
  std::wstring GetServerIp() const;
  INTERNET_PORT GetPort() const { return m_wPort; }
  BOOL IsSecure() const { return m_bSecure; }

  static void CALLBACK StatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status,
                                      LPVOID information, DWORD length);

  // One ranged GET of [start, start + nContentLength) into buffer: 0 when exactly those bytes
  // arrived (206 with a matching Content-Range, or 200 for a range at 0), not content-coded,
  // else -1. fileSize, when not 0, is the size of the file the range belongs to: a 206 whose
  // Content-Range names another total, or a 200 declaring another length, is refused (a
  // total of "*" and a 200 without a length pass).
  int Get(const wchar_t* object, ULONGLONG start, ULONGLONG nContentLength, DWORD* moreData,
          void* buffer, ULONGLONG* bytesRead, ULONGLONG fileSize = 0);
  // HEAD: 1 success, -1 no usable Content-Length, a 4xx status, or 0 (a content-coded answer
  // among the failures).
  int GetDownloadFileInfo(const wchar_t* object, ULONGLONG* size, SYSTEMTIME* lastModified);

  DWORD m_dwStatusCode;  // last response's status; 0 when none
  DWORD m_dwLastError;   // platform error of the last failed GET or HEAD

 private:
  enum HandleKind { kSession, kConnect, kRequest };
  class CallGuard;

  HINTERNET BeginCall(HandleKind kind);
  void EndCall();
  BOOL Has(HandleKind kind);
  // Takes a freshly opened handle; closes it at once when a cancel came meanwhile.
  BOOL Store(HandleKind kind, HINTERNET h);
  void CloseRequest();
  void CloseAllLocked();
  BOOL SetOptionOn(HandleKind kind, DWORD option, void* buffer, DWORD length);
  BOOL IntenalGet(const wchar_t* object, ULONGLONG start, ULONGLONG nContentLength, DWORD* moreData,
                  void* buffer, ULONGLONG* bytesRead, ULONGLONG fileSize);
  BOOL OpenAndSendGet(const wchar_t* object, ULONGLONG start, ULONGLONG nContentLength,
                      const wchar_t* headers, BOOL* retry);
  BOOL ReadBody(const wchar_t* object, ULONGLONG start, ULONGLONG nContentLength, DWORD* moreData,
                BYTE* buffer, ULONGLONG* bytesRead);
  DWORD RequestFlags() const;
  // *total: the whole file's size by the answer (a 206's Content-Range total, a 200's
  // Content-Length), 0 when it does not say.
  BOOL RangeMatches(DWORD status, ULONGLONG start, ULONGLONG nContentLength, ULONGLONG* total);
  int HeadAttempt(const wchar_t* object, ULONGLONG* size, SYSTEMTIME* lastModified);

  IWinHttp* m_api;
  CInternetHandle m_hSession;  // declared before its children: destroyed after them
  CInternetHandle m_hConnect;
  CInternetHandle m_hRequest;
  std::wstring m_strServerAddress;
  wchar_t* m_pszServerName;
  INTERNET_PORT m_wPort;
  BOOL m_bSecure;  // the URL said https: requests are opened with WINHTTP_FLAG_SECURE
  CSpeedTester* m_pSpeedTester;
  wchar_t m_szExtraHeader[32];
  RequestConfigHook m_pfnConfigHook;
  void* m_pHookContext;
  CCriticalSection m_lock;  // re-entrant: the hook calls SetOption under it
  HANDLE m_hThrottleMutex;  // lives until the destructor: the owner may be waiting on it
  BOOL m_bCancelled;        // Uninit ran; only Init makes the object usable again
  BOOL m_bInCall;           // a handle is lent to a WinHTTP call of the owner
  BOOL m_bClosePending;     // Uninit came during that call
};
