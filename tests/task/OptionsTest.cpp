#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "httpdown/http/CWinHttp.h"
#include "httpdown/task/CHttpDownTask.h"
#include "tests/task/LibraryFixture.h"

namespace {

// The platform's WinHTTP, recording every option set with the kind of handle it went to
// (handles are told apart while they are open: WinHTTP hands out closed values again).
class OptionRecorder : public CWinHttp {
 public:
  struct Call {
    std::string on;  // "session", "GET", "HEAD" or "other"
    DWORD option;
    DWORD number;       // first DWORD of the value
    std::wstring text;  // string options
  };

  HINTERNET Open(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) override {
    HINTERNET h = CWinHttp::Open(agent, access, proxy, bypass, flags);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (h != NULL) m_kind[h] = "session";
    return h;
  }
  HINTERNET OpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR object, DWORD flags) override {
    HINTERNET h = CWinHttp::OpenRequest(connect, verb, object, flags);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (h != NULL) m_kind[h] = std::string(verb, verb + wcslen(verb));
    return h;
  }
  BOOL AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD mods) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_headers.push_back(KindOf(request) + " " +
                          std::string(headers, headers + wcsnlen(headers, length)));
    }
    return CWinHttp::AddRequestHeaders(request, headers, length, mods);
  }
  BOOL SetOption(HINTERNET h, DWORD option, LPVOID buffer, DWORD length) override {
    if (option != WINHTTP_OPTION_CONTEXT_VALUE) {
      std::lock_guard<std::mutex> lock(m_mutex);
      Call c{KindOf(h), option, buffer != NULL && length >= 4 ? *static_cast<DWORD*>(buffer) : 0,
             L""};
      if (option >= WINHTTP_OPTION_USERNAME || option == WINHTTP_OPTION_USER_AGENT)
        c.text.assign(static_cast<const wchar_t*>(buffer), length);
      if (option == WINHTTP_OPTION_PROXY)
        c.text = static_cast<WINHTTP_PROXY_INFO*>(buffer)->lpszProxy;
      m_calls.push_back(c);
    }
    return CWinHttp::SetOption(h, option, buffer, length);
  }
  BOOL CloseHandle(HINTERNET h) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_kind.erase(h);
    }
    return CWinHttp::CloseHandle(h);
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  std::vector<std::string> Headers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_headers;
  }
  // Which handle kinds an option went to.
  std::set<std::string> Targets(DWORD option) {
    std::set<std::string> out;
    for (const Call& c : Calls())
      if (c.option == option) out.insert(c.on);
    return out;
  }

 private:
  std::string KindOf(HINTERNET h) {
    auto it = m_kind.find(h);
    return it == m_kind.end() ? "other" : it->second;
  }
  std::mutex m_mutex;
  std::map<HINTERNET, std::string> m_kind;
  std::vector<Call> m_calls;
  std::vector<std::string> m_headers;
};

class TaskOptionsFixture : public LibraryFixture {
 protected:
  void SetUp() override {
    m_reply.size = 300000;
    LibraryFixture::SetUp();
  }
  IHttpDownTask* NewRecordedTask() {
    IHttpDownTask* task = NewTask();
    static_cast<CHttpDownTask*>(task)->SetWinHttpForTests(&m_api);
    return task;
  }
  void Download(IHttpDownTask* task) {
    task->Start();
    ASSERT_TRUE(WaitStatus(task, kTaskCompleted, 30000));
    ASSERT_TRUE(FileIsSource());
  }

  LogCapture m_log;  // before the library: it keeps this log, at every level
  OptionRecorder m_api;
};

