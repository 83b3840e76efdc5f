#include "httpdown/http/CHTTPBlockDownload.h"

#include <io.h>
#include <wchar.h>

#include <new>
#include <string>
#include <vector>

#include "httpdown/http/CWinHttp.h"
#include "httpdown/log/Log.h"
#include "httpdown/log/ScopedHandle.h"

namespace {

const DWORD kFileChunk = 0x80000;  // 512 KiB

// The port only counts when the URL writes one; WinHttpCrackUrl fills in the scheme's.
bool UrlNamesPort(const wchar_t* url) {
  const wchar_t* p = wcsstr(url, L"://");
  p = p != NULL ? p + 3 : url;
  const wchar_t* end = p + wcscspn(p, L"/?#");
  for (const wchar_t* q = p; q < end; ++q) {
    if (*q == L'@') p = q + 1;  // user information comes before the host
  }
  if (p < end && *p == L'[') {
    const wchar_t* close = wmemchr(p, L']', end - p);
    return close != NULL && close + 1 < end && close[1] == L':';
  }
  return wmemchr(p, L':', end - p) != NULL;
}

void DropFragment(wchar_t* path, size_t capacity) {
  wchar_t* hash = wcschr(path, L'#');
  if (hash != NULL) wmemset(hash, 0, capacity - (hash - path));
}

}  // namespace

CHTTPBlockDownload::CHTTPBlockDownload(IWinHttp* api)
    : m_api(api),
      m_pHttpRequest(NULL),
      m_bConnected(0),
      m_bNeedConnect(1),
      m_urlComponents(),
      m_szHostName(),
      m_szUrlPath(),
      m_wPort(INTERNET_DEFAULT_HTTP_PORT),
      m_bSecure(FALSE),
      m_ullFileSize(0) {}

IWinHttp& CHTTPBlockDownload::Api() const {
  return m_api != NULL ? *m_api : CWinHttp::Instance();
}

CHTTPBlockDownload::~CHTTPBlockDownload() {
  delete m_pHttpRequest;
  m_pHttpRequest = NULL;
  m_bConnected = 0;
  m_bNeedConnect = 1;
}

BOOL CHTTPBlockDownload::Init(CSpeedTester* tester, RequestConfigHook hook, void* hookContext) {
  if (m_pHttpRequest != NULL) return TRUE;
  CHTTPRequest* request = NULL;
  try {
    request = new CHTTPRequest(m_api);
  } catch (...) {
    request = NULL;
  }
  if (request == NULL) {
    LogW(LOG_ERROR, L"[CHTTPBlockDownload] [init] mem not enough");
    return FALSE;
  }
  if (!request->Init(hook, tester, hookContext)) {
    delete request;
    return FALSE;
  }
  m_pHttpRequest = request;
  m_bNeedConnect = 1;
  m_bConnected = 0;
  return TRUE;
}

BOOL CHTTPBlockDownload::EmptyUrl(URL_COMPONENTS* components, wchar_t* hostBuffer,
                                  wchar_t* pathBuffer) {
  if (components == NULL || hostBuffer == NULL || pathBuffer == NULL) return FALSE;
  wmemset(hostBuffer, 0, kUrlPartChars);
  wmemset(pathBuffer, 0, kUrlPartChars);
  ZeroMemory(components, sizeof(URL_COMPONENTS));
  components->dwStructSize = sizeof(URL_COMPONENTS);
  components->lpszHostName = hostBuffer;
  components->dwHostNameLength = kUrlPartChars;
  components->lpszUrlPath = pathBuffer;
  components->dwUrlPathLength = kUrlPartChars;
  components->lpszScheme = NULL;
  components->dwSchemeLength = 0xFFFFFFFF;
  return TRUE;
}

BOOL CHTTPBlockDownload::SetUrl(const wchar_t* url) {
  if (url == NULL) {
    LogW(LOG_ERROR, L"[CHTTPBlockDownload] [SetUrl] invalid param");
    return FALSE;
  }
  URL_COMPONENTS parts;
  wchar_t host[kUrlPartChars];
  wchar_t path[kUrlPartChars];
  if (!EmptyUrl(&parts, host, path)) {
    LogW(LOG_ERROR, L"[CHTTPBlockDownload] [SetUrl] error during EmptyUrl phase 1");
    return FALSE;
  }
  if (!Api().CrackUrl(url, &parts)) {
    LogW(LOG_ERROR, L"[CHTTPBlockDownload] [SetUrl] error during WinHttpCrackUrl phase 1");
    return FALSE;
  }
  const BOOL secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const INTERNET_PORT schemePort =
      secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  INTERNET_PORT port = UrlNamesPort(url) ? parts.nPort : schemePort;
  if (port == 0) port = schemePort;

  // Same server while connected: keep the connection, but take the path, so a second URL
  // on the server (the ".md5" file) is not answered with the first one's bytes.
  if (wmemcmp(host, m_szHostName, kUrlPartChars) == 0 && port == m_wPort && secure == m_bSecure &&
      m_bConnected) {
    m_bNeedConnect = 0;
    wmemcpy(m_szUrlPath, path, kUrlPartChars);
    DropFragment(m_szUrlPath, kUrlPartChars);
    return TRUE;
  }

  m_bNeedConnect = 1;
  if (!EmptyUrl(&m_urlComponents, m_szHostName, m_szUrlPath)) {
    LogW(LOG_ERROR, L"[CHTTPBlockDownload] [SetUrl] error during EmptyUrl phase 2");
    m_bNeedConnect = 0;
    return FALSE;
  }
  if (!Api().CrackUrl(url, &m_urlComponents)) {
    LogW(LOG_ERROR, L"[CHTTPBlockDownload] [SetUrl] error during WinHttpCrackUrl phase 2");
    m_bNeedConnect = 0;
    EmptyUrl(&m_urlComponents, m_szHostName, m_szUrlPath);
    return FALSE;
  }
  DropFragment(m_szUrlPath, kUrlPartChars);
  m_wPort = port;
  m_bSecure = secure;
  return TRUE;
}

