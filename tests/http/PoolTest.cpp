#include "httpdown/http/CHTTPDownloaderManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "httpdown/http/CHTTPTaskStatistics.h"
#include "tests/http/HttpTestUtil.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestWait.h"

namespace {

const uint32_t kSeed = 5;

class PoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProxyEnvironment();
    ServerReply r;
    r.size = 16 << 20;
    r.seed = kSeed;
    m_server.SetReply(r);
  }

  LogCapture m_log;
  TestHttpServer m_server;
  HookConfig m_hook;
};

TEST_F(PoolFixture, OneDownloaderPerThread) {
  CHTTPDownloaderManager pool(&TestRequestHook);
  CHTTPBlockDownload* first = NULL;
  CHTTPBlockDownload* again = NULL;
  ASSERT_TRUE(pool.GetHttpBlockDownloader(&first, &m_hook));
  ASSERT_TRUE(pool.GetHttpBlockDownloader(&again, &m_hook));
  EXPECT_EQ(first, again);
  std::vector<std::thread> threads;
  std::vector<CHTTPBlockDownload*> got(3, NULL);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { pool.GetHttpBlockDownloader(&got[i], &m_hook); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(pool.DownloaderCount(), 4u);
  for (CHTTPBlockDownload* d : got) {
    EXPECT_NE(d, nullptr);
    EXPECT_NE(d, first);
  }
  pool.ReleaseAll();
  EXPECT_EQ(pool.DownloaderCount(), 0u);
  EXPECT_EQ(pool.SpeedTester(), nullptr);
}

TEST_F(PoolFixture, EmptyPoolHasNoLimitToSetAndReleasesQuietly) {
  CHTTPDownloaderManager pool;
  EXPECT_FALSE(pool.SetControlledSpeed(10));
  EXPECT_EQ(m_log.Count("[CHTTPDownloaderManager] [SetControlledSpeed] record is null"), 1);
  EXPECT_EQ(pool.GetSpeed(), 0u);
  pool.DisconnectAll();
  pool.ReleaseAll();
}

// Stop from another thread while blocks are running, some of them on a paced server and
// some on one that has gone silent mid-body. Every GET must come back (within the receive
// time-out), fail, and leave its buffer alone from then on.
TEST_F(PoolFixture, DisconnectAllEndsRunningGetsAndNoBufferChangesAfterwards) {
  ServerReply paced;
  paced.size = 16 << 20;
  paced.seed = kSeed;
  paced.bytesPerSecond = 32 * 1024;  // a block takes 16 s: still running at the stop
  ServerReply silent = paced;
  silent.bytesPerSecond = 0;
  silent.fault = ServerReply::Fault::StallInBody;
  silent.faultAfter = 200000;
  silent.stallMs = 30000;
  m_server.SetReplyFunction(
      [&](const RequestRecord& r) { return r.path == "/silent.bin" ? silent : paced; });

  CHTTPDownloaderManager pool(&TestRequestHook);
  const int kThreads = 5;
  const int kPaced = 3;
  std::vector<std::vector<BYTE>> buffers(kThreads, std::vector<BYTE>(524288, 0));
  std::vector<std::vector<BYTE>> atReturn(kThreads);
  std::vector<BlockDownloadResult> results(kThreads, kBlockOk);
  std::vector<BlockDownloadResult> later(kThreads, kBlockOk);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  auto start = [&](int i) {
    threads.emplace_back([&, i] {
      CHTTPBlockDownload* d = NULL;
      if (!pool.GetHttpBlockDownloader(&d, &m_hook)) return;
      d->SetUrl(m_server.Url(i < kPaced ? "/paced.bin" : "/silent.bin").c_str());
      ++ready;
      DWORD more = 0;
      results[i] =
          d->DownloadBlock(static_cast<ULONGLONG>(i) * 524288, 524288, buffers[i].data(), &more);
      atReturn[i] = buffers[i];
      later[i] = d->DownloadBlock(0, 1000, buffers[i].data(), &more);
    });
  };
  // Each GET is well inside its body at the stop: the paced ones sending, the silent ones
  // stalled. The silent ones start last, so that the stop comes before their time-out.
  auto inBody = [&](const std::string& path, uint64_t bytes, int count) {
    return WaitUntil(
        [&] {
          int n = 0;
          for (const RequestRecord& r : m_server.Requests())
            n += r.path == path && m_server.ConnectionBodyBytes(r.connection) >= bytes;
          return n >= count;
        },
        30000);
  };
  for (int i = 0; i < kPaced; ++i) start(i);
  EXPECT_TRUE(inBody("/paced.bin", 16 * 1024, kPaced));
  for (int i = kPaced; i < kThreads; ++i) start(i);
  ASSERT_TRUE(WaitUntil([&] { return ready == kThreads; }, 30000));
  EXPECT_TRUE(inBody("/silent.bin", silent.faultAfter, kThreads - kPaced));
  // Every GET must be on the wire before the count is taken, or a late one would look like
  // a GET sent after the stop.
  EXPECT_EQ(m_server.RequestCount("GET"), kThreads);
  int getsBefore = m_server.RequestCount("GET");
  pool.DisconnectAll();
  for (std::thread& t : threads) t.join();
  // Anything still writing into a buffer would show once the server has seen every
  // connection end: no byte is on its way any more.
  EXPECT_TRUE(WaitUntil([&] { return m_server.OpenConnections() == 0; }, 30000));
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(results[i], kBlockOk);
    EXPECT_NE(later[i], kBlockOk);
    EXPECT_TRUE(buffers[i] == atReturn[i]);
  }
  EXPECT_EQ(m_server.RequestCount("GET"), getsBefore);  // nothing sent after the stop
  pool.ReleaseAll();
}

