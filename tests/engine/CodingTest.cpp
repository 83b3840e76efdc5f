// Answers whose bytes are not the range's: a coded body, or a range of the file as it is
// after the server replaced it at another size. None of their bytes reaches the file.
#include <atomic>
#include <mutex>
#include <set>

#include "tests/engine/EngineTestUtil.h"
#include "tests/store/StoreTestUtil.h"

namespace {

class E2eCoding : public E2eTest {
 protected:
  void TearDown() override {
    m_server.SetReplyFunction(nullptr);
    E2eTest::TearDown();
  }
  static constexpr uint64_t kOldSize = 4 << 20;
  static constexpr uint64_t kNewSize = (4 << 20) + 5000;
  void ReplaceAfterThreeGets(bool headFollows);
  std::set<int> CodedRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_coded;
  }

  std::mutex m_mutex;
  std::set<int> m_coded;  // indices of the requests answered coded
  std::atomic<int> m_gets{0};
  std::atomic<bool> m_replaced{false};
};

// About one GET in three is answered with Content-Encoding: deflate, a right Content-Range
// and the coded body's length (in turn a real deflate of the range, and the plain bytes under
// the label); the first HEAD is coded too, with a length that is not the file's.
TEST_F(E2eCoding, CodedAnswersAreRefusedAndTheirRangesFetchedAgain) {
  const uint64_t size = (3 << 20) + 12345;
  const uint32_t seed = 31;
  m_server.SetReplyFunction([this, size, seed](const RequestRecord& r) {
    ServerReply x;
    x.size = size;
    x.seed = seed;
    bool coded = false;
    if (r.method == "HEAD") {
      coded = r.index == 1;
      x.length = ServerReply::Length::Text;
      x.lengthText = coded ? "1000" : std::to_string(size);
      if (coded) x.contentEncoding = "gzip";
    } else if (r.method == "GET") {
      const int k = ++m_gets;
      coded = k % 3 == 2;
      if (coded) {
        x.contentEncoding = "deflate";
        x.codedBody = k % 2 == 0;
      }
    }
    if (coded) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_coded.insert(r.index);
    }
    return x;
  });
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 120000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(task->GetStatus(), kTaskCompleted);
  EXPECT_EQ(task->GetFileSize(), size);
  EXPECT_TRUE(FileHoldsContent(path, seed, size));

  // Each coded GET's range was asked for again and then answered plain.
  const std::vector<RequestRecord> seen = m_server.Requests();
  const std::set<int> coded = CodedRequests();
  int codedGets = 0;
  for (const RequestRecord& r : seen) {
    if (r.method != "GET" || coded.count(r.index) == 0) continue;
    ++codedGets;
    bool fetchedAgain = false;
    for (const RequestRecord& later : seen) {
      fetchedAgain = fetchedAgain || (later.method == "GET" && later.index > r.index &&
                                      later.range == r.range && coded.count(later.index) == 0);
    }
    EXPECT_TRUE(fetchedAgain) << r.range << " of request " << r.index;
  }
  EXPECT_GE(codedGets, 2);
  for (const RequestRecord& r : seen) EXPECT_EQ(r.Header("Accept-Encoding"), "identity");
}

// From the fourth GET on the server holds another file (another size and content); the HEAD
// reports it too when headFollows, else it keeps the old size, as a cache answering the HEAD
// would.
void E2eCoding::ReplaceAfterThreeGets(bool headFollows) {
  m_server.SetReplyFunction([this, headFollows](const RequestRecord& r) {
    if (r.method == "GET" && ++m_gets == 4) m_replaced = true;
    const bool replaced = m_replaced.load() && (r.method == "GET" || headFollows);
    ServerReply x;
    x.size = replaced ? kNewSize : kOldSize;
    x.seed = replaced ? 42 : 41;
    return x;
  });
}

// Ranges of the new file name another total, so none of their bytes lands in the old file's
// blocks; the pass that starts again finds the new size and fetches the new file anew.
TEST_F(E2eCoding, AFileReplacedAtAnotherSizeIsFetchedAnewNeverMixedIn) {
  ReplaceAfterThreeGets(true);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 60000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(task->GetStatus(), kTaskCompleted);
  EXPECT_EQ(task->GetFileSize(), kNewSize);
  EXPECT_TRUE(FileHoldsContent(path, 42, kNewSize));
}

// While the HEAD still reports the old size, every range of the new file is refused and
// retried without end: nothing completes, nothing fails, no block of the new file is marked,
// and Stop ends it.
TEST_F(E2eCoding, AFileReplacedAtAnotherSizeBehindAnOldHeadIsRetriedUntilStopped) {
  ReplaceAfterThreeGets(false);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->Start();
  ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount("GET") >= 12; }, 60000));
  EXPECT_FALSE(Ended(task)) << m_rec.Describe();
  EXPECT_LT(task->GetDownloadedSize(), kOldSize);
  task->Stop();
  EXPECT_EQ(task->GetStatus(), kTaskStopped);
  ASSERT_TRUE(DrainCallbacks());  // what the pass queued before the stop has been delivered
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackCompleted), 0);
  const ParsedIdx idx = ParseIdx(ReadFileBytes(path + L".idx"));
  ASSERT_TRUE(idx.headerIntact);
  EXPECT_EQ(idx.fileSize, kOldSize);
  EXPECT_GT(std::count(idx.bits.begin(), idx.bits.end(), true), 0);
  EXPECT_EQ(FirstWrongBlock(idx.bits, idx.fileSize, ReadFileBytes(path), 41), -1);
}

}  // namespace
