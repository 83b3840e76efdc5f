// A downloading process (the console driver) is killed at random moments, again and again.
// After every kill the marked blocks hold the server's bytes and none is lost; every rerun
// asks only for what is not marked, and what a kill wastes is at most what was in flight or
// buffered; the last run completes the file exactly.
#include <winsock2.h>

#include <random>

#include "tests/engine/EngineTestUtil.h"
#include "tests/store/StoreTestUtil.h"

namespace {

const uint64_t kSize = 64 << 20;
const uint32_t kSeed = 31;
const int kKills = 22;
// Sections in flight and sections written but not yet marked share the store's eight
// buffers of 512 KiB.
const uint64_t kMostLostPerKill = 8 * 524288;

std::wstring DriverPath() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(NULL, self, MAX_PATH);
  std::wstring p = self;
  return p.substr(0, p.rfind(L'\\') + 1) + L"httpdown-get.exe";
}

HANDLE StartDriver(const std::wstring& url, const std::wstring& path) {
  std::wstring cmd = L"\"" + DriverPath() +
                     L"\" --quiet --keep-index --timeout 3000 --retry 2 300 " + url + L" \"" +
                     path + L"\" 5";
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(NULL, &cmd[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return NULL;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Waits until the server has ended the handler of every connection made so far, so that
// its byte count holds all it sent on them. A probe connection of its own, with one HEAD,
// is accepted after any connection still waiting in the listen queue; once its HEAD is seen
// and no connection is open, none is left to count more.
bool WaitAllConnectionsEnded(TestHttpServer& server) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.Port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int heads = server.RequestCount("HEAD");
  const char probe[] = "HEAD /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const bool sent = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                    send(s, probe, sizeof(probe) - 1, 0) == static_cast<int>(sizeof(probe) - 1);
  const bool seen = sent && WaitUntil([&] { return server.RequestCount("HEAD") > heads; }, 30000);
  closesocket(s);
  return seen && WaitUntil([&] { return server.OpenConnections() == 0; }, 30000);
}

class E2eKill : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  }
  void TearDown() override {
    WSACleanup();
    E2eTest::TearDown();
  }
};

TEST_F(E2eKill, ResumesAfterEveryKillWithoutRefetchingMarkedBlocks) {
  ServerReply reply = PacedReply(kSize, kSeed);
  m_server.SetReply(reply);
  const std::wstring path = m_dir.File(L"setup.bin");
  const unsigned seed = GetTickCount();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay(0, 2000);
  SCOPED_TRACE("random seed " + std::to_string(seed));

  std::vector<bool> marked;
  uint64_t markedBytes = 0;
  int kills = 0;
  for (int k = 0; k < kKills; ++k) {
    const uint64_t servedBefore = m_server.BodyBytesSent();
    const size_t logBefore = m_server.Requests().size();
    ScopedHandle child(StartDriver(m_server.Url(), path));
    ASSERT_TRUE(child.IsValid());
    // Most kills fall at a random moment after the run's first GET, so a slow process start
    // does not turn them all into kills before the download; every fifth one falls early.
    const bool early = k % 5 == 4;
    const int gets = m_server.RequestCount("GET");
    if (!early) {
      WaitUntil(
          [&] {
            return m_server.RequestCount("GET") > gets ||
                   WaitForSingleObject(child.Get(), 0) == WAIT_OBJECT_0;
          },
          60000);
    }
    const int ms = early ? delay(rng) / 4 : delay(rng);
    // The random moment of the kill, not a bound.
    if (WaitForSingleObject(child.Get(), ms) == WAIT_OBJECT_0) break;  // it completed
    TerminateProcess(child.Get(), 99);
    ASSERT_EQ(WaitObject(child.Get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    ++kills;
    // The server has seen every connection of the killed run close: the bytes it sent on
    // them are all counted, in this run and not the next.
    ASSERT_TRUE(WaitAllConnectionsEnded(m_server)) << "kill " << k;
    const std::string label = "kill " + std::to_string(k) + " after " + std::to_string(ms) + " ms";

    const ParsedIdx p = ParseIdx(ReadFileBytes(path + L".idx"));
    const std::vector<RequestRecord> log = m_server.Requests();
    EXPECT_EQ(RefetchedMarkedRange(log, logBefore, marked), "") << label;
    if (!p.headerIntact) {
      EXPECT_EQ(markedBytes, 0u) << label << ": an index with marked blocks was lost";
      continue;
    }
    EXPECT_EQ(p.fileSize, kSize) << label;
    for (size_t i = 0; i < marked.size(); ++i) {
      if (marked[i] && !p.bits[i]) ADD_FAILURE() << label << ": block " << i << " lost its mark";
    }
    EXPECT_EQ(FirstWrongBlock(p.bits, p.fileSize, ReadFileBytes(path), kSeed), -1) << label;
    const uint64_t now = MarkedBytes(p);
    const uint64_t served = m_server.BodyBytesSent() - servedBefore;
    const uint64_t gained = now >= markedBytes ? now - markedBytes : 0;
    // A few send chunks handed to the cut connections before the server saw them close.
    EXPECT_LE(served, gained + kMostLostPerKill + 5 * 16384) << label;
    marked = p.bits;
    markedBytes = now;
  }
  EXPECT_GE(kills, 20);
  EXPECT_GT(markedBytes, 0u) << "some runs got blocks marked before they were killed";

  // The last run, unpaced, completes and fetches only what was not marked.
  reply.bytesPerSecond = 0;
  m_server.SetReply(reply);
  const uint64_t servedBefore = m_server.BodyBytesSent();
  const size_t logBefore = m_server.Requests().size();
  ScopedHandle last(StartDriver(m_server.Url(), path));
  ASSERT_TRUE(last.IsValid());
  ASSERT_EQ(WaitObject(last.Get(), 240000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 1;
  GetExitCodeProcess(last.Get(), &code);
  ASSERT_TRUE(WaitAllConnectionsEnded(m_server));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(FileHoldsContent(path, kSeed, kSize));
  EXPECT_EQ(RefetchedMarkedRange(m_server.Requests(), logBefore, marked), "");
  EXPECT_EQ(m_server.BodyBytesSent() - servedBefore, kSize - markedBytes);
}

}  // namespace
