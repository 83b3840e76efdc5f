#include "httpdown/store/Cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "httpdown/store/IdxFileResult.h"

namespace {

// Memory that can refuse every allocation, and pauses that only count.
class TestMemory : public ICacheMemory {
 public:
  void* Allocate(size_t bytes) override {
    ++allocations;
    return fail ? NULL : DefaultCacheMemory().Allocate(bytes);
  }
  void Release(void* block) override { DefaultCacheMemory().Release(block); }
  void Pause(DWORD ms) override { pauses.push_back(ms); }
  bool fail = false;
  int allocations = 0;
  std::vector<DWORD> pauses;
};

TEST(Cache, HandsOutEightBuffersInAddressOrderThenNone) {
  TestMemory mem;
  Cache c(mem);
  ASSERT_EQ(c.Init(), kIdxOk);
  uint8_t* first = NULL;
  for (uint32_t k = 0; k < 8; ++k) {
    uint8_t* buf = NULL;
    uint32_t given = 0;
    ASSERT_EQ(c.GetBuffer(1000, &buf, &given), kIdxOk);
    if (k == 0) first = buf;
    EXPECT_EQ(buf, first + k * 524288);
    EXPECT_EQ(given, 524288u);
  }
  uint8_t* buf = reinterpret_cast<uint8_t*>(1);
  uint32_t given = 7;
  EXPECT_EQ(c.GetBuffer(1000, &buf, &given), kIdxNoBuffer);
  EXPECT_EQ(buf, reinterpret_cast<uint8_t*>(1));  // untouched
  EXPECT_EQ(given, 7u);
}

TEST(Cache, GivesWholeBuffersWhateverTheRequest) {
  Cache c;
  ASSERT_EQ(c.Init(), kIdxOk);
  for (uint64_t req : {uint64_t(0), uint64_t(524288), uint64_t(100) << 20}) {
    uint8_t* buf = NULL;
    uint32_t given = 0;
    ASSERT_EQ(c.GetBuffer(req, &buf, &given), kIdxOk);
    EXPECT_EQ(given, 524288u) << req;
  }
}

TEST(Cache, ReturnedBuffersQueueBehindTheUntouchedOnes) {
  Cache c;
  ASSERT_EQ(c.Init(), kIdxOk);
  uint8_t *a = NULL, *b = NULL;
  uint32_t n = 0;
  c.GetBuffer(1, &a, &n);
  c.GetBuffer(1, &b, &n);
  uint8_t* ra = a;
  uint8_t* rb = b;
  EXPECT_EQ(c.ReturnBuffer(&ra, n), kIdxOk);
  EXPECT_EQ(ra, nullptr);
  EXPECT_EQ(c.ReturnBuffer(&rb, n), kIdxOk);
  std::vector<uint8_t*> order;
  for (int i = 0; i < 8; ++i) {
    uint8_t* buf = NULL;
    ASSERT_EQ(c.GetBuffer(1, &buf, &n), kIdxOk);
    order.push_back(buf);
  }
  for (int i = 0; i < 6; ++i) EXPECT_EQ(order[i], a + (i + 2) * 524288);
  EXPECT_EQ(order[6], a);
  EXPECT_EQ(order[7], b);
}

TEST(Cache, RefusesABufferThatIsNotOut) {
  Cache c;
  ASSERT_EQ(c.Init(), kIdxOk);
  uint8_t* a = NULL;
  uint32_t n = 0;
  c.GetBuffer(1, &a, &n);
  uint8_t stray[16];
  struct Case {
    const char* name;
    uint8_t* ptr;
  } cases[] = {
      {"never handed out", a + 524288},
      {"inside a buffer", a + 100},
      {"not from the cache", stray},
  };
  for (const Case& k : cases) {
    uint8_t* p = k.ptr;
    EXPECT_EQ(c.ReturnBuffer(&p, 524288), kIdxFailed) << k.name;
    EXPECT_EQ(p, k.ptr) << k.name;
  }
  EXPECT_EQ(c.FreeCount(), 7u);
  uint8_t* p = a;
  EXPECT_EQ(c.ReturnBuffer(&p, 524288), kIdxOk);
  p = a;
  EXPECT_EQ(c.ReturnBuffer(&p, 524288), kIdxFailed);  // twice would hand it to two threads
  EXPECT_EQ(c.FreeCount(), 8u);
}

TEST(Cache, FailedAllocationFailsInitAfterTenPauses) {
  TestMemory mem;
  mem.fail = true;
  Cache c(mem);
  EXPECT_EQ(c.Init(), kIdxFailed);
  EXPECT_EQ(mem.allocations, 10);
  EXPECT_EQ(mem.pauses, std::vector<DWORD>(10, 1000));
  uint8_t* buf = NULL;
  uint32_t n = 0;
  EXPECT_EQ(c.GetBuffer(1, &buf, &n), kIdxNoBuffer);
  mem.fail = false;  // a later attempt that succeeds stops at once
  mem.pauses.clear();
  EXPECT_EQ(c.Init(), kIdxOk);
  EXPECT_TRUE(mem.pauses.empty());
  EXPECT_EQ(c.FreeCount(), 8u);
}

}  // namespace
