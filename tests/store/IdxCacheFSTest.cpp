#include "httpdown/store/IdxCacheFS.h"

#include <gtest/gtest.h>
#include <string.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "httpdown/store/IdxFileResult.h"
#include "httpdown/store/WinFileOps.h"

// Found by argument lookup, so they live beside Section.
bool operator==(const Section& a, const Section& b) {
  return a.start == b.start && a.end == b.end;
}
std::ostream& operator<<(std::ostream& o, const Section& s) {
  return o << "[" << s.start << ", " << s.end << ")";
}

namespace {

const uint64_t K = 1024;
const uint64_t M = 1024 * 1024;

// A scheduler over an in-memory block area; marked lists the blocks already on disk.
class Scheduler {
 public:
  explicit Scheduler(uint64_t fileSize,
                     std::initializer_list<std::pair<uint32_t, uint32_t>> marked = {},
                     BOOL wholeDigestBlocks = FALSE, IFileOps& ops = DefaultFileOps())
      : m_fs(ops, DefaultCacheMemory()) {
    const uint32_t total = static_cast<uint32_t>((fileSize + 16383) / 16384);
    m_area.assign(8 + (total + 7) / 8, 0);
    memcpy(&m_area[0], &total, 4);
    for (auto run : marked)
      for (uint32_t i = run.first; i <= run.second; ++i) m_area[8 + i / 8] |= 0x80 >> (i % 8);
    EXPECT_EQ(
        m_fs.Init(fileSize, m_area.data(), static_cast<uint32_t>(m_area.size()), wholeDigestBlocks),
        kIdxOk);
  }
  struct Out {
    int result;
    Section section;
    uint8_t* buffer;
  };
  Out Get() {
    Out o = {0, {0, 0}, NULL};
    o.result = m_fs.GetSection(&o.section, &o.buffer);
    return o;
  }
  std::vector<Section> Need() const {
    return std::vector<Section>(m_fs.NeedList().begin(), m_fs.NeedList().end());
  }
  IdxCacheFS m_fs;
  std::vector<uint8_t> m_area;
};

TEST(IdxCacheFS, HandsOutANewFileLowestFirstInWholeSections) {
  Scheduler s(M + 100);
  EXPECT_EQ(s.Need(), (std::vector<Section>{{0, M + 100}}));
  const Section want[] = {{0, 512 * K}, {512 * K, M}, {M, M + 100}};
  for (const Section& w : want) {
    Scheduler::Out o = s.Get();
    ASSERT_EQ(o.result, kIdxOk);
    EXPECT_EQ(o.section, w);
  }
  EXPECT_EQ(s.Get().result, kIdxAllInFlight);
}

TEST(IdxCacheFS, ResumedFileStartsWithTheLowestMissingRun) {
  // 65 blocks, 0-31 and 40-63 on disk.
  Scheduler s(M + 100, {{0, 31}, {40, 63}});
  EXPECT_EQ(s.Need(), (std::vector<Section>{{512 * K, 40 * 16 * K}, {M, M + 100}}));
  EXPECT_EQ(s.Get().section, (Section{512 * K, 40 * 16 * K}));
  EXPECT_EQ(s.Get().section, (Section{M, M + 100}));
}

TEST(IdxCacheFS, CompleteFileNeedsNoBuffers) {
  Scheduler s(0);
  EXPECT_EQ(s.Get().result, kIdxFileDone);
  EXPECT_EQ(s.m_fs.FreeBuffers(), 0u);
  Scheduler full(3 * 16 * K, {{0, 2}});
  EXPECT_EQ(full.Get().result, kIdxFileDone);
}

TEST(IdxCacheFS, NinthSectionWithNothingParkedFindsNoBuffer) {
  Scheduler s(8 * M);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(s.Get().result, kIdxOk);
  Scheduler::Out o = s.Get();
  EXPECT_EQ(o.result, kIdxNoBuffer);
  EXPECT_EQ(s.Need(), (std::vector<Section>{{4 * M, 8 * M}}));  // unchanged
}

// All eight sections of a 4 MiB file out; then some are given back in the listed order.
struct MergeCase {
  const char* name;
  std::vector<int> returned;  // section numbers, 512 KiB each
  std::vector<Section> wantNeed;
};

Section S(int first, int last) {
  return {first * 512 * K, (last + 1) * 512 * K};
}

TEST(IdxCacheFS, ReturnedSectionsMergeBackInFileOrder) {
  const MergeCase cases[] = {
      {"into an empty list", {3}, {S(3, 3)}},
      {"apart", {3, 5}, {S(3, 3), S(5, 5)}},
      {"after the last, touching", {3, 4}, {S(3, 4)}},
      {"before the first, touching", {4, 3}, {S(3, 4)}},
      {"between two it touches: three join", {2, 4, 3}, {S(2, 4)}},
      {"before the first, apart", {5, 1}, {S(1, 1), S(5, 5)}},
      {"between two, touching neither", {1, 5, 3}, {S(1, 1), S(3, 3), S(5, 5)}},
      {"between two, touching the next", {1, 5, 4}, {S(1, 1), S(4, 5)}},
      {"between two, touching the previous", {1, 5, 2}, {S(1, 2), S(5, 5)}},
  };
  for (const MergeCase& c : cases) {
    Scheduler s(4 * M);
    std::vector<Scheduler::Out> out;
    for (int i = 0; i < 8; ++i) out.push_back(s.Get());
    for (int k : c.returned)
      EXPECT_EQ(s.m_fs.ReturnSection(out[k].buffer, out[k].section), kIdxOk) << c.name;
    EXPECT_EQ(s.Need(), c.wantNeed) << c.name;
    EXPECT_EQ(s.m_fs.FreeBuffers(), c.returned.size()) << c.name;
    // The lowest returned range is the next one handed out.
    EXPECT_EQ(s.Get().section.start, c.wantNeed[0].start) << c.name;
  }
}

TEST(IdxCacheFS, ReturnedLowSectionIsHandedOutAgainFirst) {
  Scheduler s(2 * M);
  Scheduler::Out a = s.Get();
  Scheduler::Out b = s.Get();
  s.m_fs.ReturnSection(a.buffer, a.section);
  EXPECT_EQ(s.Need(), (std::vector<Section>{{0, 512 * K}, {M, 2 * M}}));
  EXPECT_EQ(s.Get().section, a.section);
  (void)b;
}

TEST(IdxCacheFS, OnlyTheExactSectionInFlightCanBeWrittenOrReturned) {
  Scheduler s(2 * M);
  Scheduler::Out a = s.Get();  // [0, 512K)
  Scheduler::Out b = s.Get();  // [512K, 1M)
  struct Case {
    const char* name;
    Section section;
    uint8_t* buffer;
  } cases[] = {
      {"shorter", {0, 256 * K}, a.buffer},
      {"starts later", {16 * K, 512 * K}, a.buffer},
      {"spans two in flight", {0, M}, a.buffer},
      {"other buffer", a.section, b.buffer},
      {"not handed out", {M, M + 512 * K}, a.buffer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.m_fs.WriteSection(c.buffer, c.section), kIdxNotInFlight) << c.name;
    EXPECT_EQ(s.m_fs.ReturnSection(c.buffer, c.section), kIdxOk) << c.name;
    EXPECT_EQ(s.Need(), (std::vector<Section>{{M, 2 * M}})) << c.name;
    EXPECT_EQ(s.m_fs.FreeBuffers(), 6u) << c.name;
  }
  EXPECT_EQ(s.m_fs.WriteSection(a.buffer, a.section), kIdxOk);
  EXPECT_EQ(s.m_fs.WriteSection(a.buffer, a.section), kIdxNotInFlight);  // twice
  EXPECT_EQ(s.m_fs.ReturnSection(a.buffer, a.section), kIdxOk);          // parked: changes nothing
  EXPECT_EQ(s.Need(), (std::vector<Section>{{M, 2 * M}}));
}

TEST(IdxCacheFS, DigestModeWidensMissingRangesToWholeDigestBlocks) {
  // 129 blocks; on disk: 0-39 (up to 640 KiB) and 64-70 (1 MiB to 1 MiB + 112 KiB).
  Scheduler s(2 * M + 100, {{0, 39}, {64, 70}}, TRUE);
  EXPECT_EQ(s.Need(), (std::vector<Section>{{512 * K, 2 * M + 100}}));
  const Section want[] = {
      {512 * K, M}, {M, M + 512 * K}, {M + 512 * K, 2 * M}, {2 * M, 2 * M + 100}};
  for (const Section& w : want) EXPECT_EQ(s.Get().section, w);

  Scheduler plain(2 * M + 100, {{0, 39}, {64, 70}});
  EXPECT_EQ(plain.Need(), (std::vector<Section>{{640 * K, M}, {M + 112 * K, 2 * M + 100}}));
}

// Records where the write-back puts its bytes; no disk is touched.
class RecordingOps : public WinFileOps {
 public:
  BOOL Seek(HANDLE, uint64_t offset) override {
    seeks.push_back(offset);
    return TRUE;
  }
  BOOL Write(HANDLE, const void*, DWORD n, DWORD* done) override {
    writes.push_back(n);
    *done = n;
    return TRUE;
  }
  BOOL Flush(HANDLE) override { return TRUE; }
  BOOL FlushView(const void*, SIZE_T) override { return TRUE; }
  std::vector<uint64_t> seeks;
  std::vector<DWORD> writes;
};

TEST(IdxCacheFS, WriteBackPastFourGiBKeepsItsOffsetsAndMarksTheLastBlocks) {
  // Everything below 4 GiB on disk; 600 KiB (38 blocks) beyond it missing.
  const uint64_t size = 4096 * M + 600 * K;
  RecordingOps ops;
  Scheduler s(size, {{0, 262143}}, FALSE, ops);
  EXPECT_EQ(s.Need(), (std::vector<Section>{{4096 * M, size}}));
  Scheduler::Out a = s.Get(), b = s.Get();
  EXPECT_EQ(a.section, (Section{4096 * M, 4096 * M + 512 * K}));
  EXPECT_EQ(b.section, (Section{4096 * M + 512 * K, size}));
  ASSERT_EQ(s.m_fs.WriteSection(b.buffer, b.section), kIdxOk);
  ASSERT_EQ(s.m_fs.WriteSection(a.buffer, a.section), kIdxOk);
  s.m_fs.Flush();
  EXPECT_EQ(ops.seeks, (std::vector<uint64_t>{4096 * M, 4096 * M + 512 * K}));
  EXPECT_EQ(ops.writes, (std::vector<DWORD>{512 * K, 88 * K}));
  EXPECT_EQ(s.m_fs.GetBitmap().GetFilledBit(), 262144u + 38u);
  EXPECT_TRUE(s.m_fs.GetBitmap().IsFull());
}

}  // namespace