// Blocks under a pool limit of L KiB/s for at least ten slots: each one-second slot stays
// within L KiB plus one read per thread, and the pool's speed figures add up to exactly the
// bytes the server sent.
void RunUnderLimit(TestHttpServer& server, HookConfig& hook, int threadCount) {
  const DWORD kLimitKB = 64;
  const DWORD kBlock = 64 * 1024;
  const int kBlocksTotal = 11;  // eleven seconds' worth of budget
  RecordingWinHttp api;
  ManualTick tick;
  CHTTPTaskStatistics stats(&tick);
  ASSERT_TRUE(stats.Init());
  CHTTPDownloaderManager pool(&TestRequestHook, &api);
  CHTTPBlockDownload* mainDl = NULL;
  ASSERT_TRUE(pool.GetHttpBlockDownloader(&mainDl, &hook));
  ASSERT_TRUE(stats.AddNewManager(&pool));
  ASSERT_TRUE(pool.SetControlledSpeed(kLimitKB));

  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::atomic<int> running{threadCount};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&] {
      CHTTPBlockDownload* d = NULL;
      if (pool.GetHttpBlockDownloader(&d, &hook) && d->SetUrl(server.Url().c_str())) {
        std::vector<BYTE> buf(kBlock);
        for (int b; (b = next++) < kBlocksTotal;) {
          DWORD more = 0;
          if (d->DownloadBlock(static_cast<ULONGLONG>(b) * kBlock, kBlock, buf.data(), &more) !=
                  kBlockOk ||
              TestHttpServer::FirstMismatch(kSeed, static_cast<ULONGLONG>(b) * kBlock, buf.data(),
                                            kBlock) != -1) {
            ++failures;
          }
        }
      }
      --running;
    });
  }
  // A slot lasts a real second, as under the statistics timer, so reads wait for their budget
  // across it; it closes only once its budget is spent (or the blocks are done), so a slow
  // machine takes more seconds, never more slots.
  std::vector<DWORD> slots;
  bool spent = true;
  for (int s = 0; s < 60 && running > 0 && spent; ++s) {
    Sleep(1000);
    spent = WaitUntil([&] { return running == 0 || pool.SpeedTester()->GetAllowedBytes() == 0; },
                      30000);
    ASSERT_TRUE(tick.Step());
    slots.push_back(pool.GetSpeed());
  }
  EXPECT_TRUE(spent) << "a slot's budget was never spent";
  EXPECT_EQ(running.load(), 0) << "the blocks did not end within 60 slots";
  pool.SpeedTester()->m_limitKB = 0;  // lets the threads end after a failure above
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(tick.Step());
  slots.push_back(pool.GetSpeed());

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(slots.size(), 10u);
  const DWORD bound = kLimitKB * 1024 + threadCount * api.MaxRead();
  uint64_t total = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_LE(slots[i], bound) << "slot " << i;
    total += slots[i];
  }
  // The server counts a chunk once it is handed over, which may be after the client has read
  // it; the connections stay open for reuse, so the count is awaited.
  const uint64_t want = static_cast<uint64_t>(kBlocksTotal) * kBlock;
  EXPECT_TRUE(WaitUntil([&] { return server.BodyBytesSent() >= want; }, 30000));
  EXPECT_EQ(total, server.BodyBytesSent());
  EXPECT_EQ(server.BodyBytesSent(), want);
  stats.RemoveManager(&pool);
  pool.ReleaseAll();
  stats.Uninit();
}

TEST_F(PoolFixture, SpeedLimitHoldsWithOneThread) {
  RunUnderLimit(m_server, m_hook, 1);
}

TEST_F(PoolFixture, SpeedLimitHoldsWithFiveThreads) {
  RunUnderLimit(m_server, m_hook, 5);
}

}  // namespace