TEST_F(TaskOptionsFixture, TimeoutsReachEverySessionAndGetRequestButNoSlotIsApplied) {
  IHttpDownTask* task = NewRecordedTask();
  task->SetTimeout(2100, 2200, 2300);
  Download(task);
  const struct {
    DWORD option;
    DWORD value;
  } kTimeouts[] = {
      {WINHTTP_OPTION_CONNECT_TIMEOUT, 2100},
      {WINHTTP_OPTION_SEND_TIMEOUT, 2200},
      {WINHTTP_OPTION_RECEIVE_TIMEOUT, 2300},
      {WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, 2300},
  };
  for (const auto& t : kTimeouts) {
    EXPECT_EQ(m_api.Targets(t.option), (std::set<std::string>{"session", "GET"})) << t.option;
    for (const OptionRecorder::Call& c : m_api.Calls()) {
      if (c.option == t.option) {
        EXPECT_EQ(c.number, t.value) << t.option;
      }
    }
  }
  for (const OptionRecorder::Call& c : m_api.Calls()) {
    EXPECT_NE(c.on, "HEAD") << c.option;
    EXPECT_NE(c.option, static_cast<DWORD>(WINHTTP_OPTION_SECURITY_FLAGS));
    EXPECT_LT(c.option, static_cast<DWORD>(WINHTTP_OPTION_USERNAME));
  }
  EXPECT_TRUE(m_api.Headers().empty());
}

TEST_F(TaskOptionsFixture, EachSlotReachesItsOwnHandles) {
  IHttpDownTask* task = NewRecordedTask();
  const wchar_t user[] = L"alice";
  const wchar_t password[] = L"pw1";
  const wchar_t proxyUser[] = L"bob";
  const wchar_t proxyPassword[] = L"pw2";
  const wchar_t agent[] = L"TestAgent";
  const wchar_t encoding[] = L"gzip";
  std::wstring proxy = L"127.0.0.1:9";
  WINHTTP_PROXY_INFO info = {};
  info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;  // the download still goes direct
  info.lpszProxy = &proxy[0];
  ASSERT_TRUE(task->SetOption(0, user, sizeof(user)));
  ASSERT_TRUE(task->SetOption(1, password, sizeof(password)));
  ASSERT_TRUE(task->SetOption(2, &info, sizeof(info)));
  ASSERT_TRUE(task->SetOption(3, proxyUser, sizeof(proxyUser)));
  ASSERT_TRUE(task->SetOption(4, proxyPassword, sizeof(proxyPassword)));
  ASSERT_TRUE(task->SetOption(5, agent, sizeof(agent)));
  ASSERT_TRUE(task->SetOption(6, "ignored", 8));
  // No terminator stored: the hook must not read past the four characters.
  ASSERT_TRUE(task->SetOption(7, encoding, 4 * sizeof(wchar_t)));
  proxy.assign(proxy.size(), L'X');
  Download(task);

  const struct {
    DWORD option;
    std::set<std::string> targets;
    const wchar_t* value;
  } kSlots[] = {
      {WINHTTP_OPTION_USERNAME, {"GET"}, L"alice"},
      {WINHTTP_OPTION_PASSWORD, {"GET"}, L"pw1"},
      {WINHTTP_OPTION_PROXY, {"session", "GET"}, L"127.0.0.1:9"},
      {WINHTTP_OPTION_PROXY_USERNAME, {"GET"}, L"bob"},
      {WINHTTP_OPTION_PROXY_PASSWORD, {"GET"}, L"pw2"},
      {WINHTTP_OPTION_USER_AGENT, {"session"}, L"TestAgent"},
  };
  for (const auto& s : kSlots) {
    EXPECT_EQ(m_api.Targets(s.option), s.targets) << s.option;
    for (const OptionRecorder::Call& c : m_api.Calls()) {
      if (c.option == s.option) {
        EXPECT_EQ(c.text, std::wstring(s.value)) << s.option;
      }
    }
  }
  std::vector<std::string> headers = m_api.Headers();
  ASSERT_FALSE(headers.empty());
  for (const std::string& h : headers) EXPECT_EQ(h, "GET Content-Encoding:gzip");
  for (const OptionRecorder::Call& c : m_api.Calls()) {
    EXPECT_NE(c.on, "HEAD") << c.option;
    EXPECT_NE(c.option, static_cast<DWORD>(WINHTTP_OPTION_SECURITY_FLAGS));
  }
  // The passwords never reach the log.
  EXPECT_EQ(m_log.Count("pw1"), 0);
  EXPECT_EQ(m_log.Count("pw2"), 0);
}

