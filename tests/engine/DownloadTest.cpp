// Whole downloads through the four library calls against the test server: the result holds
// the server's bytes and time, the callbacks tell a complete story, and the number of
// connections follows the remaining size.
#include <set>

#include "httpdown/store/IdxFile.h"
#include "tests/engine/EngineTestUtil.h"
#include "tests/store/StoreTestUtil.h"

namespace {

struct SizeCase {
  const char* name;
  uint64_t size;
  DWORD threadSetting;
  int wantConnections;  // distinct connections that carried a GET; -1: not checked
};
void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

const SizeCase kSizes[] = {
    {"Empty", 0, 5, -1},
    {"OneByte", 1, 5, 1},
    {"OneByteShortOfABlock", 16383, 5, 1},
    {"ExactlyOneBlock", 16384, 5, 1},
    {"OneByteIntoTheSecondSection", 524289, 5, 1},
    {"ExactlyOneMiB", 1 << 20, 5, 1},
    {"TwoMiBTakeTwoThreads", 2 << 20, 5, 2},
    {"FiveMiBOnTheOneThreadSet", 5 << 20, 1, 1},
    {"ThreePointNineMiBTakesThreeThreads", 3900 * 1024, 5, 3},
    {"TwelveMiBCappedAtTheSetting", 12 << 20, 4, 4},
};

class E2eDownloadSizes : public E2eTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(E2eDownloadSizes, ResultEqualsTheSourceAndCarriesTheServersTime) {
  const SizeCase& c = GetParam();
  ServerReply reply;
  reply.size = c.size;
  reply.seed = 7;
  m_server.SetReply(reply);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetStatus(), kTaskIdle);
  task->SetThreadCount(c.threadSetting);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 60000)) << m_rec.Describe();

  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackCompleted), 1);
  EXPECT_EQ(task->GetStatus(), kTaskCompleted);
  // Progress needs a size: an empty file reports -1 even when complete.
  EXPECT_EQ(task->GetProgress(), c.size == 0 ? -1 : 10000);
  EXPECT_EQ(task->GetFileSize(), c.size);
  EXPECT_EQ(task->GetDownloadedSize(), c.size);
  // Completion comes only after the files are closed: the file reads whole right away.
  EXPECT_TRUE(FileHoldsContent(path, 7, c.size));
  EXPECT_TRUE(IsDefaultServerTime(FileWriteTime(path)));

  // The last progress value is 10000 and it never goes back.
  const std::vector<int> progress = m_rec.Values(kCallbackProgress);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 10000);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << m_rec.Describe();
  // The completion is the last word, after the last progress and status.
  EXPECT_EQ(m_rec.Events().back().type, kCallbackCompleted) << m_rec.Describe();
  // The statuses run starting, downloading, completed (a pass may repeat 1 and 2 before).
  const std::vector<int> status = m_rec.Values(kCallbackStatus);
  ASSERT_GE(status.size(), 2u) << m_rec.Describe();
  EXPECT_EQ(status.front(), kTaskStarting);
  EXPECT_EQ(status.back(), kTaskCompleted);

  if (c.wantConnections >= 0) {
    std::set<int> connections;
    uint64_t bytes = 0;
    for (const RequestRecord& r : m_server.Requests())
      if (r.method == "GET") connections.insert(r.connection);
    bytes = m_server.BodyBytesSent();
    EXPECT_EQ(static_cast<int>(connections.size()), c.wantConnections);
    EXPECT_EQ(bytes, c.size) << "every byte is fetched once";
  }
  // The finished task lets its index go and goes back to idle; the data stays.
  task->DeleteDownloadFiles(FALSE);
  EXPECT_EQ(task->GetStatus(), kTaskIdle);
  EXPECT_FALSE(FileExists(path + L".idx"));
  EXPECT_TRUE(FileExists(path));
}

INSTANTIATE_TEST_SUITE_P(Engine, E2eDownloadSizes, ::testing::ValuesIn(kSizes), CaseName());

