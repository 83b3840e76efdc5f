#pragma once
#include <windows.h>
#include <winhttp.h>

// Every WinHTTP call of the transport goes through this seam, so a test can see which
// options were set (or fail a call) without a network. CWinHttp is the platform's.
// Implementations must be callable from any thread.
class IWinHttp {
 public:
  virtual ~IWinHttp() {}
  virtual HINTERNET Open(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass,
                         DWORD flags) = 0;
  virtual HINTERNET Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port) = 0;
  virtual HINTERNET OpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR object, DWORD flags) = 0;
  virtual BOOL AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length,
                                 DWORD modifiers) = 0;
  virtual BOOL SendRequest(HINTERNET request, LPCWSTR headers, DWORD length) = 0;
  virtual BOOL ReceiveResponse(HINTERNET request) = 0;
  // index NULL: the header's first occurrence; else occurrence *index, which a success
  // advances to the next (a header may come more than once).
  virtual BOOL QueryHeaders(HINTERNET request, DWORD level, LPVOID buffer, DWORD* length,
                            DWORD* index = NULL) = 0;
  virtual BOOL QueryDataAvailable(HINTERNET request, DWORD* available) = 0;
  virtual BOOL ReadData(HINTERNET request, LPVOID buffer, DWORD toRead, DWORD* read) = 0;
  virtual BOOL SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) = 0;
  virtual WINHTTP_STATUS_CALLBACK SetStatusCallback(HINTERNET handle,
                                                    WINHTTP_STATUS_CALLBACK callback,
                                                    DWORD flags) = 0;
  virtual BOOL CloseHandle(HINTERNET handle) = 0;
  virtual BOOL CrackUrl(LPCWSTR url, URL_COMPONENTS* components) = 0;
};
