#include "httpdown/store/IdxFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpdown/log/Log.h"
#include "httpdown/store/IdxFileResult.h"
#include "tests/store/FaultyFileOps.h"
#include "tests/store/StoreTestUtil.h"
#include "tests/support/TempDir.h"

namespace {

const uint64_t kSec = 524288;
const uint64_t kSize = 4 * kSec + 5000;  // five sections, the last one short
const uint64_t kSeed = 42;

class IdxFileTest : public ::testing::Test {
 protected:
  std::wstring Data() const { return m_dir.File(L"game.bin"); }
  std::wstring Index() const { return Data() + L".idx"; }
  int Init(IdxFile& f, uint64_t size = kSize, WORD year = 2024) {
    SYSTEMTIME t = ServerTime(year);
    return f.Init(Data().c_str(), &t, size, FALSE);
  }
  // Takes n sections and writes them (parked, not yet on disk).
  static void TakeAndWrite(IdxFile& f, int n) {
    for (int i = 0; i < n; ++i) {
      Section s;
      BYTE* buf = NULL;
      ASSERT_EQ(f.GetSection(&s, &buf), kIdxOk);
      FillSource(kSeed, s.start, buf, size_t(s.end - s.start));
      ASSERT_EQ(f.WriteSection(buf, s), kIdxOk);
    }
  }
  // A partly downloaded file on disk: n sections written back and finished.
  void MakePartial(int n) {
    DeleteFileW(Data().c_str());
    DeleteFileW(Index().c_str());
    IdxFile f;
    ASSERT_EQ(Init(f), kIdxCreated);
    TakeAndWrite(f, n);
    ASSERT_EQ(f.Finish(), kIdxOk);
  }
  ParsedIdx Parsed() const { return ParseIdx(ReadFileBytes(Index())); }
  void ExpectMarkedBlocksMatchSource() const {
    const ParsedIdx p = Parsed();
    ASSERT_TRUE(p.headerIntact);
    EXPECT_EQ(FirstBadMarkedBlock(p, ReadFileBytes(Data()), kSeed), -1);
  }
  TempDir m_dir;
};

TEST_F(IdxFileTest, FirstDownloadCreatesFullLengthFilesAndFinishes) {
  IdxFile f;
  ASSERT_EQ(Init(f), kIdxCreated);
  EXPECT_EQ(f.GetFileSize(), kSize);
  EXPECT_EQ(f.GetDownloadedSize(), 0u);
  FetchAll(f, kSeed);
  EXPECT_TRUE(f.IsFull());
  EXPECT_EQ(f.GetDownloadedSize(), kSize);  // the short last block counts its own bytes only
  f.Close();
  EXPECT_EQ(ReadFileBytes(Data()), SourceString(kSeed, kSize));
}

TEST_F(IdxFileTest, ResumeFetchesOnlyWhatIsNotMarked) {
  MakePartial(3);
  {
    // Parked sections that never reach a write-back are fetched again.
    IdxFile f;
    ASSERT_EQ(Init(f), kIdxResumed);
    TakeAndWrite(f, 1);
  }
  IdxFile f;
  ASSERT_EQ(Init(f), kIdxResumed);
  EXPECT_EQ(f.GetDownloadedSize(), 3 * kSec);
  std::vector<Section> fetched;
  for (;;) {
    Section s;
    BYTE* buf = NULL;
    if (f.GetSection(&s, &buf) != kIdxOk) break;
    fetched.push_back(s);
    FillSource(kSeed, s.start, buf, size_t(s.end - s.start));
    ASSERT_EQ(f.WriteSection(buf, s), kIdxOk);
  }
  f.Finish();
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].start, 3 * kSec);
  EXPECT_EQ(fetched[1].end, kSize);
  EXPECT_TRUE(f.IsFull());
  f.Close();
  EXPECT_EQ(ReadFileBytes(Data()), SourceString(kSeed, kSize));
}