BOOL CHTTPBlockDownload::ConnectToNewServer() {
  if (m_bNeedConnect != 1) return TRUE;
  if (m_pHttpRequest == NULL || m_pHttpRequest->Connect(m_szHostName, m_wPort, m_bSecure) != 0) {
    LogW(LOG_ERROR, L"[CHTTPBlockDownload] [ConnectToNewServer] Connect fail");
    return FALSE;
  }
  m_bNeedConnect = 0;
  m_bConnected = 1;
  LogW(LOG_DEBUG,
       L"[CHTTPBlockDownload] [ConnectToNewServer] m_pHttpRequest->Connect(%s,%u) succeed",
       m_szHostName, static_cast<unsigned>(m_wPort));
  return TRUE;
}

BlockDownloadResult CHTTPBlockDownload::MapWinHttpErrorCode(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // what Wine reports for a time-out
      return kBlockTimeout;
    case ERROR_WINHTTP_INVALID_URL:
      return kBlockInvalidUrl;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return kBlockNameNotResolved;
    case ERROR_WINHTTP_LOGIN_FAILURE:
      return kBlockLoginFailure;
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return kBlockNeedClientCert;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:  // Wine: closed without an answer
    // A TLS handshake or certificate that fails is a failed connection like any other.
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return kBlockConnectFailed;
    default:
      return kBlockOtherFailure;
  }
}

BlockDownloadResult CHTTPBlockDownload::MapWinHttpError() {
  DWORD error = GetLastError();
  BlockDownloadResult r = MapWinHttpErrorCode(error);
  SetLastError(error);
  return r;
}

BlockDownloadResult CHTTPBlockDownload::GetFileInfo(HttpFileInfo* info, std::wstring* serverAddress,
                                                    DWORD* httpStatus, DWORD* lastError) {
  if (serverAddress != NULL) serverAddress->clear();
  if (lastError != NULL) *lastError = 0;
  if (httpStatus != NULL) *httpStatus = 0;
  BlockDownloadResult result = kBlockOk;
  if (info == NULL || serverAddress == NULL || httpStatus == NULL || lastError == NULL) {
    LogW(LOG_ERROR, L"[CHTTPBlockDownload] [GetFileInfo] invalid param");
    result = kBlockBadParam;
  }
  if (!Init(NULL, NULL, NULL)) return kBlockNotInitialised;
  if (result == kBlockBadParam) return result;
  if (m_bNeedConnect == 1) ConnectToNewServer();

  int r = m_pHttpRequest->GetDownloadFileInfo(m_szUrlPath, &info->size, &info->lastModified);
  DWORD error = GetLastError();
  try {
    *serverAddress = m_pHttpRequest->GetServerIp();
  } catch (...) {
    serverAddress->clear();
  }
  *httpStatus = m_pHttpRequest->m_dwStatusCode;
  *lastError = m_pHttpRequest->m_dwLastError;
  SetLastError(error);

  switch (r) {
    case 1:
      return kBlockOk;
    case 0:
      result = MapWinHttpError();
      LogW(LOG_ERROR,
           L"[CHTTPBlockDownload] [GetFileInfo] Get Info faild, resultTmp == 0, result = %d",
           static_cast<int>(result));
      return result;
    case -1:
      LogW(LOG_ERROR,
           L"[CHTTPBlockDownload] [GetFileInfo] Get Info faild, get file length failed!");
      return kBlockNoFileLength;
    default:
      result = MapWinHttpError();
      LogW(LOG_ERROR, L"[CHTTPBlockDownload] [GetFileInfo] Get Info, resultTmp == %d, result = %d",
           r, static_cast<int>(result));
      if (r == HTTP_STATUS_DENIED) return kBlockLoginFailure;
      if (r == HTTP_STATUS_FORBIDDEN) return kBlockForbidden;
      if (r == HTTP_STATUS_NOT_FOUND) return kBlockFileNotFound;
      return result;
  }
}