// A task made for a path whose download is complete starts completed and fetches nothing.
TEST_F(E2eTest, CompleteFileIsFoundCompleteByANewTask) {
  ServerReply reply;
  reply.size = 700000;
  m_server.SetReply(reply);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 30000));
  ASSERT_EQ(task->GetStatus(), kTaskCompleted);
  HttpDownDestoryTask(&task);
  EXPECT_EQ(task, nullptr);
  m_server.ClearLog();

  IHttpDownTask* again = NewTask(m_server.Url(), path);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetStatus(), kTaskCompleted);
  EXPECT_EQ(again->GetProgress(), 10000);
  EXPECT_FALSE(again->CanStart());
  again->Start();
  // A pass would have begun with a status callback; the marker comes after where it would be.
  ASSERT_TRUE(DrainCallbacks());
  EXPECT_EQ(again->GetStatus(), kTaskCompleted);
  for (const CallbackEvent& e : m_rec.Events())
    EXPECT_NE(e.task, again) << "a pass was started: " << m_rec.Describe();
  EXPECT_EQ(m_server.RequestCount(), 0);
  EXPECT_TRUE(FileHoldsContent(path, reply.seed, reply.size));
}

// The moment the status shows completion the files are closed: the index can go at once.
TEST_F(E2eTest, IndexCanBeDeletedTheMomentCompletionShows) {
  ServerReply reply;
  reply.size = 2 << 20;
  m_server.SetReply(reply);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->Start();
  // Spins, so the index is deleted the moment completion shows.
  const DWORD bound = Scaled(30000);
  const DWORD start = GetTickCount();
  while (task->GetStatus() != kTaskCompleted && GetTickCount() - start < bound) SwitchToThread();
  ASSERT_EQ(task->GetStatus(), kTaskCompleted);
  task->DeleteDownloadFiles(FALSE);
  EXPECT_FALSE(FileExists(path + L".idx"));
  EXPECT_EQ(task->GetStatus(), kTaskIdle);
  EXPECT_EQ(task->GetFileSize(), 0u);
  EXPECT_EQ(task->GetDownloadedSize(), 0u);
  EXPECT_TRUE(FileHoldsContent(path, reply.seed, reply.size));
  // Idle again: a new start fetches the whole file once more.
  m_server.ClearLog();
  task->Start();
  ASSERT_TRUE(WaitUntil([&] { return m_rec.Count(kCallbackCompleted) >= 2; }, 30000))
      << m_rec.Describe();
  EXPECT_GE(m_server.RequestCount("GET"), 1);
  EXPECT_TRUE(FileHoldsContent(path, reply.seed, reply.size));
}

// Offsets past 4 GiB on this 32-bit build: an index whose blocks below 4 GiB are marked is
// resumed, and only the tail is asked for, with the right ranges and the right bytes.
TEST_F(E2eTest, ResumesPastFourGiBWithSixtyFourBitRanges) {
  const uint64_t fourGiB = 1ull << 32;
  const uint64_t size = fourGiB + (3 << 20) + 123;
  const std::wstring path = m_dir.File(L"big.bin");
  {
    IdxFile f;
    SYSTEMTIME t = {};  // the test server's Last-Modified: only that index is resumed
    t.wYear = 2015;
    t.wMonth = 10;
    t.wDay = 21;
    t.wHour = 7;
    t.wMinute = 28;
    ASSERT_EQ(f.Init(path.c_str(), &t, size, FALSE), kIdxCreated);
  }
  std::string idx = ReadFileBytes(path + L".idx");
  const ParsedIdx p = ParseIdx(idx);
  ASSERT_TRUE(p.headerIntact);
  ASSERT_GE(idx.size(), p.headerSize + 8 + fourGiB / 16384 / 8);
  memset(&idx[p.headerSize + 8], 0xFF, fourGiB / 16384 / 8);
  memcpy(&idx[p.headerSize - 8], &fourGiB, 8);  // the header's downloaded count
  WriteFileBytes(path + L".idx", idx);

  ServerReply reply;
  reply.size = size;
  reply.seed = 17;
  m_server.SetReply(reply);
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetStatus(), kTaskStopped);
  EXPECT_EQ(task->GetFileSize(), size);
  EXPECT_EQ(task->GetDownloadedSize(), fourGiB);
  EXPECT_EQ(task->GetProgress(), static_cast<int>(fourGiB * 10000.0 / size));
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 60000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(task->GetStatus(), kTaskCompleted);
  EXPECT_EQ(m_server.BodyBytesSent(), size - fourGiB);
  for (const RequestRecord& r : m_server.Requests()) {
    if (r.method != "GET") continue;
    unsigned long long a = 0, b = 0;
    ASSERT_EQ(sscanf(r.range.c_str(), "bytes=%llu-%llu", &a, &b), 2) << r.range;
    EXPECT_GE(a, fourGiB) << r.range;
    EXPECT_LT(b, size) << r.range;
  }
  ScopedHandle f(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL));
  ASSERT_TRUE(f.IsValid());
  LARGE_INTEGER at, len;
  GetFileSizeEx(f.Get(), &len);
  EXPECT_EQ(static_cast<uint64_t>(len.QuadPart), size);
  at.QuadPart = static_cast<LONGLONG>(fourGiB);
  ASSERT_TRUE(SetFilePointerEx(f.Get(), at, NULL, FILE_BEGIN));
  std::vector<char> tail(static_cast<size_t>(size - fourGiB));
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(f.Get(), tail.data(), static_cast<DWORD>(tail.size()), &got, NULL));
  ASSERT_EQ(got, tail.size());
  EXPECT_EQ(TestHttpServer::FirstMismatch(17, fourGiB, tail.data(), tail.size()), -1);
}

