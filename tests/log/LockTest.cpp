#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "httpdown/log/CCriticalSection.h"
#include "httpdown/log/CScopedLock.h"
#include "httpdown/log/CSingleLock.h"
#include "httpdown/log/CSyncObject.h"
#include "tests/support/TestWait.h"

namespace {

// Counts what the holders do to their lock; Unlock can be told to fail.
class CountingLock : public CSyncObject {
 public:
  BOOL Lock(DWORD) override {
    ++locks;
    return lockResult;
  }
  using CSyncObject::Unlock;
  BOOL Unlock() override {
    ++unlocks;
    return unlockResult;
  }
  int locks = 0, unlocks = 0;
  BOOL lockResult = TRUE, unlockResult = TRUE;
};

// The base Lock waits on m_hObject; a mutex gives owned, timed-out and abandoned waits.
class MutexLock : public CSyncObject {
 public:
  MutexLock() { m_hObject = CreateMutexW(NULL, FALSE, NULL); }
  using CSyncObject::Unlock;
  BOOL Unlock() override { return ReleaseMutex(m_hObject); }
};

// Gives the other thread, already at its call, a moment to block in it: this only makes the
// contention likely; what is checked holds however the threads are scheduled.
void LetOtherThreadBlock() {
  Sleep(150);
}

TEST(CriticalSection, IsReentrantWhileAnotherThreadWaits) {
  CCriticalSection cs;
  std::atomic<bool> entered{false};
  std::atomic<bool> trying{false};
  std::atomic<int> unlocks{0};
  int unlocksAtEntry = -1;
  ASSERT_TRUE(cs.Lock(INFINITE));
  ASSERT_TRUE(cs.Lock(0));  // owner locks again, time-out ignored
  std::thread waiter([&] {
    trying = true;
    EXPECT_TRUE(cs.Lock(0));  // blocks despite time-out 0
    unlocksAtEntry = unlocks;
    entered = true;
    cs.Unlock();
  });
  ASSERT_TRUE(WaitUntil([&] { return trying.load(); }, 30000));
  LetOtherThreadBlock();
  EXPECT_FALSE(entered);
  ++unlocks;
  ASSERT_TRUE(cs.Unlock());
  LetOtherThreadBlock();
  EXPECT_FALSE(entered) << "still held once";
  ++unlocks;
  ASSERT_TRUE(cs.Unlock());
  waiter.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(unlocksAtEntry, 2) << "entered while the owner still held it";
}

TEST(CriticalSection, CountedUnlockDoesNothing) {
  CCriticalSection cs;
  LONG prev = 42;
  EXPECT_TRUE(cs.Unlock(1, &prev));
  EXPECT_EQ(prev, 42);
  EXPECT_EQ(cs.m_hObject, (HANDLE)NULL);
  CountingLock other;
  EXPECT_TRUE(other.Unlock(3, &prev));
  EXPECT_EQ(prev, 42);
  EXPECT_EQ(other.unlocks, 0);
}

TEST(SyncObject, BaseLockWaitsOnItsHandle) {
  MutexLock m;
  ASSERT_NE(m.m_hObject, (HANDLE)NULL);
  EXPECT_TRUE(m.Lock(0));
  std::thread other([&] { EXPECT_FALSE(m.Lock(0)) << "owned elsewhere: time-out"; });
  other.join();
  m.Unlock();

  std::thread abandon([&] { EXPECT_TRUE(m.Lock(0)); });  // ends without releasing
  abandon.join();
  EXPECT_TRUE(m.Lock(0)) << "an abandoned mutex counts as owned";
  m.Unlock();
}

TEST(SingleLock, ReleasesOnlyWhatItOwns) {
  struct Case {
    const char* name;
    bool lock, unlockEarly;
    BOOL lockResult, unlockResult;
    int wantUnlocks;
  } cases[] = {
      {"never locked", false, false, TRUE, TRUE, 0},
      {"locked, released at scope end", true, false, TRUE, TRUE, 1},
      {"released early, not again", true, true, TRUE, TRUE, 1},
      {"lock timed out", true, false, FALSE, TRUE, 0},
      {"failed release still owns", true, true, TRUE, FALSE, 2},
  };
  for (const Case& c : cases) {
    CountingLock lock;
    lock.lockResult = c.lockResult;
    lock.unlockResult = c.unlockResult;
    {
      CSingleLock holder(&lock);
      EXPECT_EQ(lock.locks, 0) << c.name << ": construction does not lock";
      if (c.lock) holder.Lock();
      if (c.unlockEarly) holder.Unlock();
    }
    EXPECT_EQ(lock.unlocks, c.wantUnlocks) << c.name;
  }
}

TEST(ScopedLock, UnlocksWhenAnExceptionLeavesTheScope) {
  CountingLock counting;
  CCriticalSection cs;
  EXPECT_THROW(
      {
        CScopedLock a(&counting);
        CScopedLock b(&cs);
        throw std::runtime_error("leave");
      },
      std::runtime_error);
  EXPECT_EQ(counting.locks, 1);
  EXPECT_EQ(counting.unlocks, 1);
  std::atomic<bool> got{false};
  std::thread other([&] {
    CScopedLock g(&cs);
    got = true;
  });
  other.join();
  EXPECT_TRUE(got) << "the critical section was left";
}

}  // namespace
