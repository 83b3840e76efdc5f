#pragma once
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <string>

#include "httpdown/http/CHTTPRequest.h"
#include "httpdown/http/HttpTypes.h"

// One download thread's line to the server: the cracked URL (host, port, path) and one
// request object, connected on demand. Transfers report a BlockDownloadResult.
// Owned by one thread; only Disconnect may come from another (the pool's DisconnectAll).
class CHTTPBlockDownload {
 public:
  explicit CHTTPBlockDownload(IWinHttp* api = NULL);  // NULL: the platform's WinHTTP
  ~CHTTPBlockDownload();
  CHTTPBlockDownload(const CHTTPBlockDownload&) = delete;
  CHTTPBlockDownload& operator=(const CHTTPBlockDownload&) = delete;

  BOOL Init(CSpeedTester* tester, RequestConfigHook hook, void* hookContext);
  // The port written in the URL is used (else 80, or 443 for https); a "#fragment" is dropped.
  BOOL SetUrl(const wchar_t* url);
  // The size of the file the ranges of DownloadBlock belong to (the size its index was made
  // for); 0 = not known, not checked. An answer that names another size for the whole file
  // is a failed block: the file changed on the server, or the answer is another file's.
  void SetFileSize(ULONGLONG size) { m_ullFileSize = size; }
  BOOL ConnectToNewServer();
  BlockDownloadResult GetFileInfo(HttpFileInfo* info, std::wstring* serverAddress,
                                  DWORD* httpStatus, DWORD* lastError);
  // [offset, offset + length) into buffer; *moreData 1 when the server sent bytes beyond.
  BlockDownloadResult DownloadBlock(ULONGLONG offset, DWORD length, void* buffer, DWORD* moreData);
  // The whole file of the URL, in 512 KiB ranges that must belong to the size its own HEAD
  // reported (SetFileSize does not apply).
  BlockDownloadResult DownloadFile(const wchar_t* localPath, std::wstring* serverAddress,
                                   DWORD* httpStatus, DWORD* lastError);
  void Disconnect();

  static BOOL EmptyUrl(URL_COMPONENTS* components, wchar_t* hostBuffer, wchar_t* pathBuffer);
  // From the calling thread's last error.
  static BlockDownloadResult MapWinHttpError();
  static BlockDownloadResult MapWinHttpErrorCode(DWORD error);
  static BOOL CreateDirectoryTree(const wchar_t* folderPath);

  const wchar_t* HostName() const { return m_szHostName; }
  const wchar_t* UrlPath() const { return m_szUrlPath; }
  INTERNET_PORT Port() const { return m_wPort; }
  BOOL IsSecure() const { return m_bSecure; }
  BOOL IsConnected() const { return m_bConnected.load(); }
  BOOL NeedsConnect() const { return m_bNeedConnect.load(); }
  CHTTPRequest* Request() const { return m_pHttpRequest; }

 private:
  static const size_t kUrlPartChars = 256;
  IWinHttp& Api() const;

  IWinHttp* m_api;               // NULL: the platform's
  CHTTPRequest* m_pHttpRequest;  // owned; NULL until Init succeeds
  std::atomic<BYTE> m_bConnected;
  std::atomic<BYTE> m_bNeedConnect;
  URL_COMPONENTS m_urlComponents;
  wchar_t m_szHostName[kUrlPartChars];
  wchar_t m_szUrlPath[kUrlPartChars];
  INTERNET_PORT m_wPort;    // from the URL; the scheme's default when it names none
  BOOL m_bSecure;           // https: TLS to the server
  ULONGLONG m_ullFileSize;  // what DownloadBlock's answers must name as the file's size
};
