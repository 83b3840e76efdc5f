// A real partial download whose ".idx" is then damaged in one field, as a disk error, another
// tool or a hand may leave it: a new task on the same path never takes it for complete, never
// reports more than its blocks mark, and completes the source's bytes against a healthy server,
// whether it resumes the index or replaces it.
#include <string.h>

#include "tests/engine/EngineTestUtil.h"
#include "tests/store/StoreTestUtil.h"

namespace {

const uint64_t kSize = 8 << 20;
const uint32_t kSeed = 61;
// Where the fields of an index for "setup.bin" (9 UTF-16 units) lie.
const size_t kNameLengthAt = 33;
const size_t kFileSizeAt = 37 + 18 + 32;
const size_t kDownloadedAt = kFileSizeAt + 8;
const size_t kBlockAreaAt = kDownloadedAt + 8;
const uint64_t kBlocks = kSize / 16384;
const size_t kIndexLength = kBlockAreaAt + 8 + kBlocks / 8;

void Put32(std::string* b, size_t at, uint32_t v) {
  memcpy(&(*b)[at], &v, 4);
}
void Put64(std::string* b, size_t at, uint64_t v) {
  memcpy(&(*b)[at], &v, 8);
}
uint64_t Get64(const std::string& b, size_t at) {
  uint64_t v = 0;
  memcpy(&v, b.data() + at, 8);
  return v;
}

struct Damage {
  const char* name;
  void (*apply)(std::string* index, std::string* data);
  bool resumable;  // only a field that nothing is built from: the index must still be used
};

const Damage kDamages[] = {
    {"NothingDamaged", [](std::string*, std::string*) {}, true},
    {"DownloadedSetToTheFileSize",
     [](std::string* i, std::string*) { Put64(i, kDownloadedAt, kSize); }, true},
    {"DownloadedOneAboveTheFileSize",
     [](std::string* i, std::string*) { Put64(i, kDownloadedAt, kSize + 1); }, true},
    {"DownloadedWithAHighBitFlipped",
     [](std::string* i, std::string*) {
       Put64(i, kDownloadedAt, Get64(*i, kDownloadedAt) ^ (uint64_t(1) << 40));
     },
     true},
    {"FilledCounterAndDownloadedClaimEveryBlock",
     [](std::string* i, std::string*) {
       Put64(i, kDownloadedAt, kSize);
       Put32(i, kBlockAreaAt + 4, static_cast<uint32_t>(kBlocks));
     },
     true},
    {"NameLengthOneMore", [](std::string* i, std::string*) { Put32(i, kNameLengthAt, 10); }, false},
    {"NameLengthOneLess", [](std::string* i, std::string*) { Put32(i, kNameLengthAt, 8); }, false},
    {"AnotherName", [](std::string* i, std::string*) { (*i)[37] = 'x'; }, false},
    {"SignatureChanged", [](std::string* i, std::string*) { (*i)[4] ^= 0x20; }, false},
    {"DataFileLongerThanTheStoredSize",
     [](std::string* i, std::string* d) {
       Put64(i, kDownloadedAt, kSize);
       d->push_back('x');
     },
     false},
    {"DataFileShorterThanTheStoredSize",
     [](std::string* i, std::string* d) {
       Put64(i, kDownloadedAt, kSize);
       d->resize(d->size() - 1);
     },
     false},
    {"StoredSizeOfSixTiBWithABlockAreaToMatch",
     [](std::string* i, std::string*) {
       const uint64_t size = uint64_t(6) << 40;
       Put64(i, kFileSizeAt, size);
       // Every other block marked: listing the missing ones would take gigabytes.
       i->resize(kBlockAreaAt + 8 + static_cast<size_t>(size / 16384 / 8), '\xAA');
     },
     false},
    {"StoredSizeTheLargestTheFormatAllows",
     [](std::string* i, std::string*) { Put64(i, kFileSizeAt, 0xFFFFFFFFull * 16384); }, false},
};

void PrintTo(const Damage& d, std::ostream* os) {
  *os << d.name;
}

class E2eDamagedIndex : public E2eTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(E2eDamagedIndex, IsNeverBelievedPastWhatItShowsAndTheDownloadCompletes) {
  const Damage& c = GetParam();
  const std::wstring path = m_dir.File(L"setup.bin");
  {
    IHttpDownTask* task = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartUntilBytes(PacedReply(kSize, kSeed), path, &task));
    task->Stop();
    HttpDownDestoryTask(&task);
  }
  std::string index = ReadFileBytes(path + L".idx");
  std::string data = ReadFileBytes(path);
  const ParsedIdx partial = ParseIdx(index);
  ASSERT_TRUE(partial.headerIntact);
  ASSERT_EQ(index.size(), kIndexLength);
  const uint64_t marked = MarkedBytes(partial);
  ASSERT_GT(marked, 0u);
  ASSERT_LT(marked, kSize) << "the fixture needs a partial download";

  c.apply(&index, &data);
  WriteFileBytes(path + L".idx", index);
  WriteFileBytes(path, data);

  ServerReply reply;
  reply.size = kSize;
  reply.seed = kSeed;
  m_server.SetReply(reply);
  m_server.ClearLog();
  const uint64_t sentBefore = m_server.BodyBytesSent();
  IHttpDownTask* next = NewTask(m_server.Url(), path);
  ASSERT_NE(next, nullptr);
  if (c.resumable) {
    EXPECT_EQ(next->GetStatus(), kTaskStopped);
    EXPECT_EQ(next->GetDownloadedSize(), marked);
  } else {
    EXPECT_NE(next->GetStatus(), kTaskCompleted);
    EXPECT_LE(next->GetDownloadedSize(), marked);
  }
  next->Start();
  ASSERT_TRUE(WaitEnd(next, 60000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(next->GetStatus(), kTaskCompleted);
  EXPECT_TRUE(FileHoldsContent(path, kSeed, kSize));

  // Used or replaced, the index is the one of this file: nothing grew it to a stored size.
  const std::string after = ReadFileBytes(path + L".idx");
  EXPECT_EQ(after.size(), kIndexLength);
  EXPECT_EQ(ParseIdx(after).fileSize, kSize);
  if (c.resumable) {
    EXPECT_EQ(RefetchedMarkedRange(m_server.Requests(), 0, partial.bits), "");
    EXPECT_EQ(m_server.BodyBytesSent() - sentBefore, kSize - marked);
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, E2eDamagedIndex, ::testing::ValuesIn(kDamages), CaseName());

}  // namespace
