#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "httpdown/store/IdxFile.h"
#include "httpdown/store/IdxFileResult.h"
#include "tests/store/FaultyFileOps.h"
#include "tests/store/StoreTestUtil.h"
#include "tests/support/TempDir.h"

namespace {

// "setup.exe", 16385 bytes (two blocks), server time 2024-05-14 10:30, as a new index holds
// it. Bytes 71 to 86 are the data file's own time and differ from run to run.
const unsigned char kNewIndex[] = {
    0x1D, 0x00, 0x00, 0x00,  // signature length 29
    'V',  'E',  'S',  'K',  ' ',  'c',  'o',  'p',  'y',  'w',  'r',  'i', 't', 'e',  ' ',
    'v',  '=',  '1',  '.',  '0',  ' ',  'f',  'i',  'l',  'e',  'i',  'd', 'x', 0x00,  // signature
    0x09, 0x00, 0x00, 0x00,  // name length
    's',  0,    'e',  0,    't',  0,    'u',  0,    'p',  0,    '.',  0,   'e', 0,    'x',
    0,    'e',  0,    0xE8, 0x07, 0x05, 0x00, 0x02, 0x00, 0x0E, 0x00,  // lastModified
    0x0A, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0,    0,    0,    0,   0,   0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,  // dataFileTime (masked)
    0x01, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,     // fileSize 16385
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,     // downloadedSize
    0x02, 0x00, 0x00, 0x00,                             // totalBlocks
    0x00, 0x00, 0x00, 0x00,                             // filledBlocks
    0x00,                                               // bitmap
};
const size_t kTimeAt = 71;
const size_t kHeader = 103;

std::string Masked(std::string b) {
  if (b.size() >= kTimeAt + 16) memset(&b[kTimeAt], 0, 16);
  return b;
}

class IdxFormat : public ::testing::Test {
 protected:
  std::wstring Data() const { return m_dir.File(L"setup.exe"); }
  std::wstring Index() const { return Data() + L".idx"; }
  int InitFresh(uint64_t size) {
    IdxFile f;
    SYSTEMTIME t = ServerTime();
    return f.Init(Data().c_str(), &t, size, FALSE);
  }
  uint64_t Query(uint64_t* downloaded) {
    IdxFile f;
    return f.Query(Data().c_str(), downloaded);
  }
  TempDir m_dir;
};

TEST_F(IdxFormat, NewIndexMatchesTheGoldenBytes) {
  ASSERT_EQ(InitFresh(16385), kIdxCreated);
  const std::string want(reinterpret_cast<const char*>(kNewIndex), sizeof(kNewIndex));
  const std::string got = ReadFileBytes(Index());
  EXPECT_EQ(Masked(got), want);
  SYSTEMTIME dataTime;
  memcpy(&dataTime, got.data() + kTimeAt, 16);
  SYSTEMTIME now;
  GetSystemTime(&now);
  EXPECT_EQ(dataTime.wYear, now.wYear);  // the data file's time, in UTC
  EXPECT_EQ(ReadFileBytes(Data()).size(), 16385u);
}

TEST_F(IdxFormat, FinishedIndexHoldsItsBlocksAndSize) {
  {
    IdxFile f;
    SYSTEMTIME t = ServerTime();
    ASSERT_EQ(f.Init(Data().c_str(), &t, 16385, FALSE), kIdxCreated);
    FetchAll(f, 7);
    ASSERT_TRUE(f.IsFull());
  }
  std::string want(reinterpret_cast<const char*>(kNewIndex), sizeof(kNewIndex));
  const unsigned char done[] = {0x01, 0x40, 0, 0, 0, 0, 0, 0};  // downloadedSize 16385
  memcpy(&want[95], done, 8);
  want[107] = 2;           // filledBlocks
  want[111] = char(0xC0);  // both blocks
  EXPECT_EQ(Masked(ReadFileBytes(Index())), want);
  EXPECT_EQ(ReadFileBytes(Data()), SourceString(7, 16385));
  uint64_t downloaded = 0;
  EXPECT_EQ(Query(&downloaded), 16385u);
  EXPECT_EQ(downloaded, 16385u);
}

TEST_F(IdxFormat, BlockCountsFollowTheSize) {
  struct Case {
    uint64_t size;
    uint32_t blocks;
    size_t bitmapBytes;
  } cases[] = {{0, 0, 0}, {16384, 1, 1}, {16385, 2, 1}, {131072, 8, 1}, {131073, 9, 2}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::wstring path = dir.File(L"setup.exe");
    IdxFile f;
    SYSTEMTIME t = ServerTime();
    ASSERT_EQ(f.Init(path.c_str(), &t, c.size, FALSE), kIdxCreated) << c.size;
    EXPECT_EQ(f.IsFull(), c.size == 0 ? TRUE : FALSE) << c.size;
    f.Close();
    const ParsedIdx p = ParseIdx(ReadFileBytes(path + L".idx"));
    EXPECT_EQ(ReadFileBytes(path + L".idx").size(), kHeader + 8 + c.bitmapBytes) << c.size;
    EXPECT_EQ(p.total, c.blocks) << c.size;
    EXPECT_EQ(p.filled, 0u) << c.size;
  }
}

TEST_F(IdxFormat, EmptyFileIsCompleteAtOnce) {
  IdxFile f;
  SYSTEMTIME t = ServerTime();
  ASSERT_EQ(f.Init(Data().c_str(), &t, 0, FALSE), kIdxCreated);
  Section s;
  BYTE* buf = NULL;
  EXPECT_EQ(f.GetSection(&s, &buf), kIdxFileDone);
}

TEST_F(IdxFormat, HeaderCutAtAFieldBoundaryIsRefused) {
  ASSERT_EQ(InitFresh(16385), kIdxCreated);
  const std::string whole = ReadFileBytes(Index());
  // Ends of: length, signature, name length, name, two times, size; then the whole header.
  const size_t cuts[] = {0, 4, 33, 37, 55, 71, 87, 95};
  for (size_t cut : cuts) {
    WriteFileBytes(Index(), whole.substr(0, cut));
    uint64_t downloaded = 1;
    EXPECT_EQ(Query(&downloaded), 0u) << cut;
    EXPECT_EQ(downloaded, 0u) << cut;
    EXPECT_EQ(InitFresh(16385), kIdxCreated) << cut;  // unreadable: made anew
  }
  // A whole header without its block area resumes; the mapping adds zero bits.
  WriteFileBytes(Index(), whole.substr(0, kHeader));
  EXPECT_EQ(InitFresh(16385), kIdxResumed);
  EXPECT_EQ(ReadFileBytes(Index()).size(), whole.size());
}

// A header with another signature length or name length than Save would write.
std::string HeaderWith(uint32_t sigLength, uint32_t nameLength, uint64_t fileSize) {
  std::string b;
  auto put = [&](const void* p, size_t n) { b.append(static_cast<const char*>(p), n); };
  put(&sigLength, 4);
  std::string sig(sigLength, 'x');
  memcpy(&sig[0], "VESK copywrite v=1.0 fileidx", std::min<size_t>(sigLength, 29));
  b += sig;
  put(&nameLength, 4);
  b += std::string(nameLength * 2, 'a');
  b += std::string(32, '\0');
  put(&fileSize, 8);
  b += std::string(8, '\0');
  return b;
}

TEST_F(IdxFormat, OnlyTheWrittenSignatureLengthIsAccepted) {
  WriteFileBytes(Data(), std::string(16385, '\0'));
  struct Case {
    uint32_t sig, name;
    uint64_t size;
    uint64_t wantQuery;
  } cases[] = {
      {29, 9, 16385, 16385}, {29, 260, 16385, 16385},  // the longest name that fits
      {29, 261, 16385, 0},   {28, 9, 16385, 0},  // a later Save would write 29 and shift the header
      {30, 9, 16385, 0},     {260, 9, 16385, 0},
      {261, 9, 16385, 0},    {29, 9, uint64_t(1) << 62, 0},  // more blocks than the index counts
  };
  for (const Case& c : cases) {
    WriteFileBytes(Index(), HeaderWith(c.sig, c.name, c.size));
    uint64_t downloaded = 0;
    EXPECT_EQ(Query(&downloaded), c.wantQuery) << c.sig << "/" << c.name;
  }
}

TEST_F(IdxFormat, SizeBeyondThirtyTwoBitBlockCountsIsRefused) {
  const uint64_t tooBig = 0xFFFFFFFFull * 16384 + 1;
  EXPECT_EQ(InitFresh(tooBig), kIdxSizeFailed);
  EXPECT_FALSE(FileExists(Index()));
  EXPECT_FALSE(FileExists(Data()));
}

TEST_F(IdxFormat, QueryReportsWhatTheLastHeaderWriteSaw) {
  uint64_t downloaded = 5;
  EXPECT_EQ(Query(&downloaded), 0u);  // no index
  EXPECT_EQ(downloaded, 0u);
  {
    IdxFile f;
    SYSTEMTIME t = ServerTime();
    ASSERT_EQ(f.Init(Data().c_str(), &t, 2 * 524288 + 10, FALSE), kIdxCreated);
    Section s;
    BYTE* buf;
    ASSERT_EQ(f.GetSection(&s, &buf), kIdxOk);
    FillSource(1, s.start, buf, size_t(s.end - s.start));
    ASSERT_EQ(f.WriteSection(buf, s), kIdxOk);
    EXPECT_EQ(Query(&downloaded), 0u);  // held open without sharing
    f.Finish();
  }
  EXPECT_EQ(Query(&downloaded), 2 * 524288u + 10);
  EXPECT_EQ(downloaded, 524288u);
  DeleteFileW(Data().c_str());
  EXPECT_EQ(Query(&downloaded), 2 * 524288u + 10);
  EXPECT_EQ(downloaded, 0u);
}

// The finished index of both blocks of "setup.exe", and its data, for a test to damage.
struct Finished {
  std::string index, data;
};

class IdxDamage : public IdxFormat {
 protected:
  Finished MakeFinished() {
    {
      IdxFile f;
      SYSTEMTIME t = ServerTime();
      EXPECT_EQ(f.Init(Data().c_str(), &t, 16385, FALSE), kIdxCreated);
      FetchAll(f, 7);
    }
    return Finished{ReadFileBytes(Index()), ReadFileBytes(Data())};
  }
  // Puts the finished files back on disk as spoil leaves them; what it wrote.
  Finished WriteSpoiled(const Finished& finished, void (*spoil)(Finished* f)) {
    Finished f = finished;
    spoil(&f);
    WriteFileBytes(Index(), f.index);
    WriteFileBytes(Data(), f.data);
    return f;
  }
};

// A header's downloaded size is believed only as far as the block area on disk marks, and
// only for an index that shows it belongs to the data file beside it.
TEST_F(IdxDamage, QueryCountsOnlyWhatTheBlockAreaOfThisFilesIndexMarks) {
  struct Case {
    const char* name;
    void (*spoil)(Finished* f);
    uint64_t downloaded;
  } cases[] = {
      {"complete as written", [](Finished*) {}, 16385},
      {"the last block's bit cleared", [](Finished* f) { f->index[111] = char(0x80); }, 16384},
      {"only the counter claims the blocks", [](Finished* f) { f->index[111] = 0; }, 0},
      {"bits past the last block", [](Finished* f) { f->index[111] = char(0x3F); }, 0},
      {"the block area cut off", [](Finished* f) { f->index.resize(kHeader + 8); }, 0},
      {"a header that says less", [](Finished* f) { f->index[95] = 5, f->index[96] = 0; }, 5},
      {"a name that differs only in case", [](Finished* f) { f->index[37] = 'S'; }, 16385},
      {"another name", [](Finished* f) { f->index[37] = 'x'; }, 0},
      {"another signature", [](Finished* f) { f->index[4] ^= 0x20; }, 0},
      {"a data file of another length", [](Finished* f) { f->data += 'x'; }, 0},
  };
  const Finished finished = MakeFinished();
  for (const Case& c : cases) {
    WriteSpoiled(finished, c.spoil);
    uint64_t downloaded = 1;
    EXPECT_EQ(Query(&downloaded), 16385u) << c.name;
    EXPECT_EQ(downloaded, c.downloaded) << c.name;
  }
}

// A resume checks the header against the data file and the server's size before it maps or
// builds anything from it. The new index's creation is failed here, so what the resume left
// of the old one stays to be looked at.
TEST_F(IdxDamage, ResumeMapsNothingFromAHeaderThatDoesNotFitTheFile) {
  struct Case {
    const char* name;
    void (*spoil)(Finished* f);
  } cases[] = {
      {"the largest stored size the format allows",
       [](Finished* f) {
         const uint64_t size = 0xFFFFFFFFull * 16384;
         memcpy(&f->index[87], &size, 8);
       }},
      {"a stored size of 6 TiB with a block area to match",
       [](Finished* f) {
         const uint64_t size = uint64_t(6) << 40;
         memcpy(&f->index[87], &size, 8);
         f->index.resize(kHeader + 8 + static_cast<size_t>(size / 16384 / 8), char(0xAA));
       }},
      {"another signature", [](Finished* f) { f->index[5] ^= 0x20; }},
      {"another name", [](Finished* f) { f->index[39] = 'x'; }},
      {"a data file of another length", [](Finished* f) { f->data.resize(100); }},
  };
  const Finished finished = MakeFinished();
  for (const Case& c : cases) {
    const Finished f = WriteSpoiled(finished, c.spoil);
    FaultyFileOps ops;
    ops.FailAt(FaultyFileOps::kOpen, 3, ERROR_ACCESS_DENIED);  // the new index file
    {
      IdxFile store(ops);
      SYSTEMTIME t = ServerTime();
      EXPECT_EQ(store.Init(Data().c_str(), &t, 16385, FALSE), kIdxCreateFailed) << c.name;
    }
    EXPECT_EQ(ops.Calls(FaultyFileOps::kCreateMapping), 0) << c.name;
    EXPECT_EQ(ReadFileBytes(Index()).size(), f.index.size()) << c.name;
  }
}

}  // namespace
