#include "httpdown/http/CHTTPTaskStatistics.h"

#include <gtest/gtest.h>

#include "tests/http/HttpTestUtil.h"

namespace {

class StatisticsFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_stats.Init()); }
  void TearDown() override { m_stats.Uninit(); }

  // A pool whose tester exists (it hands out one downloader on this thread).
  void MakeTester(CHTTPDownloaderManager& pool) {
    CHTTPBlockDownload* d = NULL;
    ASSERT_TRUE(pool.GetHttpBlockDownloader(&d, NULL));
  }

  ManualTick m_tick;
  CHTTPTaskStatistics m_stats{&m_tick};
};

TEST_F(StatisticsFixture, EachTickPublishesTheBytesOfTheClosedSecond) {
  CHTTPDownloaderManager pool;
  MakeTester(pool);
  ASSERT_TRUE(m_stats.AddNewManager(&pool));
  EXPECT_EQ(pool.GetSpeed(), 0u);
  pool.SpeedTester()->ModifyRecord(12345);
  ASSERT_TRUE(m_tick.Step());
  EXPECT_EQ(pool.GetSpeed(), 12345u);
  ASSERT_TRUE(m_tick.Step());
  EXPECT_EQ(pool.GetSpeed(), 0u);
  m_stats.RemoveManager(&pool);
  pool.ReleaseAll();
}

TEST_F(StatisticsFixture, PoolWithoutTesterDoesNotStopTheWalk) {
  CHTTPDownloaderManager empty;  // never handed out a downloader: no tester
  CHTTPDownloaderManager pool;
  MakeTester(pool);
  ASSERT_TRUE(m_stats.AddNewManager(&empty));
  ASSERT_TRUE(m_stats.AddNewManager(&pool));
  pool.SpeedTester()->ModifyRecord(777);
  ASSERT_TRUE(m_tick.Step());
  EXPECT_EQ(pool.GetSpeed(), 777u);
  EXPECT_EQ(empty.GetSpeed(), 0u);
  m_stats.RemoveManager(&empty);
  m_stats.RemoveManager(&pool);
  pool.ReleaseAll();
}

TEST_F(StatisticsFixture, RegisteringTwiceKeepsOneEntryAndStartsTheTesterOnce) {
  CHTTPDownloaderManager pool;
  MakeTester(pool);
  EXPECT_FALSE(pool.SpeedTester()->IsStarted());
  ASSERT_TRUE(m_stats.AddNewManager(&pool));
  EXPECT_TRUE(pool.SpeedTester()->IsStarted());
  ASSERT_TRUE(m_stats.AddNewManager(&pool));
  EXPECT_EQ(m_stats.ManagerCount(), 1u);
  EXPECT_EQ(pool.SpeedTester()->RecordNum(), 2u);  // the second call closed one slot early
  EXPECT_TRUE(m_stats.RemoveManager(&pool));
  EXPECT_TRUE(m_stats.RemoveManager(&pool));  // not registered any more: still TRUE
  EXPECT_EQ(m_stats.ManagerCount(), 0u);
  pool.ReleaseAll();
}

TEST_F(StatisticsFixture, TesterResetByAStopIsStartedAgainAtTheNextTick) {
  CHTTPDownloaderManager pool;
  MakeTester(pool);
  ASSERT_TRUE(m_stats.AddNewManager(&pool));
  pool.SetControlledSpeed(8);
  pool.DisconnectAll();
  EXPECT_FALSE(pool.SpeedTester()->IsStarted());
  ASSERT_TRUE(m_tick.Step());
  EXPECT_TRUE(pool.SpeedTester()->IsStarted());
  EXPECT_EQ(pool.SpeedTester()->GetAllowedBytes(), 0xFFFFFFFFu);  // the limit went with it
  EXPECT_EQ(pool.GetSpeed(), 0u);
  m_stats.RemoveManager(&pool);
  pool.ReleaseAll();
}

TEST(Statistics, InitTwiceStartsOneThreadAndUninitEmptiesTheList) {
  ManualTick tick;
  CHTTPTaskStatistics stats(&tick);
  ASSERT_TRUE(stats.Init());
  ASSERT_TRUE(stats.Init());
  CHTTPDownloaderManager pool;
  ASSERT_TRUE(stats.AddNewManager(&pool));
  stats.Uninit();
  EXPECT_EQ(stats.ManagerCount(), 0u);
  EXPECT_FALSE(stats.AddNewManager(&pool));  // not initialised any more
}

// The timer ticks by itself; two ticks of a one-second period cannot come sooner than about
// a second apart, however fast the machine (a slow one only makes them later).
TEST(Statistics, RealTimerTicksAboutOncePerSecond) {
  CHTTPTaskStatistics stats;
  const DWORD t0 = GetTickCount();
  ASSERT_TRUE(stats.Init());
  CHTTPDownloaderManager pool;
  CHTTPBlockDownload* d = NULL;
  ASSERT_TRUE(pool.GetHttpBlockDownloader(&d, NULL));
  ASSERT_TRUE(stats.AddNewManager(&pool));
  DWORD slots = pool.SpeedTester()->RecordNum();
  EXPECT_TRUE(WaitUntil([&] { return pool.SpeedTester()->RecordNum() >= slots + 2; }, 30000));
  EXPECT_GE(GetTickCount() - t0, 1500u) << "two ticks came too soon for a one-second timer";
  stats.RemoveManager(&pool);
  stats.Uninit();
  pool.ReleaseAll();
}

}  // namespace
