#pragma once
#include <windows.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "httpdown/http/CHTTPRequest.h"
#include "httpdown/http/CWinHttp.h"
#include "httpdown/http/ITickSource.h"
#include "httpdown/log/Log.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestWait.h"

// Wine's WinHTTP honours the proxy variables; the tests talk to 127.0.0.1 only.
inline void ClearProxyEnvironment() {
  const wchar_t* names[] = {L"http_proxy", L"https_proxy", L"HTTP_PROXY", L"HTTPS_PROXY",
                            L"no_proxy",   L"NO_PROXY",    L"all_proxy",  L"ALL_PROXY"};
  for (const wchar_t* n : names) {
    SetEnvironmentVariableW(n, NULL);
    _wputenv((std::wstring(n) + L"=").c_str());
  }
}

// What the tests' request hook sets: short time-outs so failures come fast, scaled with the
// tests' bounds so that a slow machine does not time out a healthy server.
struct HookConfig {
  DWORD connectMs = Scaled(2000);
  DWORD sendMs = Scaled(2000);
  DWORD receiveMs = Scaled(2000);
  const wchar_t* encoding = NULL;
  LONG calls = 0;
};

inline void TestRequestHook(CHTTPRequest* request, void* context) {
  HookConfig* c = static_cast<HookConfig*>(context);
  InterlockedIncrement(&c->calls);
  request->SetOption(WINHTTP_OPTION_CONNECT_TIMEOUT, &c->connectMs, sizeof(DWORD));
  request->SetOption(WINHTTP_OPTION_SEND_TIMEOUT, &c->sendMs, sizeof(DWORD));
  request->SetOption(WINHTTP_OPTION_RECEIVE_TIMEOUT, &c->receiveMs, sizeof(DWORD));
  if (c->encoding != NULL) request->SetContentEncoding(c->encoding);
}

// The log of one test, at every level, in a folder of its own.
class LogCapture {
 public:
  LogCapture() { LogInit(LOG_TRACE, m_dir.File(L"HttpDownloader.log").c_str()); }
  ~LogCapture() { LogDeInit(); }

  // Lines without their prefix, as "[LEVEL] text".
  std::vector<std::string> Lines() const {
    std::string all = ReadFileBytes(m_dir.File(L"HttpDownloader.log"));
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find("\r\n", pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      size_t mark = line.find("]: ");
      out.push_back(mark == std::string::npos ? line : line.substr(mark + 3));
      pos = end + 2;
    }
    return out;
  }
  int Count(const std::string& part) const {
    std::vector<std::string> lines = Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }

 private:
  TempDir m_dir;
};

// The platform's WinHTTP with a record of what the transport asked of it; can refuse to
// send, so option tests need no network.
class RecordingWinHttp : public CWinHttp {
 public:
  struct OptionCall {
    HINTERNET handle;
    bool onSession;
    bool onRequest;
    DWORD option;
    DWORD length;
    DWORD number;       // first DWORD of the buffer
    std::wstring text;  // the buffer as UTF-16 of `length` characters for string options
  };

