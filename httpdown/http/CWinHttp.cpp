#include "httpdown/http/CWinHttp.h"

#include "httpdown/log/LoadSystemDll.h"
#include "httpdown/log/Log.h"

namespace {

// winhttp.dll is not a known DLL: imported statically, a copy beside the program would be
// loaded instead of the system's. Every function is resolved from the system folder once.
struct WinHttpApi {
  decltype(&WinHttpOpen) open;
  decltype(&WinHttpConnect) connect;
  decltype(&WinHttpOpenRequest) openRequest;
  decltype(&WinHttpAddRequestHeaders) addRequestHeaders;
  decltype(&WinHttpSendRequest) sendRequest;
  decltype(&WinHttpReceiveResponse) receiveResponse;
  decltype(&WinHttpQueryHeaders) queryHeaders;
  decltype(&WinHttpQueryDataAvailable) queryDataAvailable;
  decltype(&WinHttpReadData) readData;
  decltype(&WinHttpSetOption) setOption;
  decltype(&WinHttpSetStatusCallback) setStatusCallback;
  decltype(&WinHttpCloseHandle) closeHandle;
  decltype(&WinHttpCrackUrl) crackUrl;
  bool loaded;  // every pointer set; otherwise none is used
};

template <typename Fn>
bool Resolve(HMODULE module, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (*fn != NULL) return true;
  LogA(LOG_ERROR, "[CWinHttp] [Load] GetProcAddress(%s) fail, error %lu", name, GetLastError());
  return false;
}

WinHttpApi LoadApi() {
  WinHttpApi api = {};
  // Stays loaded for the process: requests may run until the very end.
  HMODULE module = LoadSystemDll(L"winhttp.dll");
  if (module == NULL) return api;
  api.loaded = Resolve(module, "WinHttpOpen", &api.open) &&
               Resolve(module, "WinHttpConnect", &api.connect) &&
               Resolve(module, "WinHttpOpenRequest", &api.openRequest) &&
               Resolve(module, "WinHttpAddRequestHeaders", &api.addRequestHeaders) &&
               Resolve(module, "WinHttpSendRequest", &api.sendRequest) &&
               Resolve(module, "WinHttpReceiveResponse", &api.receiveResponse) &&
               Resolve(module, "WinHttpQueryHeaders", &api.queryHeaders) &&
               Resolve(module, "WinHttpQueryDataAvailable", &api.queryDataAvailable) &&
               Resolve(module, "WinHttpReadData", &api.readData) &&
               Resolve(module, "WinHttpSetOption", &api.setOption) &&
               Resolve(module, "WinHttpSetStatusCallback", &api.setStatusCallback) &&
               Resolve(module, "WinHttpCloseHandle", &api.closeHandle) &&
               Resolve(module, "WinHttpCrackUrl", &api.crackUrl);
  return api;
}

// NULL when WinHTTP is not there; the call then fails like a refused WinHTTP call.
const WinHttpApi* Api() {
  static const WinHttpApi s_api = LoadApi();  // thread-safe first use
  if (s_api.loaded) return &s_api;
  SetLastError(ERROR_PROC_NOT_FOUND);
  return NULL;
}

}  // namespace

CWinHttp& CWinHttp::Instance() {
  static CWinHttp s_api;
  return s_api;
}

HINTERNET CWinHttp::Open(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass,
                         DWORD flags) {
  const WinHttpApi* api = Api();
  return api ? api->open(agent, accessType, proxy, bypass, flags) : NULL;
}

HINTERNET CWinHttp::Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port) {
  const WinHttpApi* api = Api();
  return api ? api->connect(session, server, port, 0) : NULL;
}

HINTERNET CWinHttp::OpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR object, DWORD flags) {
  const WinHttpApi* api = Api();
  return api ? api->openRequest(connect, verb, object, NULL, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, flags)
             : NULL;
}

BOOL CWinHttp::AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length,
                                 DWORD modifiers) {
  const WinHttpApi* api = Api();
  return api ? api->addRequestHeaders(request, headers, length, modifiers) : FALSE;
}

BOOL CWinHttp::SendRequest(HINTERNET request, LPCWSTR headers, DWORD length) {
  const WinHttpApi* api = Api();
  return api ? api->sendRequest(request, headers, length, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) : FALSE;
}

BOOL CWinHttp::ReceiveResponse(HINTERNET request) {
  const WinHttpApi* api = Api();
  return api ? api->receiveResponse(request, NULL) : FALSE;
}

BOOL CWinHttp::QueryHeaders(HINTERNET request, DWORD level, LPVOID buffer, DWORD* length,
                            DWORD* index) {
  const WinHttpApi* api = Api();
  return api ? api->queryHeaders(request, level, WINHTTP_HEADER_NAME_BY_INDEX, buffer, length,
                                 index != NULL ? index : WINHTTP_NO_HEADER_INDEX)
             : FALSE;
}

BOOL CWinHttp::QueryDataAvailable(HINTERNET request, DWORD* available) {
  const WinHttpApi* api = Api();
  return api ? api->queryDataAvailable(request, available) : FALSE;
}

BOOL CWinHttp::ReadData(HINTERNET request, LPVOID buffer, DWORD toRead, DWORD* read) {
  const WinHttpApi* api = Api();
  return api ? api->readData(request, buffer, toRead, read) : FALSE;
}

BOOL CWinHttp::SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
  const WinHttpApi* api = Api();
  return api ? api->setOption(handle, option, buffer, length) : FALSE;
}

WINHTTP_STATUS_CALLBACK CWinHttp::SetStatusCallback(HINTERNET handle,
                                                    WINHTTP_STATUS_CALLBACK callback, DWORD flags) {
  const WinHttpApi* api = Api();
  return api ? api->setStatusCallback(handle, callback, flags, 0) : WINHTTP_INVALID_STATUS_CALLBACK;
}

BOOL CWinHttp::CloseHandle(HINTERNET handle) {
  const WinHttpApi* api = Api();
  return api ? api->closeHandle(handle) : FALSE;
}

BOOL CWinHttp::CrackUrl(LPCWSTR url, URL_COMPONENTS* components) {
  const WinHttpApi* api = Api();
  return api ? api->crackUrl(url, 0, 0, components) : FALSE;
}