TEST_F(IdxFileTest, RecreatesOnlyWhatIsMissingUnreadableOrOfAnotherSize) {
  struct Case {
    const char* name;
    void (*spoil)(const std::wstring& data, const std::wstring& index);
    uint64_t initSize;
    int want;
  } cases[] = {
      {"nothing spoiled", [](const std::wstring&, const std::wstring&) {}, kSize, kIdxResumed},
      {"server size differs", [](const std::wstring&, const std::wstring&) {}, kSize + 1,
       kIdxCreated},
      {"data file missing",
       [](const std::wstring& d, const std::wstring&) { DeleteFileW(d.c_str()); }, kSize,
       kIdxCreated},
      {"data file shorter",
       [](const std::wstring& d, const std::wstring&) {
         WriteFileBytes(d, ReadFileBytes(d).substr(0, 100));
       },
       kSize, kIdxCreated},
      {"index missing", [](const std::wstring&, const std::wstring& i) { DeleteFileW(i.c_str()); },
       kSize, kIdxCreated},
  };
  for (const Case& c : cases) {
    MakePartial(2);
    c.spoil(Data(), Index());
    IdxFile f;
    ASSERT_EQ(Init(f, c.initSize), c.want) << c.name;
    EXPECT_EQ(f.GetDownloadedSize(), c.want == kIdxResumed ? 2 * kSec : 0) << c.name;
    f.Close();
    EXPECT_EQ(ReadFileBytes(Data()).size(), c.initSize) << c.name;
  }
}

// The server replaced its file by another of the same size: the old blocks would make the
// result a mix of both files, so a known server time must be the same one to resume.
TEST_F(IdxFileTest, ResumesOnlyTheFileOfTheSameKnownServerTime) {
  struct Case {
    const char* name;
    WORD year;  // of the server time given to the new Init; MakePartial stored 2024
    bool withTime;
    int want;
  } cases[] = {
      {"same time", 2024, true, kIdxResumed},
      {"later time", 2031, true, kIdxCreated},
      {"no time any more", 0, false, kIdxResumed},
      {"a time of year zero", 0, true, kIdxResumed},
  };
  for (const Case& c : cases) {
    MakePartial(2);
    IdxFile f;
    SYSTEMTIME t = ServerTime(c.year);
    t.wDayOfWeek = 6;  // the weekday and milliseconds say nothing of the file
    t.wMilliseconds = 123;
    ASSERT_EQ(f.Init(Data().c_str(), c.withTime ? &t : NULL, kSize, FALSE), c.want) << c.name;
    EXPECT_EQ(f.GetDownloadedSize(), c.want == kIdxResumed ? 2 * kSec : 0) << c.name;
  }
}

TEST_F(IdxFileTest, RecreatedIndexNamesTheFileItBelongsTo) {
  MakePartial(2);
  const std::wstring moved = m_dir.File(L"renamed.bin");
  ASSERT_TRUE(MoveFileW(Data().c_str(), moved.c_str()));
  ASSERT_TRUE(MoveFileW(Index().c_str(), (moved + L".idx").c_str()));
  {
    IdxFile f;
    SYSTEMTIME t = ServerTime();
    ASSERT_EQ(f.Init(moved.c_str(), &t, kSize + 1, FALSE), kIdxCreated);
  }
  EXPECT_EQ(ParseIdx(ReadFileBytes(moved + L".idx")).name, L"renamed.bin");
}

TEST_F(IdxFileTest, CompleteIndexResumesAndFinishStampsTheServerTime) {
  {
    IdxFile f;
    ASSERT_EQ(Init(f), kIdxCreated);
    FetchAll(f, kSeed);
  }
  IdxFile f;
  ASSERT_EQ(Init(f), kIdxResumed);
  Section s;
  BYTE* buf = NULL;
  EXPECT_EQ(f.GetSection(&s, &buf), kIdxFileDone);
  EXPECT_EQ(f.Finish(), kIdxOk);
  EXPECT_EQ(f.Init(Data().c_str(), NULL, kSize, FALSE), kIdxComplete);  // nothing touched
  f.Close();
  WIN32_FILE_ATTRIBUTE_DATA attr;
  ASSERT_TRUE(GetFileAttributesExW(Data().c_str(), GetFileExInfoStandard, &attr));
  SYSTEMTIME st;
  FileTimeToSystemTime(&attr.ftLastWriteTime, &st);
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wMonth, 5);
  EXPECT_EQ(st.wDay, 14);
}

TEST_F(IdxFileTest, ServerTimeOfYearZeroLeavesTheFileTime) {
  IdxFile f;
  ASSERT_EQ(Init(f, 16384, 0), kIdxCreated);
  FetchAll(f, kSeed);
  ASSERT_TRUE(f.IsFull());
  f.Close();
  WIN32_FILE_ATTRIBUTE_DATA attr;
  ASSERT_TRUE(GetFileAttributesExW(Data().c_str(), GetFileExInfoStandard, &attr));
  SYSTEMTIME st, now;
  FileTimeToSystemTime(&attr.ftLastWriteTime, &st);
  GetSystemTime(&now);
  EXPECT_EQ(st.wYear, now.wYear);
}