TEST_F(TaskOptionsFixture, DiagnosticsLineAfterADownloadNamesTheServer) {
  IHttpDownTask* task = NewTask();
  Download(task);
  EXPECT_STREQ(task->GetErrorText(99), L"127.0.0.1,0,0,0,200,0,-1");
}

TEST_F(TaskOptionsFixture, CredentialsInTheUrlNeverReachTheLog) {
  std::wstring url = m_server.Url();
  url.insert(url.find(L"://") + 3, L"user:Sekrit99@");
  const struct {
    const wchar_t* name;
    int status;
  } kRuns[] = {{L"ok.bin", 0}, {L"missing.bin", 404}};
  for (const auto& run : kRuns) {
    m_server.SetReplyFunction([&](const RequestRecord&) {
      ServerReply reply = Reply();
      reply.status = run.status;
      return reply;
    });
    IHttpDownTask* task = NULL;
    ASSERT_EQ(HttpDownCreateTask(url.c_str(), Path(run.name).c_str(), &task), 0);
    task->SetRetry(1, 0);
    task->Start();
    ASSERT_TRUE(WaitStatus(task, run.status == 0 ? kTaskCompleted : kTaskError));
    task->GetErrorText(99);
    IHttpDownTask* again = NULL;
    EXPECT_EQ(HttpDownCreateTask(url.c_str(), Path(run.name).c_str(), &again), 10);
    HttpDownDestoryTask(&task);
  }
  IHttpDownTask* bad = NULL;
  EXPECT_EQ(HttpDownCreateTask(L"ftp://user:Sekrit99@host/x", Path(L"x").c_str(), &bad), 20);
  EXPECT_EQ(m_log.Count("Sekrit99"), 0);
  EXPECT_GT(m_log.Count("***@127.0.0.1"), 0);
}

// Slots replaced over and over while the threads apply them to their requests: each request
// gets one whole value or the other, never freed memory.
TEST_F(TaskOptionsFixture, SlotsChangedDuringADownloadAreAppliedWhole) {
  m_reply.size = 3 * 1048576;
  SetSource(3 * 1048576, 9);
  IHttpDownTask* task = NewRecordedTask();
  m_slow = true;
  std::atomic<bool> done{false};
  std::thread setter([&] {
    const wchar_t* values[] = {L"gzip", L"br"};
    const wchar_t* users[] = {L"first-user", L"u2"};
    for (int n = 0; !done.load(); ++n) {
      task->SetOption(7, values[n % 2], static_cast<DWORD>((wcslen(values[n % 2]) + 1) * 2));
      task->SetOption(0, users[n % 2], static_cast<DWORD>((wcslen(users[n % 2]) + 1) * 2));
    }
  });
  task->Start();
  ASSERT_TRUE(WaitUntil([&] { return task->GetDownloadedSize() >= 1048576; }, 20000));
  m_slow = false;
  bool completed = WaitStatus(task, kTaskCompleted, 30000);
  done = true;
  setter.join();
  ASSERT_TRUE(completed);
  EXPECT_TRUE(FileIsSource());
  for (const std::string& h : m_api.Headers())
    EXPECT_TRUE(h == "GET Content-Encoding:gzip" || h == "GET Content-Encoding:br") << h;
  for (const OptionRecorder::Call& c : m_api.Calls()) {
    if (c.option == WINHTTP_OPTION_USERNAME) {
      EXPECT_TRUE(c.text == L"first-user" || c.text == L"u2");
    }
  }
}

}  // namespace