BlockDownloadResult CHTTPBlockDownload::DownloadBlock(ULONGLONG offset, DWORD length, void* buffer,
                                                      DWORD* moreData) {
  if (!Init(NULL, NULL, NULL)) return kBlockNotInitialised;
  if (m_bNeedConnect == 1) {
    ConnectToNewServer();
    m_bNeedConnect = 0;
    m_bConnected = 1;
  }
  ULONGLONG got = 0;
  int r = m_pHttpRequest->Get(m_szUrlPath, offset, length, moreData, buffer, &got, m_ullFileSize);
  if (r == 0) return kBlockOk;
  LogW(LOG_ERROR, L"[CHTTPBlockDownload] [DownloadBlock] download file result = %d ", r);
  m_bConnected = 0;
  m_bNeedConnect = 1;
  return MapWinHttpError();
}

BOOL CHTTPBlockDownload::CreateDirectoryTree(const wchar_t* folderPath) {
  if (folderPath == NULL) return FALSE;
  if (_waccess(folderPath, 0) == 0) return TRUE;
  std::wstring path;
  try {
    path = folderPath;
    if (path.empty() || path.back() != L'\\') path += L'\\';
  } catch (...) {
    return FALSE;
  }
  size_t drive = path.find(L":\\");
  size_t from = drive != std::wstring::npos ? drive + 2 : 1;
  for (size_t i = path.find(L'\\', from); i != std::wstring::npos; i = path.find(L'\\', i + 1)) {
    if (i == 0) continue;
    std::wstring prefix = path.substr(0, i);
    if (!CreateDirectoryW(prefix.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
      LogW(LOG_ERROR, L"CreateDirectory(%s) failed, errno=%d", prefix.c_str(),
           static_cast<int>(GetLastError()));
      return FALSE;
    }
  }
  return TRUE;
}

BlockDownloadResult CHTTPBlockDownload::DownloadFile(const wchar_t* localPath,
                                                     std::wstring* serverAddress, DWORD* httpStatus,
                                                     DWORD* lastError) {
  BlockDownloadResult result = kBlockOk;
  std::wstring path;
  std::vector<BYTE> buffer;
  try {
    buffer.resize(kFileChunk);
  } catch (...) {
    return kBlockOutOfMemory;
  }
  if (!Init(NULL, NULL, NULL)) return kBlockNotInitialised;
  if (m_bNeedConnect == 1) {
    ConnectToNewServer();
    LogW(LOG_DEBUG, L"[CHTTPBlockDownload] [DownloadFile] connect ok");
    m_bNeedConnect = 0;
    m_bConnected = 1;
  } else {
    LogW(LOG_DEBUG, L"[CHTTPBlockDownload] [DownloadFile] no need to connect");
  }

  try {
    path = localPath != NULL ? localPath : L"";
  } catch (...) {
    return kBlockOutOfMemory;
  }
  size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) {
    result = kBlockOtherFailure;
  } else if (!CreateDirectoryTree(path.substr(0, slash).c_str())) {
    result = kBlockCreateFolderFailed;
  }
  HttpFileInfo info = {};
  if (result == kBlockOk) result = GetFileInfo(&info, serverAddress, httpStatus, lastError);
  if (result == kBlockOk) {
    ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, NULL));
    if (!file.IsValid()) result = kBlockCreateFileFailed;
    for (ULONGLONG offset = 0; result == kBlockOk && offset < info.size;) {
      ULONGLONG left = info.size - offset;
      DWORD n = left < kFileChunk ? static_cast<DWORD>(left) : kFileChunk;
      ULONGLONG got = 0;
      DWORD more = 0;
      int r = m_pHttpRequest->Get(m_szUrlPath, offset, n, &more, buffer.data(), &got, info.size);
      if (r != 0) {
        LogW(LOG_ERROR, L"[CHTTPBlockDownload] [DownloadFile] download file result = %d ", r);
        m_bConnected = 0;
        m_bNeedConnect = 1;
        result = MapWinHttpError();
        break;
      }
      LARGE_INTEGER at;
      at.QuadPart = static_cast<LONGLONG>(offset);
      if (!SetFilePointerEx(file.Get(), at, NULL, FILE_BEGIN)) {
        LogW(LOG_ERROR, L"[CHTTPBlockDownload] [DownloadFile] SetFilePointer");
        result = kBlockOtherFailure;
        break;
      }
      DWORD written = 0;
      if (!WriteFile(file.Get(), buffer.data(), n, &written, NULL) || written != n) {
        LogW(LOG_ERROR, L"[CHTTPBlockDownload] [DownloadFile] write file");
        result = kBlockOtherFailure;
        break;
      }
      offset += n;
    }
  }
  if (result != kBlockOk) {
    if (slash != std::wstring::npos) DeleteFileW(path.c_str());
    m_bConnected = 0;
    m_bNeedConnect = 1;
  }
  return result;
}

void CHTTPBlockDownload::Disconnect() {
  if (m_pHttpRequest != NULL) m_pHttpRequest->Uninit();
  m_bConnected = 0;
  m_bNeedConnect = 1;
}