TEST_F(IdxFileTest, FinishNeedsAnOpenIndexAndMayRunTwice) {
  IdxFile none;
  EXPECT_EQ(none.Finish(), kIdxShortIo);
  IdxFile f;
  ASSERT_EQ(Init(f), kIdxCreated);
  TakeAndWrite(f, 2);
  EXPECT_EQ(f.Finish(), kIdxOk);
  EXPECT_EQ(f.Finish(), kIdxOk);
  EXPECT_EQ(f.GetDownloadedSize(), 2 * kSec);
}

TEST_F(IdxFileTest, CountersOfAClosedOrHalfCreatedStoreReadAsUnmapped) {
  // Closed after a download: the view is gone, so nothing may read the counters through it.
  {
    IdxFile f;
    ASSERT_EQ(Init(f), kIdxCreated);
    TakeAndWrite(f, 1);
    f.Finish();
    f.Close();
    EXPECT_FALSE(f.IsFull());
    EXPECT_EQ(f.GetDownloadedSize(), 0u);
    EXPECT_EQ(f.Finish(), kIdxShortIo);
    Section s;
    BYTE* buf = NULL;
    EXPECT_EQ(f.GetSection(&s, &buf), kIdxAllInFlight);
  }
  // The resume mapped the old index, then creation failed at the data file: the new index is
  // open, the old view is not.
  MakePartial(2);
  FaultyFileOps ops;
  ops.FailAt(FaultyFileOps::kOpen, 4);  // resume index, resume data, new index, new data
  IdxFile f(ops);
  ASSERT_EQ(Init(f, kSize + 1), kIdxCreateFailed);
  EXPECT_FALSE(f.IsFull());
  EXPECT_EQ(f.GetDownloadedSize(), 0u);
  EXPECT_EQ(f.Finish(), kIdxOk);
  EXPECT_TRUE(f.HasIoError());  // no data file to read the time from
}

TEST_F(IdxFileTest, FiveThreadsOfSectionsNeverRunOutOfBuffers) {
  // Each of five writers holds one section; the other three buffers are parked and written
  // back whenever no buffer is free.
  IdxFile f;
  ASSERT_EQ(Init(f, 20 * kSec), kIdxCreated);
  std::vector<std::pair<Section, BYTE*>> held;
  for (int round = 0; round < 40; ++round) {
    while (held.size() < 5) {
      Section s;
      BYTE* buf = NULL;
      int r = f.GetSection(&s, &buf);
      if (r != kIdxOk) {
        EXPECT_NE(r, kIdxNoBuffer);
        break;
      }
      held.push_back({s, buf});
    }
    if (held.empty()) break;
    FillSource(kSeed, held[0].first.start, held[0].second, kSec);
    ASSERT_EQ(f.WriteSection(held[0].second, held[0].first), kIdxOk);
    held.erase(held.begin());
  }
  f.Finish();
  EXPECT_TRUE(f.IsFull());
}

// ---- failures of single file steps ----

struct InitFault {
  const char* name;
  FaultyFileOps::Op op;
  int nth;
  bool shortWrite;
  int want;
};

TEST_F(IdxFileTest, EachFailedCreationStepHasItsResult) {
  // Calls of a first download: Open 1 (resume, not found), Open 2 index, Open 3 data,
  // Seek 1 + SetEnd 1 (length), GetWriteTime 1, Seek 2, Writes 1-8 (header), map, view.
  const InitFault cases[] = {
      {"index not created", FaultyFileOps::kOpen, 2, false, kIdxCreateFailed},
      {"data not created", FaultyFileOps::kOpen, 3, false, kIdxCreateFailed},
      {"file pointer", FaultyFileOps::kSeek, 1, false, kIdxSizeFailed},
      {"end of file", FaultyFileOps::kSetEnd, 1, false, kIdxSizeFailed},
      {"data file time", FaultyFileOps::kGetWriteTime, 1, false, kIdxFailed},
      {"header position", FaultyFileOps::kSeek, 2, false, kIdxFailed},
      {"header field", FaultyFileOps::kWrite, 4, false, kIdxFailed},
      {"short header field", FaultyFileOps::kWrite, 6, true, kIdxFailed},
      {"mapping", FaultyFileOps::kCreateMapping, 1, false, kIdxFailed},
      {"view", FaultyFileOps::kMapView, 1, false, kIdxFailed},
  };
  for (const InitFault& c : cases) {
    TempDir dir;
    const std::wstring path = dir.File(L"game.bin");
    FaultyFileOps ops;
    if (c.shortWrite)
      ops.ShortWriteAt(c.nth);
    else
      ops.FailAt(c.op, c.nth);
    {
      IdxFile f(ops);
      SYSTEMTIME t = ServerTime();
      EXPECT_EQ(f.Init(path.c_str(), &t, kSize, FALSE), c.want) << c.name;
      EXPECT_EQ(f.HasIoError(), c.want == kIdxFailed ? TRUE : FALSE) << c.name;
      Section s;
      BYTE* buf = NULL;
      if (c.want == kIdxFailed) {
        EXPECT_EQ(f.GetSection(&s, &buf), kIdxFailed) << c.name;
      }
    }
    // What a failed creation leaves is never taken for progress.
    IdxFile again;
    SYSTEMTIME t = ServerTime();
    const int r = again.Init(path.c_str(), &t, kSize, FALSE);
    EXPECT_TRUE(r == kIdxCreated || r == kIdxResumed) << c.name << " " << r;
    EXPECT_EQ(again.GetDownloadedSize(), 0u) << c.name;
  }
}

