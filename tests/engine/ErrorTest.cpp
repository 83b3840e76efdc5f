// The task's error codes as a caller meets them: what the server or the machine does, and
// the one error callback, status and text that follow.
#include "tests/engine/EngineTestUtil.h"
#include "tests/support/ErrorTexts.h"

namespace {

enum class Where { Server, RefusedPort, UnresolvableHost };

struct ErrorCase {
  const char* name;
  Where where;
  int status;  // the server's answer to everything; 0: the resource
  ServerReply::Length length;
  ServerReply::Fault fault;
  TaskErrorCode want;
};
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

const ErrorCase kErrors[] = {
    {"NotFound", Where::Server, 404, ServerReply::Length::Good, ServerReply::Fault::None,
     kTaskErrFileNotFound},
    {"Forbidden", Where::Server, 403, ServerReply::Length::Good, ServerReply::Fault::None,
     kTaskErrServerForbidden},
    {"Unauthorized", Where::Server, 401, ServerReply::Length::Good, ServerReply::Fault::None,
     kTaskErrLoginFailure},
    {"ServerError", Where::Server, 500, ServerReply::Length::Good, ServerReply::Fault::None,
     kTaskErrTimeout},
    {"NoContentLength", Where::Server, 0, ServerReply::Length::Missing, ServerReply::Fault::None,
     kTaskErrTimeout},
    {"StalledHead", Where::Server, 0, ServerReply::Length::Good,
     ServerReply::Fault::StallBeforeHeaders, kTaskErrTimeout},
    {"RefusedConnection", Where::RefusedPort, 0, ServerReply::Length::Good,
     ServerReply::Fault::None, kTaskErrConnectFailed},
    {"UnresolvableHost", Where::UnresolvableHost, 0, ServerReply::Length::Good,
     ServerReply::Fault::None, kTaskErrNameNotResolved},
};

class E2eErrorCodes : public E2eTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(E2eErrorCodes, EndInOneErrorWithItsCodeAndText) {
  const ErrorCase& c = GetParam();
  ServerReply reply;
  reply.status = c.status;
  reply.length = c.length;
  reply.fault = c.fault;
  m_server.SetReply(reply);
  std::wstring url = m_server.Url();
  if (c.where == Where::RefusedPort) {
    url = L"http://127.0.0.1:" + std::to_wstring(m_server.RefusingPort()) + L"/file.bin";
  } else if (c.where == Where::UnresolvableHost) {
    // A label longer than 63 characters fails inside the resolver: no query leaves the host.
    url = L"http://" + std::wstring(70, L'a') + L".invalid/file.bin";
  }
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(url, path);
  ASSERT_NE(task, nullptr);
  task->SetTimeout(2000, 2000, 2000);
  task->SetRetry(2, 100);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 40000)) << m_rec.Describe();
  EXPECT_TRUE(WaitStatus(task, kTaskError, 2000));

  EXPECT_EQ(m_rec.Values(kCallbackError), std::vector<int>{c.want}) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackCompleted), 0);
  EXPECT_EQ(task->GetErrorCode(), c.want);
  EXPECT_STREQ(task->GetErrorText(100), task->GetErrorText(c.want));
  // The status callback of the error comes before the error callback.
  const std::vector<CallbackEvent> ev = m_rec.Events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2].type, kCallbackStatus);
  EXPECT_EQ(ev[ev.size() - 2].value, kTaskError);
  // Two attempts, as set, and nothing written: no data file was made for a file never seen.
  if (c.where == Where::Server) {
    EXPECT_EQ(m_server.RequestCount("GET"), 0);
    EXPECT_GE(m_server.RequestCount("HEAD"), 2);
    EXPECT_LE(m_server.RequestCount("HEAD"), 4);
  }
  EXPECT_FALSE(FileExists(path + L".idx"));
  // The diagnostics line names the server, the task's code and, for an answer, its status.
  if (c.where == Where::Server && c.fault == ServerReply::Fault::None) {
    std::wstring line = task->GetErrorText(99);
    std::vector<std::wstring> fields;
    for (size_t at = 0;;) {
      const size_t comma = line.find(L',', at);
      fields.push_back(line.substr(at, comma == std::wstring::npos ? comma : comma - at));
      if (comma == std::wstring::npos) break;
      at = comma + 1;
    }
    ASSERT_EQ(fields.size(), 7u) << "line: " << std::string(line.begin(), line.end());
    EXPECT_EQ(fields[0], L"127.0.0.1");
    EXPECT_EQ(fields[1], std::to_wstring(c.want));
    EXPECT_EQ(fields[4], std::to_wstring(c.status == 0 ? 200 : c.status));
    EXPECT_EQ(fields[6], L"-1");
  }
  // A failed task may start again and fails the same way.
  EXPECT_TRUE(task->CanStart());
}

INSTANTIATE_TEST_SUITE_P(Engine, E2eErrorCodes, ::testing::ValuesIn(kErrors), CaseName());

