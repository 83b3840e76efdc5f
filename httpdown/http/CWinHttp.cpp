#include "httpdown/http/CWinHttp.h"

CWinHttp& CWinHttp::Instance() {
  static CWinHttp s_api;
  return s_api;
}

HINTERNET CWinHttp::Open(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass,
                         DWORD flags) {
  return WinHttpOpen(agent, accessType, proxy, bypass, flags);
}

HINTERNET CWinHttp::Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port) {
  return WinHttpConnect(session, server, port, 0);
}

HINTERNET CWinHttp::OpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR object, DWORD flags) {
  return WinHttpOpenRequest(connect, verb, object, NULL, WINHTTP_NO_REFERER,
                            WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
}

BOOL CWinHttp::AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length,
                                 DWORD modifiers) {
  return WinHttpAddRequestHeaders(request, headers, length, modifiers);
}

BOOL CWinHttp::SendRequest(HINTERNET request, LPCWSTR headers, DWORD length) {
  return WinHttpSendRequest(request, headers, length, WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
}

BOOL CWinHttp::ReceiveResponse(HINTERNET request) {
  return WinHttpReceiveResponse(request, NULL);
}

BOOL CWinHttp::QueryHeaders(HINTERNET request, DWORD level, LPVOID buffer, DWORD* length) {
  return WinHttpQueryHeaders(request, level, WINHTTP_HEADER_NAME_BY_INDEX, buffer, length,
                             WINHTTP_NO_HEADER_INDEX);
}

BOOL CWinHttp::QueryDataAvailable(HINTERNET request, DWORD* available) {
  return WinHttpQueryDataAvailable(request, available);
}

BOOL CWinHttp::ReadData(HINTERNET request, LPVOID buffer, DWORD toRead, DWORD* read) {
  return WinHttpReadData(request, buffer, toRead, read);
}

BOOL CWinHttp::SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
  return WinHttpSetOption(handle, option, buffer, length);
}

WINHTTP_STATUS_CALLBACK CWinHttp::SetStatusCallback(HINTERNET handle,
                                                    WINHTTP_STATUS_CALLBACK callback, DWORD flags) {
  return WinHttpSetStatusCallback(handle, callback, flags, 0);
}

BOOL CWinHttp::CloseHandle(HINTERNET handle) {
  return WinHttpCloseHandle(handle);
}

BOOL CWinHttp::CrackUrl(LPCWSTR url, URL_COMPONENTS* components) {
  return WinHttpCrackUrl(url, 0, 0, components);
}