struct WriteBackFault {
  const char* name;
  FaultyFileOps::Op op;
  int nth;
  bool shortWrite;
  bool dataOnDisk;  // the batch's data reached the disk before the failing step
};

TEST_F(IdxFileTest, FailedWriteBackMarksNoBlockWithoutItsData) {
  // Finish writes back three parked sections: Seek+Write per section, flush of the data,
  // then the bits, the view flush and the index flush.
  const WriteBackFault cases[] = {
      {"first write", FaultyFileOps::kWrite, 1, false, false},
      {"third write", FaultyFileOps::kWrite, 3, false, false},
      {"short second write", FaultyFileOps::kWrite, 2, true, false},
      {"position", FaultyFileOps::kSeek, 2, false, false},
      {"data flush", FaultyFileOps::kFlush, 1, false, false},
      {"view flush", FaultyFileOps::kFlushView, 1, false, true},
      {"index flush", FaultyFileOps::kFlush, 2, false, true},
  };
  for (const WriteBackFault& c : cases) {
    TempDir dir;
    const std::wstring path = dir.File(L"game.bin");
    FaultyFileOps ops;
    {
      IdxFile f(ops);
      SYSTEMTIME t = ServerTime();
      ASSERT_EQ(f.Init(path.c_str(), &t, kSize, FALSE), kIdxCreated) << c.name;
      TakeAndWrite(f, 3);
      if (c.shortWrite)
        ops.ShortWriteAt(c.nth);
      else
        ops.FailAt(c.op, c.nth);
      EXPECT_EQ(f.GetIoErrorCode(), 0u) << c.name;
      EXPECT_EQ(f.Finish(), kIdxOk) << c.name;  // the flags tell, as the task reads them
      EXPECT_TRUE(f.HasIoError()) << c.name;
      // What the task tells a full disk by; a short write is one too.
      EXPECT_EQ(f.GetIoErrorCode(), static_cast<DWORD>(ERROR_DISK_FULL)) << c.name;
      Section s;
      BYTE* buf = NULL;
      EXPECT_EQ(f.GetSection(&s, &buf), kIdxFailed) << c.name;
      EXPECT_EQ(f.Finish(), kIdxFailed) << c.name;
    }
    const ParsedIdx p = ParseIdx(ReadFileBytes(path + L".idx"));
    ASSERT_TRUE(p.headerIntact) << c.name;
    EXPECT_EQ(FirstBadMarkedBlock(p, ReadFileBytes(path), kSeed), -1) << c.name;
    EXPECT_EQ(CountBits(p.bits), c.dataOnDisk ? 3 * 32u : 0u) << c.name;
    IdxFile again;
    SYSTEMTIME t = ServerTime();
    ASSERT_EQ(again.Init(path.c_str(), &t, kSize, FALSE), kIdxResumed) << c.name;
    EXPECT_EQ(again.GetDownloadedSize(), c.dataOnDisk ? 3 * kSec : 0) << c.name;
  }
}

// ---- other holders of the files ----

TEST_F(IdxFileTest, SecondStoreOnTheSamePathIsDeniedAndChangesNothing) {
  MakePartial(2);
  const std::string data = ReadFileBytes(Data()), index = ReadFileBytes(Index());
  {
    IdxFile first;
    ASSERT_EQ(Init(first), kIdxResumed);
    IdxFile second;
    EXPECT_EQ(Init(second), kIdxAccessDenied);
    EXPECT_EQ(Init(second, kSize + 1), kIdxAccessDenied);  // even for another size
    uint64_t downloaded = 1;
    EXPECT_EQ(second.Query(Data().c_str(), &downloaded), 0u);
  }
  EXPECT_EQ(ReadFileBytes(Data()), data);
  EXPECT_EQ(ReadFileBytes(Index()), index);
}

