// Whole downloads through the four library calls against the test server: the result holds
// the server's bytes and time, the callbacks tell a complete story, and the number of
// connections follows the remaining size.
#include <set>

#include "tests/engine/EngineTestUtil.h"

namespace {

struct SizeCase {
  const char* name;
  uint64_t size;
  DWORD threadSetting;
  int wantConnections;  // distinct connections that carried a GET; -1: not checked
};

const SizeCase kSizes[] = {
    {"Empty", 0, 5, -1},
    {"OneByte", 1, 5, 1},
    {"OneByteShortOfABlock", 16383, 5, 1},
    {"ExactlyOneBlock", 16384, 5, 1},
    {"OneByteIntoTheSecondSection", 524289, 5, 1},
    {"ThreePointNineMiBTakesThreeThreads", 3900 * 1024, 5, 3},
    {"TwelveMiBCappedAtTheSetting", 12 << 20, 4, 4},
};

class DownloadSizes : public EngineTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DownloadSizes, ResultEqualsTheSourceAndCarriesTheServersTime) {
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
  EXPECT_EQ(task->GetProgress(), 10000);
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

INSTANTIATE_TEST_SUITE_P(Engine, DownloadSizes, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& i) {
                           return std::string(i.param.name);
                         });

// A task made for a path whose download is complete starts completed and fetches nothing.
TEST_F(EngineTest, CompleteFileIsFoundCompleteByANewTask) {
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
  Sleep(300);
  EXPECT_EQ(m_server.RequestCount(), 0);
  EXPECT_TRUE(FileHoldsContent(path, reply.seed, reply.size));
}

// The moment the status shows completion the files are closed: the index can go at once.
TEST_F(EngineTest, IndexCanBeDeletedTheMomentCompletionShows) {
  ServerReply reply;
  reply.size = 2 << 20;
  m_server.SetReply(reply);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->Start();
  const DWORD start = GetTickCount();
  while (task->GetStatus() != kTaskCompleted && GetTickCount() - start < 30000) SwitchToThread();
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

// Two tasks of one library at once, each into its own file.
TEST_F(EngineTest, TwoTasksDownloadSideBySide) {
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
