// A server that misbehaves for a while: failed blocks and passes are retried without end and
// never become an error, a changed file is fetched anew, and no wrong byte is ever kept.
#include <atomic>
#include <memory>
#include <random>

#include "tests/engine/EngineTestUtil.h"
#include "tests/store/StoreTestUtil.h"

namespace {

class E2eRetry : public E2eTest {
 protected:
  void TearDown() override {
    m_server.SetReplyFunction(nullptr);
    E2eTest::TearDown();
  }
  // Marked blocks of the index on disk whose bytes differ from the server's; -1 when none.
  long FirstWrongMarkedBlock(const std::wstring& path, uint32_t seed) {
    const ParsedIdx p = ParseIdx(ReadFileBytes(path + L".idx"));
    if (!p.headerIntact) return -1;
    return FirstWrongBlock(p.bits, p.fileSize, ReadFileBytes(path), seed);
  }
  std::atomic<int> m_gets{0};
};

TEST_F(E2eRetry, GetsThatFailForAWhileAreRetriedUntilTheServerRecovers) {
  const uint64_t size = 2 << 20;
  const DWORD recoverAt = GetTickCount() + 4000;
  m_server.SetReplyFunction([=](const RequestRecord& r) {
    ServerReply x;
    x.size = size;
    if (r.method == "GET" && GetTickCount() < recoverAt) x.status = 500;
    return x;
  });
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->SetRetry(2, 300);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 60000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(task->GetStatus(), kTaskCompleted);
  EXPECT_TRUE(FileHoldsContent(path, 1, size));
  // Passes were run again: starting shows more than once, and so does the HEAD.
  EXPECT_GE(m_rec.Count(kCallbackStatus, kTaskStarting), 2) << m_rec.Describe();
  EXPECT_GE(m_server.RequestCount("HEAD"), 2);
}

TEST_F(E2eRetry, AFileThatChangedSizeIsFetchedAnew) {
  ServerReply first = PacedReply(3 << 20, 21);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartUntilBytes(first, path, &task));
  task->Stop();
  ASSERT_EQ(task->GetStatus(), kTaskStopped);
  HttpDownDestoryTask(&task);