TEST_F(IdxFileTest, DataFileHeldElsewhereLeavesTheIndexAlone) {
  MakePartial(2);
  const std::string data = ReadFileBytes(Data()), index = ReadFileBytes(Index());
  {
    ScopedHandle holder(CreateFileW(Data().c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, NULL));
    ASSERT_TRUE(holder.IsValid());
    IdxFile f;
    EXPECT_EQ(Init(f), kIdxAccessDenied);
  }
  EXPECT_EQ(ReadFileBytes(Data()), data);
  EXPECT_EQ(ReadFileBytes(Index()), index);
  IdxFile f;
  EXPECT_EQ(Init(f), kIdxResumed);
  EXPECT_EQ(f.GetDownloadedSize(), 2 * kSec);
}

// ---- buffers ----

class NoMemory : public ICacheMemory {
 public:
  void* Allocate(size_t) override { return NULL; }
  void Release(void*) override {}
  void Pause(DWORD) override { ++pauses; }
  int pauses = 0;
};

TEST_F(IdxFileTest, NoBuffersFailsInitAndKeepsAResumableDownload) {
  MakePartial(2);
  const std::string data = ReadFileBytes(Data()), index = ReadFileBytes(Index());
  NoMemory mem;
  {
    IdxFile f(DefaultFileOps(), mem);
    EXPECT_EQ(Init(f), kIdxFailed);
    EXPECT_TRUE(f.HasIoError());
  }
  EXPECT_EQ(mem.pauses, 10);
  EXPECT_EQ(ReadFileBytes(Data()), data);
  EXPECT_EQ(ReadFileBytes(Index()), index);
  TempDir other;
  IdxFile fresh(DefaultFileOps(), mem);
  SYSTEMTIME t = ServerTime();
  EXPECT_EQ(fresh.Init(other.File(L"x.bin").c_str(), &t, kSize, FALSE), kIdxFailed);
}

TEST_F(IdxFileTest, DeleteIdxFileRemovesTheIndexAndOnRequestTheData) {
  MakePartial(1);
  EXPECT_TRUE(DeleteIdxFile(Data().c_str(), FALSE));
  EXPECT_FALSE(FileExists(Index()));
  EXPECT_TRUE(FileExists(Data()));
  EXPECT_TRUE(DeleteIdxFile(Data().c_str(), TRUE));
  EXPECT_FALSE(FileExists(Data()));
  EXPECT_TRUE(DeleteIdxFile(Data().c_str(), TRUE));  // nothing left: still TRUE
}

}  // namespace

namespace {

TEST(StoreLog, FailureLinesNameTheirSourceAndTheSystemError) {
  TempDir dir;
  const std::wstring log = dir.File(L"store.log");
  ASSERT_EQ(LogInit(0, log.c_str()), 0);
  {
    IdxFile first, second;
    const std::wstring path = dir.File(L"game.bin");
    SYSTEMTIME t = ServerTime();
    ASSERT_EQ(first.Init(path.c_str(), &t, 100000, FALSE), kIdxCreated);
    EXPECT_EQ(second.Init(path.c_str(), &t, 100000, FALSE), kIdxAccessDenied);
    uint8_t stray[16];
    EXPECT_EQ(first.WriteSection(stray, Section{0, 16384}), kIdxNotInFlight);
  }
  LogDeInit();
  const std::string text = ReadFileBytes(log);
  EXPECT_NE(text.find("[ERROR] Create idx failed. errno: 32, line:"), std::string::npos) << text;
  const size_t at = text.find(
      " lines. FATAL ERROR.. FS write file failed. IdxCacheFS dont "
      "downloading [0, 16384)!!!\r\n");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t lead = text.rfind("[ERROR] ", at);
  EXPECT_EQ(text.substr(lead + 8, 15), "IdxCacheFS.cpp ") << text.substr(lead, at - lead);
}

// A first download finds no index to resume: that is the normal start, not an error, so the
// log file (threshold WARN in the program) stays empty; a real refusal is still an error.
TEST(StoreLog, AFirstDownloadWritesNoErrorLine) {
  TempDir dir;
  const std::wstring log = dir.File(L"store.log");
  ASSERT_EQ(LogInit(0, log.c_str()), 0);
  {
    IdxFile f;
    SYSTEMTIME t = ServerTime();
    ASSERT_EQ(f.Init(dir.File(L"game.bin").c_str(), &t, 100000, FALSE), kIdxCreated);
  }
  LogDeInit();
  const std::string text = ReadFileBytes(log);
  EXPECT_NE(text.find("[INFO] Create idx failed. errno: 2, line:"), std::string::npos) << text;
  EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
  EXPECT_EQ(text.find("[WARN]"), std::string::npos) << text;
}

}  // namespace
