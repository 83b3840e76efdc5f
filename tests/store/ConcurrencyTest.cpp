#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "httpdown/store/IdxFile.h"
#include "httpdown/store/IdxFileResult.h"
#include "tests/store/StoreTestUtil.h"
#include "tests/support/TempDir.h"

namespace {

struct PassStats {
  std::atomic<int> noBuffer{0};
  std::atomic<int> written{0};
  std::atomic<int> returned{0};
};

// Download threads as the task runs them: take a section, fill it (or fail and give it
// back), hand it over; a thread ends when nothing is left to take. Passes repeat until the
// file is complete, as the task starts a new pass.
void RunPasses(const std::wstring& path, uint64_t size, uint64_t seed, int threads, int failPercent,
               PassStats* stats) {
  for (int pass = 0; pass < 20; ++pass) {
    IdxFile f;
    SYSTEMTIME t = ServerTime();
    const int r = f.Init(path.c_str(), &t, size, FALSE);
    ASSERT_TRUE(r == kIdxCreated || r == kIdxResumed) << r;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, i] {
        std::mt19937 rng(static_cast<unsigned>(seed * 31 + pass * 7 + i));
        for (;;) {
          Section s;
          BYTE* buf = NULL;
          const int got = f.GetSection(&s, &buf);
          if (got == kIdxNoBuffer) ++stats->noBuffer;
          if (got != kIdxOk) return;
          const size_t n = size_t(s.end - s.start);
          FillSource(seed, s.start, buf, n / 2);
          if (rng() % 3 == 0) std::this_thread::yield();
          if (static_cast<int>(rng() % 100) < failPercent) {
            f.ReturnSection(buf, s);
            ++stats->returned;
            continue;
          }
          FillSource(seed, s.start + n / 2, buf + n / 2, n - n / 2);
          EXPECT_EQ(f.WriteSection(buf, s), kIdxOk);
          ++stats->written;
        }
      });
    }
    for (std::thread& th : pool) th.join();
    EXPECT_EQ(f.Finish(), kIdxOk);
    EXPECT_FALSE(f.HasIoError());
    if (f.IsFull()) return;
  }
  ADD_FAILURE() << "not complete after 20 passes";
}

TEST(StoreConcurrency, FiveWritersFillTheFileByteForByte) {
  TempDir dir;
  const uint64_t size = 12 * 524288 + 4321;
  PassStats stats;
  RunPasses(dir.File(L"a.bin"), size, 11, 5, 0, &stats);
  EXPECT_EQ(stats.noBuffer.load(), 0);  // five writers never run the eight buffers dry
  EXPECT_EQ(ReadFileBytes(dir.File(L"a.bin")), SourceString(11, size));
}

TEST(StoreConcurrency, WritersThatFailAndReturnSectionsStillFillTheFile) {
  TempDir dir;
  const uint64_t size = 16 * 524288 + 99;
  PassStats stats;
  RunPasses(dir.File(L"b.bin"), size, 12, 8, 25, &stats);
  EXPECT_GT(stats.returned.load(), 0);
  EXPECT_EQ(ReadFileBytes(dir.File(L"b.bin")), SourceString(12, size));
  const ParsedIdx p = ParseIdx(ReadFileBytes(dir.File(L"b.bin.idx")));
  EXPECT_EQ(p.filled, p.total);
  EXPECT_EQ(CountBits(p.bits), p.total);
}

}  // namespace
