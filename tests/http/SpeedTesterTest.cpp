#include "httpdown/http/CSpeedTester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(SpeedTester, FreshTesterCountsAndGrantsNothing) {
  CSpeedTester t;
  EXPECT_EQ(t.GetAllowedBytes(), 0u);
  t.ModifyRecord(500);
  EXPECT_EQ(t.ComputeSpeed(), 0u);  // the start; the 500 bytes were not counted
  EXPECT_EQ(t.GetAllowedBytes(), 0xFFFFFFFFu);
  EXPECT_EQ(t.ComputeSpeed(), 0u);
}

TEST(SpeedTester, BudgetIsLimitTimesKiBPerSlot) {
  CSpeedTester t;
  t.m_limitKB = 100;
  t.ComputeSpeed();
  EXPECT_EQ(t.GetAllowedBytes(), 100u * 1024);
  t.ModifyRecord(1000);
  EXPECT_EQ(t.GetAllowedBytes(), 100u * 1024 - 1000);
  t.ModifyRecord(100 * 1024 - 1000);
  EXPECT_EQ(t.GetAllowedBytes(), 0u);
  t.ModifyRecord(7);  // an over-booked slot still grants nothing
  EXPECT_EQ(t.GetAllowedBytes(), 0u);
  EXPECT_EQ(t.ComputeSpeed(), 100u * 1024 + 7);
  EXPECT_EQ(t.GetAllowedBytes(), 100u * 1024);  // the next slot is not reduced
}

TEST(SpeedTester, RingKeepsTenSlotsAndReturnsTheClosedOne) {
  CSpeedTester t;
  t.ComputeSpeed();
  for (DWORD i = 1; i <= 12; ++i) {
    t.ModifyRecord(i * 10);
    EXPECT_EQ(t.ComputeSpeed(), i * 10) << "call " << i;
    EXPECT_EQ(t.RecordNum(), std::min<DWORD>(i + 1, 10)) << "call " << i;
  }
  EXPECT_EQ(t.RecordPos(), 3u);
  EXPECT_EQ(t.GetAllowedBytes(), 0xFFFFFFFFu);
}

TEST(SpeedTester, ResetRemovesLimitAndRestartsOnNextCompute) {
  CSpeedTester t;
  t.m_limitKB = 4;
  t.ComputeSpeed();
  t.ModifyRecord(100);
  t.Reset();
  EXPECT_FALSE(t.IsStarted());
  EXPECT_EQ(t.m_limitKB.load(), 0u);
  EXPECT_EQ(t.GetAllowedBytes(), 0u);
  EXPECT_EQ(t.ComputeSpeed(), 0u);
  EXPECT_EQ(t.RecordNum(), 1u);
  t.ModifyRecord(30);
  EXPECT_EQ(t.ComputeSpeed(), 30u);
}

// Download threads and the statistics tick keep using the tester while another thread
// resets it (a stop): nothing may hang, crash or count into a freed slot.
TEST(SpeedTester, ResetIsSafeWhileOtherThreadsUseTheTester) {
  CSpeedTester t;
  t.m_limitKB = 64;
  t.ComputeSpeed();
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int i = 0; i < 4; ++i) {
    users.emplace_back([&] {
      while (!stop) {
        if (t.GetAllowedBytes() > 0) t.ModifyRecord(16);
      }
    });
  }
  std::thread ticker([&] {
    while (!stop) t.ComputeSpeed();
  });
  for (int i = 0; i < 300; ++i) {
    t.Reset();
    t.m_limitKB = 64;
  }
  stop = true;
  for (std::thread& u : users) u.join();
  ticker.join();
  EXPECT_LE(t.RecordNum(), 10u);
  t.Reset();
  EXPECT_EQ(t.ComputeSpeed(), 0u);
}

}  // namespace
