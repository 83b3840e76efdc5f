#pragma once
#include "httpdown/http/IWinHttp.h"

// The platform's WinHTTP, call for call, its functions resolved at first use from the
// system folder (never a winhttp.dll beside the program); when they cannot be, every call
// fails with ERROR_PROC_NOT_FOUND. Stateless: one shared instance serves every request.
class CWinHttp : public IWinHttp {
 public:
  static CWinHttp& Instance();

  HINTERNET Open(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass,
                 DWORD flags) override;
  HINTERNET Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port) override;
  HINTERNET OpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR object, DWORD flags) override;
  BOOL AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length,
                         DWORD modifiers) override;
  BOOL SendRequest(HINTERNET request, LPCWSTR headers, DWORD length) override;
  BOOL ReceiveResponse(HINTERNET request) override;
  BOOL QueryHeaders(HINTERNET request, DWORD level, LPVOID buffer, DWORD* length,
                    DWORD* index = NULL) override;
  BOOL QueryDataAvailable(HINTERNET request, DWORD* available) override;
  BOOL ReadData(HINTERNET request, LPVOID buffer, DWORD toRead, DWORD* read) override;
  BOOL SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) override;
  WINHTTP_STATUS_CALLBACK SetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                            DWORD flags) override;
  BOOL CloseHandle(HINTERNET handle) override;
  BOOL CrackUrl(LPCWSTR url, URL_COMPONENTS* components) override;
};