TEST_F(E2eTest, ErrorTextsAreTheFixedTable) {
  IHttpDownTask* task = NewTask(m_server.Url(), m_dir.File(L"a.bin"));
  ASSERT_NE(task, nullptr);
  for (const ErrorTextCase& t : kErrorTexts)
    EXPECT_STREQ(task->GetErrorText(t.code), t.text) << t.code;
  // 100 stands for the task's own code, 0 on a fresh task.
  EXPECT_STREQ(task->GetErrorText(100), L"Success");
  // A fresh task that never reached a server: empty address, zeros, -1 for the digests.
  EXPECT_STREQ(task->GetErrorText(99), L",0,0,0,0,0,-1");
}

// A second copy downloading into the same file holds it: the task fails with 10 and the
// other copy's download is not harmed.
TEST_F(E2eTest, FileHeldByAnotherProcessIsAccessDenied) {
  ServerReply reply;
  reply.size = 8 << 20;
  reply.seed = 3;
  reply.bytesPerSecond = 256 * 1024;
  m_server.SetReply(reply);
  const std::wstring path = m_dir.File(L"setup.bin");

  wchar_t self[MAX_PATH];
  GetModuleFileNameW(NULL, self, MAX_PATH);
  std::wstring exe = self;
  exe = exe.substr(0, exe.rfind(L'\\') + 1) + L"httpdown-get.exe";
  std::wstring cmd =
      L"\"" + exe + L"\" --quiet --keep-index " + m_server.Url() + L" \"" + path + L"\" 2";
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(CreateProcessW(NULL, &cmd[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi));
  CloseHandle(pi.hThread);
  ScopedHandle child(pi.hProcess);
  ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount("GET") >= 1; }, 20000));

  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 20000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Values(kCallbackError), std::vector<int>{kTaskErrAccessDenied});
  EXPECT_EQ(WaitForSingleObject(child.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the other copy still downloads";
  TerminateProcess(child.Get(), 1);
  WaitObject(child.Get(), 30000);
}

}  // namespace

namespace {

// A Start right after the error shows, while the failed pass may still be ending, runs one
// new pass that fails the same way: one error callback per start, never a hang.
TEST_F(E2eTest, StartRightAfterAnErrorRunsAgain) {
  ServerReply reply;
  reply.status = 404;
  m_server.SetReply(reply);
  IHttpDownTask* task = NewTask(m_server.Url(), m_dir.File(L"setup.bin"));
  ASSERT_NE(task, nullptr);
  task->SetRetry(1, 0);
  const int kStarts = 8;
  for (int i = 0; i < kStarts; ++i) {
    task->Start();
    ASSERT_TRUE(WaitUntil([&] { return task->GetStatus() == kTaskError; }, 20000)) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return m_rec.Count(kCallbackError) >= kStarts; }, 20000))
      << m_rec.Describe();
  ASSERT_TRUE(DrainCallbacks());  // no error beyond one per start is still on its way
  EXPECT_EQ(m_rec.Count(kCallbackError, kTaskErrFileNotFound), kStarts) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), kStarts);
  // One attempt per start: each start ran exactly one pass.
  EXPECT_GE(m_server.RequestCount("HEAD"), kStarts);
  EXPECT_LE(m_server.RequestCount("HEAD"), 2 * kStarts);
  task->Stop();
}

}  // namespace

namespace {

enum class LocalFault { MissingFolder, PathIsAFolder };

struct LocalCase {
  const char* name;
  LocalFault fault;
};
void PrintTo(const LocalCase& c, std::ostream* os) {
  *os << c.name;
}

const LocalCase kLocal[] = {
    {"FolderDoesNotExist", LocalFault::MissingFolder},
    {"SavePathIsAFolder", LocalFault::PathIsAFolder},
};

class E2eLocalErrors : public E2eTest, public ::testing::WithParamInterface<LocalCase> {};

// A place the file cannot be made: one error 10 after the file information, nothing fetched.
// (A read-only attribute is not tried: Wine running as root writes such files anyway.)
TEST_P(E2eLocalErrors, AreAccessDeniedAndFetchNothing) {
  std::wstring path = m_dir.File(L"setup.bin");
  switch (GetParam().fault) {
    case LocalFault::MissingFolder:
      path = m_dir.File(L"no-such-folder\\setup.bin");
      break;
    case LocalFault::PathIsAFolder:
      ASSERT_TRUE(CreateDirectoryW(path.c_str(), NULL));
      break;
  }
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 20000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Values(kCallbackError), std::vector<int>{kTaskErrAccessDenied})
      << m_rec.Describe();
  EXPECT_EQ(m_server.RequestCount("GET"), 0);
}

INSTANTIATE_TEST_SUITE_P(Engine, E2eLocalErrors, ::testing::ValuesIn(kLocal), CaseName());

}  // namespace