  // The next run finds the old index, but the server has another file now.
  ServerReply second;
  second.size = (2 << 20) + 12345;
  second.seed = 22;
  second.lastModified = "Thu, 22 Oct 2015 08:00:00 GMT";
  m_server.SetReply(second);
  m_server.ClearLog();
  IHttpDownTask* next = NewTask(m_server.Url(), path);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->GetStatus(), kTaskStopped);
  EXPECT_EQ(next->GetFileSize(), first.size);
  next->Start();
  ASSERT_TRUE(WaitEnd(next, 30000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(next->GetFileSize(), second.size);
  EXPECT_TRUE(FileHoldsContent(path, 22, second.size));
  // Nothing of the old file counts: the whole new file is fetched.
  EXPECT_GE(m_server.BodyBytesSent(), second.size);
}

// Between two runs the server's file is replaced by another of the same size; only
// Last-Modified tells them apart. The next run must not keep blocks of the old file.
TEST_F(E2eRetry, AFileReplacedAtTheSameSizeBetweenRunsKeepsNoOldBlock) {
  ServerReply first = PacedReply(3 << 20, 25);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartUntilBytes(first, path, &task));
  task->Stop();
  HttpDownDestoryTask(&task);

  ServerReply second = first;
  second.seed = 26;
  second.bytesPerSecond = 0;
  second.lastModified = "Sun, 25 Oct 2015 11:00:00 GMT";
  m_server.SetReply(second);
  IHttpDownTask* next = NewTask(m_server.Url(), path);
  ASSERT_NE(next, nullptr);
  next->Start();
  ASSERT_TRUE(WaitEnd(next, 30000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_TRUE(FileHoldsContent(path, 26, second.size));
}

// Faults in turn on the GETs (each fault once, then clean answers); the file still ends
// exactly right and no fault becomes an error.
TEST_F(E2eRetry, DroppedAndBrokenConnectionsNeverLeaveAWrongByte) {
  const uint64_t size = 5 << 20;
  m_server.SetReplyFunction([this, size](const RequestRecord& r) {
    ServerReply x;
    x.size = size;
    x.seed = 9;
    if (r.method != "GET") return x;
    switch (++m_gets) {
      case 1:
        x.fault = ServerReply::Fault::ResetInBody;
        x.faultAfter = 100000;
        break;
      case 2:
        x.fault = ServerReply::Fault::CloseWithoutAnswer;
        break;
      case 3:
        x.range = ServerReply::Range::ShortThenClose;
        x.delta = 777;
        break;
      case 5:
        x.range = ServerReply::Range::ShiftedRange;
        x.delta = 16384;
        break;
      case 6:
        x.range = ServerReply::Range::ShortClean;
        x.delta = 1;
        break;
      case 8:
        x.fault = ServerReply::Fault::ResetInBody;
        x.faultAfter = 1;
        break;
      case 9:
        x.range = ServerReply::Range::Surplus;  // right bytes and more: taken, surplus dropped
        x.delta = 1000;
        break;
      case 10:
        x.fault = ServerReply::Fault::StallInBody;  // a pause shorter than the time-out
        x.faultAfter = 200000;
        x.stallMs = 700;
        break;
      case 11:
        x.range = ServerReply::Range::Chunked206;
        break;
      case 12:
        x.range = ServerReply::Range::LongerRange;
        x.delta = 5;
        break;
      default:
        break;
    }
    return x;
  });
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->SetRetry(2, 300);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 90000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(task->GetStatus(), kTaskCompleted);
  EXPECT_TRUE(FileHoldsContent(path, 9, size));
  EXPECT_GE(m_gets.load(), 12);
}

// Faults drawn at random (the seed is printed) on the first GETs, of every kind the server
// has; afterwards clean answers. The file ends exactly right and no fault is an error.
TEST_F(E2eRetry, RandomFaultsNeverLeaveAWrongByte) {
  const uint64_t size = 6 << 20;
  const unsigned seed = GetTickCount();
  SCOPED_TRACE("random seed " + std::to_string(seed));
  auto rng = std::make_shared<std::mt19937>(seed);
  m_server.SetReplyFunction([this, size, rng](const RequestRecord& r) {
    ServerReply x;
    x.size = size;
    x.seed = 10;
    if (r.method != "GET" || ++m_gets > 25 || (*rng)() % 100 >= 40) return x;
    const uint64_t at = (*rng)() % 524288;
    switch ((*rng)() % 8) {
      case 0:
        x.fault = ServerReply::Fault::ResetInBody;
        x.faultAfter = at;
        break;
      case 1:
        x.fault = ServerReply::Fault::CloseWithoutAnswer;
        break;
      case 2:
        x.range = ServerReply::Range::ShortThenClose;
        x.delta = 1 + at;
        break;
      case 3:
        x.range = ServerReply::Range::ShiftedRange;
        x.delta = 1 + at % 20000;
        break;
      case 4:
        x.range = ServerReply::Range::ShortClean;
        x.delta = 1 + at % 1000;
        break;
      case 5:
        x.range = ServerReply::Range::NoContentRange;
        break;
      case 6:
        x.status = 500;
        break;
      default:
        x.range = ServerReply::Range::Whole200;
        break;
    }
    return x;
  });
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->SetRetry(2, 300);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 120000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(task->GetStatus(), kTaskCompleted);
  EXPECT_TRUE(FileHoldsContent(path, 10, size));
}

// 200 with the whole body for a range not at 0: nothing wrong is kept, nothing completes,
// nothing fails, and Stop ends it; with a sane server the file then completes.
TEST_F(E2eRetry, AServerThatIgnoresRangeNeverCompletesAndStopEndsIt) {
  const uint64_t size = 2 << 20;
  std::atomic<bool> ignoreRange{true};
  m_server.SetReplyFunction([&ignoreRange, size](const RequestRecord&) {
    ServerReply x;
    x.size = size;
    x.seed = 4;
    if (ignoreRange.load()) x.range = ServerReply::Range::Whole200;
    return x;
  });
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->SetRetry(2, 300);
  task->Start();
  ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount("GET") >= 4; }, 30000));
  // Another GET after those: the task goes on trying rather than ending.
  ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount("GET") >= 5; }, 30000));
  EXPECT_FALSE(Ended(task)) << m_rec.Describe();
  EXPECT_LT(task->GetDownloadedSize(), size);
  const DWORD took = TimedStop(task);
  EXPECT_LE(took, StopBoundMs());
  EXPECT_EQ(task->GetStatus(), kTaskStopped);
  ASSERT_TRUE(DrainCallbacks());  // what the pass and the stop queued has been delivered
  EXPECT_FALSE(Ended(task)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackCompleted), 0);
  EXPECT_EQ(FirstWrongMarkedBlock(path, 4), -1);

  ignoreRange = false;
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 30000)) << m_rec.Describe();
  EXPECT_EQ(task->GetStatus(), kTaskCompleted);
  EXPECT_TRUE(FileHoldsContent(path, 4, size));
  m_server.SetReplyFunction(nullptr);
}

}  // namespace

namespace {

// The content-encoding slot becomes a header of every GET (the HEAD goes without it).
// (Wine ignores a proxy set on a session or request, so the proxy slot is not tried here.)
TEST_F(E2eRetry, ContentEncodingSlotReachesEveryGet) {
  ServerReply reply;
  reply.size = 1300000;
  reply.seed = 23;
  m_server.SetReply(reply);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  {
    wchar_t encoding[] = L"gzip";
    ASSERT_TRUE(task->SetOption(7, encoding, sizeof(encoding)));
    wmemset(encoding, L'x', 4);  // the task keeps its own copy
  }
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 30000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_TRUE(FileHoldsContent(path, 23, reply.size));
  int gets = 0;
  for (const RequestRecord& r : m_server.Requests()) {
    if (r.method == "GET") {
      ++gets;
      EXPECT_EQ(r.Header("Content-Encoding"), "gzip") << r.headers;
    } else {
      EXPECT_EQ(r.Header("Content-Encoding"), "") << r.headers;
    }
  }
  EXPECT_GE(gets, 2);
}

}  // namespace