  HINTERNET Open(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) override {
    HINTERNET h = CWinHttp::Open(agent, access, proxy, bypass, flags);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_agent = agent != NULL ? agent : L"";
    m_sessions.push_back(h);
    return h;
  }
  HINTERNET Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_connectServers.push_back(server);
      m_connectPorts.push_back(port);
    }
    return CWinHttp::Connect(session, server, port);
  }
  HINTERNET OpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR object, DWORD flags) override {
    HINTERNET h = CWinHttp::OpenRequest(connect, verb, object, flags);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(h);
    m_verbs.push_back(verb);
    m_objects.push_back(object);
    m_openFlags.push_back(flags);
    return h;
  }
  BOOL AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD mods) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_addedHeaders.push_back(headers);
    }
    return CWinHttp::AddRequestHeaders(request, headers, length, mods);
  }
  BOOL SendRequest(HINTERNET request, LPCWSTR headers, DWORD length) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_sends;
      if (failSend) {
        SetLastError(ERROR_WINHTTP_CANNOT_CONNECT);
        return FALSE;
      }
    }
    return CWinHttp::SendRequest(request, headers, length);
  }
  BOOL ReadData(HINTERNET request, LPVOID buffer, DWORD toRead, DWORD* read) override {
    Event("ReadData", request);
    if (m_blockRead != NULL && InterlockedExchange(&m_blockOnce, 0) == 1) {
      SetEvent(m_inRead);
      WaitObject(m_blockRead, 30000);  // a call that another thread cannot cut
    }
    BOOL ok = CWinHttp::ReadData(request, buffer, toRead, read);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ok && *read > m_maxRead) m_maxRead = *read;
    return ok;
  }
  BOOL QueryDataAvailable(HINTERNET request, DWORD* available) override {
    Event("QueryDataAvailable", request);
    return CWinHttp::QueryDataAvailable(request, available);
  }
  BOOL QueryHeaders(HINTERNET request, DWORD level, LPVOID buffer, DWORD* length,
                    DWORD* index = NULL) override {
    Event("QueryHeaders", request);
    return CWinHttp::QueryHeaders(request, level, buffer, length, index);
  }
  BOOL CloseHandle(HINTERNET handle) override {
    Event("CloseHandle", handle);
    return CWinHttp::CloseHandle(handle);
  }
  void Event(const char* what, HINTERNET h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.emplace_back(what, h);
  }
  std::vector<std::pair<std::string, HINTERNET>> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  BOOL SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) override {
    if (option != WINHTTP_OPTION_CONTEXT_VALUE) {
      std::lock_guard<std::mutex> lock(m_mutex);
      OptionCall c;
      c.handle = handle;
      c.onSession = std::find(m_sessions.begin(), m_sessions.end(), handle) != m_sessions.end();
      c.onRequest = std::find(m_requests.begin(), m_requests.end(), handle) != m_requests.end();
      c.option = option;
      c.length = length;
      c.number = buffer != NULL && length >= 4 ? *static_cast<DWORD*>(buffer) : 0;
      if (buffer != NULL && option >= WINHTTP_OPTION_USERNAME)
        c.text.assign(static_cast<const wchar_t*>(buffer), length);
      if (buffer != NULL && option == WINHTTP_OPTION_USER_AGENT)
        c.text.assign(static_cast<const wchar_t*>(buffer), length);
      m_options.push_back(c);
      if (option == failOption) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
    }
    return CWinHttp::SetOption(handle, option, buffer, length);
  }

  std::vector<OptionCall> Options() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_options;
  }
  void ClearOptions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options.clear();
  }
  int Sends() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sends;
  }
  DWORD MaxRead() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxRead;
  }

  bool failSend = false;
  DWORD failOption = 0;       // an option the platform then refuses
  HANDLE m_blockRead = NULL;  // when set, the next ReadData waits for it
  HANDLE m_inRead = NULL;     // set once that ReadData has started waiting
  LONG m_blockOnce = 0;
  std::vector<std::pair<std::string, HINTERNET>> m_events;
  std::mutex m_mutex;
  std::wstring m_agent;
  std::vector<HINTERNET> m_sessions, m_requests;
  std::vector<std::wstring> m_verbs, m_objects, m_connectServers, m_addedHeaders;
  std::vector<DWORD> m_openFlags;
  std::vector<INTERNET_PORT> m_connectPorts;
  std::vector<OptionCall> m_options;
  int m_sends = 0;
  DWORD m_maxRead = 0;
};

// A tick the test gives by hand: Step() lets the statistics thread do one update and
// returns when it is done.
class ManualTick : public ITickSource {
 public:
  ~ManualTick() override { Close(); }
  BOOL Create() override {
    if (m_tick == NULL) m_tick = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (m_done == NULL) m_done = CreateEventW(NULL, FALSE, FALSE, NULL);
    return m_tick != NULL && m_done != NULL;
  }
  BOOL Arm() override { return TRUE; }
  HANDLE Handle() override { return m_tick; }
  void OnTickDone() override { SetEvent(m_done); }
  void Close() override {
    if (m_tick != NULL) CloseHandle(m_tick);
    if (m_done != NULL) CloseHandle(m_done);
    m_tick = m_done = NULL;
  }
  bool Step() {
    SetEvent(m_tick);
    return WaitObject(m_done, 30000) == WAIT_OBJECT_0;
  }

 private:
  HANDLE m_tick = NULL;
  HANDLE m_done = NULL;
};
