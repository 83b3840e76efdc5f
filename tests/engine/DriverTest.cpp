// The console driver as scripts use it: exit codes, the progress line, and a clean stop that
// keeps the index so the next run resumes.
#include <thread>

#include "tests/engine/EngineTestUtil.h"

namespace {

struct DriverRun {
  DWORD exitCode = STILL_ACTIVE;
  std::string output;  // stdout and stderr together
};

std::wstring DriverPath() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(NULL, self, MAX_PATH);
  std::wstring p = self;
  return p.substr(0, p.rfind(L'\\') + 1) + L"httpdown-get.exe";
}

// Runs the driver with args; once it runs, calls during() (when set). Waits at most ms (scaled).
DriverRun RunDriver(const std::wstring& args, DWORD ms,
                    const std::function<void()>& during = nullptr) {
  DriverRun run;
  SECURITY_ATTRIBUTES sa = {sizeof(sa), NULL, TRUE};
  HANDLE readEnd = NULL, writeEnd = NULL;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return run;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  ScopedHandle reader(readEnd);
  std::wstring cmd = L"\"" + DriverPath() + L"\" " + args;
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi = {};
  const BOOL started = CreateProcessW(NULL, &cmd[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi);
  CloseHandle(writeEnd);
  if (!started) return run;
  CloseHandle(pi.hThread);
  ScopedHandle process(pi.hProcess);
  std::thread drain([&] {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(reader.Get(), buf, sizeof(buf), &got, NULL) && got > 0)
      run.output.append(buf, got);
  });
  if (during) during();
  if (WaitObject(process.Get(), ms) != WAIT_OBJECT_0) TerminateProcess(process.Get(), 99);
  WaitObject(process.Get(), 30000);
  GetExitCodeProcess(process.Get(), &run.exitCode);
  drain.join();
  return run;
}

class E2eDriver : public E2eTest {};

TEST_F(E2eDriver, CompletesWithExitZeroAProgressLineAndNoIndexLeft) {
  ServerReply reply;
  reply.size = 1500000;
  reply.seed = 41;
  m_server.SetReply(reply);
  const std::wstring path = m_dir.File(L"setup.bin");
  const DriverRun run = RunDriver(m_server.Url() + L" \"" + path + L"\" 3", 120000);
  EXPECT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_TRUE(FileHoldsContent(path, 41, reply.size));
  EXPECT_FALSE(FileExists(path + L".idx"));
  EXPECT_NE(run.output.find("100.00%"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("MiB/s"), std::string::npos) << run.output;
}

struct ExitCase {
  const char* name;
  const wchar_t* args;  // "%URL%" and "%PATH%" are replaced
  DWORD want;
};
void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.name;
}

const ExitCase kExits[] = {
    {"NoArguments", L"", 100},
    {"OnlyTheUrl", L"%URL%", 100},
    {"ThreadsOutOfRange", L"%URL% \"%PATH%\" 101", 100},
    {"UnknownOption", L"--fast %URL% \"%PATH%\"", 100},
    {"RetryWithoutItsDelay", L"%URL% \"%PATH%\" --retry 2", 100},
    {"UrlWithoutHost", L"http:///x \"%PATH%\"", 101},
    {"PathWithAQuestionMark", L"%URL% \"C:\\a?b.bin\"", 101},
    {"NotFoundIsTheTasksCode", L"--quiet --retry 1 100 %URL404% \"%PATH%\"", 5},
};

class E2eDriverExits : public E2eDriver, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(E2eDriverExits, WithTheDocumentedCode) {
  m_server.SetReplyFunction([](const RequestRecord& r) {
    ServerReply x;
    if (r.path == "/missing.bin") x.status = 404;
    return x;
  });
  std::wstring args = GetParam().args;
  auto replace = [&](const std::wstring& what, const std::wstring& with) {
    for (size_t at; (at = args.find(what)) != std::wstring::npos;)
      args.replace(at, what.size(), with);
  };
  replace(L"%URL404%", m_server.Url("/missing.bin"));
  replace(L"%URL%", m_server.Url());
  replace(L"%PATH%", m_dir.File(L"setup.bin"));
  const DriverRun run = RunDriver(args, 60000);
  EXPECT_EQ(run.exitCode, GetParam().want) << run.output;
  m_server.SetReplyFunction(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Driver, E2eDriverExits, ::testing::ValuesIn(kExits), CaseName());

TEST_F(E2eDriver, StopEventStopsCleanlyAndTheNextRunResumes) {
  ServerReply reply = PacedReply(6 << 20, 42);
  m_server.SetReply(reply);
  const std::wstring path = m_dir.File(L"setup.bin");
  const std::wstring name = L"Local\\hd-driver-stop-" + std::to_wstring(GetCurrentProcessId());
  ScopedHandle stop(CreateEventW(NULL, TRUE, FALSE, name.c_str()));
  ASSERT_TRUE(stop.IsValid());
  const DriverRun first = RunDriver(
      L"--quiet --stop-event " + name + L" " + m_server.Url() + L" \"" + path + L"\"", 60000, [&] {
        // Stop once some blocks are marked.
        WaitUntil([&] { return m_server.BodyBytesSent() >= (3u << 20); }, 20000);
        SetEvent(stop.Get());
      });
  EXPECT_EQ(first.exitCode, 102u) << first.output;
  EXPECT_TRUE(FileExists(path + L".idx"));
  const uint64_t servedFirst = m_server.BodyBytesSent();

  reply.bytesPerSecond = 0;
  m_server.SetReply(reply);
  const DriverRun second = RunDriver(L"--quiet " + m_server.Url() + L" \"" + path + L"\"", 120000);
  EXPECT_EQ(second.exitCode, 0u) << second.output;
  EXPECT_TRUE(FileHoldsContent(path, 42, reply.size));
  // The second run fetched less than the whole file: the stop kept what was marked.
  EXPECT_LT(m_server.BodyBytesSent() - servedFirst, reply.size);
}

}  // namespace