struct UrlCase {
  const char* name;
  const char* suffix;    // appended to http://127.0.0.1:PORT
  const char* wantPath;  // what the server must see in every request line
};
void PrintTo(const UrlCase& c, std::ostream* os) {
  *os << c.name;
}

const UrlCase kUrls[] = {
    {"WithAQuery", "/dl/setup.bin?v=2&id=7", "/dl/setup.bin?v=2&id=7"},
    {"WithAFragment", "/setup.bin#part", "/setup.bin"},
    {"WithAnEscapedSpace", "/my%20setup.bin", "/my%20setup.bin"},
};

class E2eUrlForms : public E2eTest, public ::testing::WithParamInterface<UrlCase> {};

// Every request of the download asks for the link's path and query, never its fragment.
TEST_P(E2eUrlForms, AreFetchedAsTheServerKnowsThem) {
  ServerReply reply;
  reply.size = 1100000;
  reply.seed = 29;
  m_server.SetReply(reply);
  std::wstring url = m_server.Url("");
  for (const char* p = GetParam().suffix; *p; ++p) url += static_cast<wchar_t>(*p);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(url, path);
  ASSERT_NE(task, nullptr);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 30000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_TRUE(FileHoldsContent(path, 29, reply.size));
  for (const RequestRecord& r : m_server.Requests()) EXPECT_EQ(r.path, GetParam().wantPath);
}

INSTANTIATE_TEST_SUITE_P(Engine, E2eUrlForms, ::testing::ValuesIn(kUrls), CaseName());

// A link that redirects: the download follows it and the file is the target's.
TEST_F(E2eTest, FollowsARedirectToTheFile) {
  m_server.SetReplyFunction([](const RequestRecord& r) {
    ServerReply x;
    x.size = 1500000;
    x.seed = 19;
    if (r.path == "/link") {
      x.status = 302;
      x.redirectTo = "/real.bin";
    }
    return x;
  });
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url("/link"), path);
  ASSERT_NE(task, nullptr);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 30000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_TRUE(FileHoldsContent(path, 19, 1500000));
  m_server.SetReplyFunction(nullptr);
}

// Without Last-Modified the download still completes; the file keeps a time of its own.
TEST_F(E2eTest, CompletesWithoutLastModified) {
  ServerReply reply;
  reply.size = 700000;
  reply.lastModified.clear();
  m_server.SetReply(reply);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 30000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_TRUE(FileHoldsContent(path, reply.seed, reply.size));
  EXPECT_GE(FileWriteTime(path).wYear, 2020);
}

// Two tasks of one library at once, each into its own file.
TEST_F(E2eTest, TwoTasksDownloadSideBySide) {
  TestHttpServer other;
  ServerReply a, b;
  a.size = 2500000;
  a.seed = 11;
  b.size = 1300000;
  b.seed = 12;
  m_server.SetReply(a);
  other.SetReply(b);
  IHttpDownTask* ta = NewTask(m_server.Url(), m_dir.File(L"a.bin"));
  IHttpDownTask* tb = NewTask(other.Url(), m_dir.File(L"b.bin"));
  ASSERT_TRUE(ta && tb);
  ta->Start();
  tb->Start();
  ASSERT_TRUE(WaitEnd(ta, 60000));
  ASSERT_TRUE(WaitEnd(tb, 60000));
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_TRUE(FileHoldsContent(m_dir.File(L"a.bin"), 11, a.size));
  EXPECT_TRUE(FileHoldsContent(m_dir.File(L"b.bin"), 12, b.size));
  for (const CallbackEvent& e : m_rec.Events()) EXPECT_TRUE(e.task == ta || e.task == tb);
}

}  // namespace
