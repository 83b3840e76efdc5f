// Kills a downloading helper process at injected steps and at random moments, and checks
// after every kill what the store promises: an accepted index has an intact header and a
// full-length data file, every marked block holds the source's bytes, the counter equals
// the bits once loaded, and resuming ends with the source exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "httpdown/log/ScopedHandle.h"
#include "httpdown/store/IdxFile.h"
#include "httpdown/store/IdxFileResult.h"
#include "tests/store/StoreTestUtil.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestWait.h"

namespace {

const uint64_t kSize = 16 * 524288 + 100;  // 17 sections, 513 blocks, the last one short
const int kThreads = 5;

std::wstring HelperPath() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(NULL, self, MAX_PATH);
  std::wstring p = self;
  return p.substr(0, p.rfind(L'\\') + 1) + L"store_crash_helper.exe";
}

std::wstring NewEventName() {
  static std::atomic<unsigned> n{0};
  std::wostringstream s;
  s << L"Local\\hd-store-crash-" << GetCurrentProcessId() << L"-" << n++;
  return s.str();
}

// One run of the helper; the destructor makes sure it is gone.
class HelperRun {
 public:
  explicit HelperRun(const std::wstring& args) {
    std::wstring cmd = L"\"" + HelperPath() + L"\" " + args;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (CreateProcessW(NULL, &cmd[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
      CloseHandle(pi.hThread);
      m_process.Reset(pi.hProcess);
    }
  }
  ~HelperRun() { Kill(); }
  bool Started() const { return m_process.IsValid(); }
  // Ends it at once, wherever it is, and waits until its handles are closed.
  void Kill() {
    if (!m_process.IsValid()) return;
    TerminateProcess(m_process.Get(), 99);
    WaitForSingleObject(m_process.Get(), INFINITE);
    m_process.Reset();
  }
  HANDLE Process() const { return m_process.Get(); }
  DWORD WaitExit(DWORD ms) {
    DWORD code = 0;
    if (WaitForSingleObject(m_process.Get(), ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
    GetExitCodeProcess(m_process.Get(), &code);
    m_process.Reset();
    return code;
  }

 private:
  ScopedHandle m_process;
};

std::wstring DownloadArgs(const std::wstring& data, uint64_t seed, int paceMs, int failPercent) {
  std::wostringstream s;
  s << L"download \"" << data << L"\" " << kSize << L" " << seed << L" " << kThreads << L" "
    << paceMs << L" " << failPercent;
  return s.str();
}

class CrashFixture : public ::testing::Test {
 protected:
  std::wstring Data() const { return m_dir.File(L"setup.bin"); }

  // The invariants after a kill; label names the kill in failures.
  void CheckAfterKill(uint64_t seed, const std::string& label) {
    const std::string data = ReadFileBytes(Data());
    const ParsedIdx p = ParseIdx(ReadFileBytes(Data() + L".idx"));
    if (p.headerIntact) {
      EXPECT_EQ(p.fileSize, kSize) << label;
      EXPECT_EQ(data.size(), kSize) << label << ": an accepted index needs the full data file";
      EXPECT_EQ(FirstBadMarkedBlock(p, data, seed), -1) << label << ": marked block not on disk";
    }
    // The store agrees: an intact header resumes with the counter recounted from the bits;
    // anything else is made anew.
    IdxFile f;
    SYSTEMTIME t = ServerTime();
    const int r = f.Init(Data().c_str(), &t, kSize, FALSE);
    EXPECT_EQ(r, p.headerIntact ? kIdxResumed : kIdxCreated) << label;
    if (p.headerIntact) {
      EXPECT_EQ(f.GetDownloadedSize(), std::min<uint64_t>(CountBits(p.bits) * 16384, kSize))
          << label;
    }
  }

  void FinishAndCompare(uint64_t seed, const std::string& label) {
    {
      IdxFile f;
      SYSTEMTIME t = ServerTime();
      const int r = f.Init(Data().c_str(), &t, kSize, FALSE);
      ASSERT_TRUE(r == kIdxResumed || r == kIdxCreated) << label << " " << r;
      FetchAll(f, seed);
      EXPECT_TRUE(f.IsFull()) << label;
    }
    EXPECT_TRUE(ReadFileBytes(Data()) == SourceString(seed, kSize)) << label;
  }

  // Runs the helper until it stops at the count-th pass of step, then kills it. False when
  // the helper ended before it got there (a resumed run may never create or write).
  bool RunUntilStep(const wchar_t* step, long count, uint64_t seed) {
    const std::wstring name = NewEventName();
    ScopedHandle event(CreateEventW(NULL, TRUE, FALSE, name.c_str()));
    std::wostringstream args;
    args << DownloadArgs(Data(), seed, 2, 0) << L" " << step << L" " << count << L" " << name;
    HelperRun run(args.str());
    EXPECT_TRUE(run.Started());
    HANDLE waits[] = {event.Get(), run.Process()};
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, Scaled(120000));
    EXPECT_NE(w, static_cast<DWORD>(WAIT_TIMEOUT));
    run.Kill();
    return w == WAIT_OBJECT_0;
  }

  TempDir m_dir;
};

struct StepCase {
  const wchar_t* step;
  std::vector<long> counts;
};

std::string Narrow(const std::wstring& w) {
  return std::string(w.begin(), w.end());
}

void PrintTo(const StepCase& c, std::ostream* os) {
  *os << Narrow(c.step);
}

class KillAtStep : public CrashFixture, public ::testing::WithParamInterface<StepCase> {};

TEST_P(KillAtStep, StoreHoldsItsPromisesAfterEveryKill) {
  const StepCase& c = GetParam();
  uint64_t seed = 100;
  for (long count : c.counts) {
    ++seed;
    DeleteFileW(Data().c_str());
    DeleteFileW((Data() + L".idx").c_str());
    std::ostringstream label;
    label << Narrow(c.step) << " #" << count;
    ASSERT_TRUE(RunUntilStep(c.step, count, seed)) << label.str() << ": step never reached";
    CheckAfterKill(seed, label.str());
    // Kill the resumed run at the same step, where it still passes it.
    RunUntilStep(c.step, 1, seed);
    CheckAfterKill(seed, label.str() + " resumed");
    FinishAndCompare(seed, label.str());
  }
}

// Counts: 17 section writes and 513 bits in a whole run; a batch flush every few sections.
INSTANTIATE_TEST_SUITE_P(
    Steps, KillAtStep,
    ::testing::Values(StepCase{L"index-created", {1}}, StepCase{L"data-created", {1}},
                      StepCase{L"data-sized", {1}}, StepCase{L"header-saved", {1}},
                      StepCase{L"data-written", {1, 3, 8, 14}}, StepCase{L"data-flushed", {1, 2}},
                      StepCase{L"bit-set", {1, 32, 200, 513}}, StepCase{L"blocks-marked", {1, 2}}),
    [](const ::testing::TestParamInfo<StepCase>& info) {
      std::string n = Narrow(info.param.step);
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

// The steps a helper run passes, counted on a named semaphore that it releases once a step.
class PassCounter {
 public:
  PassCounter()
      : m_name(NewEventName()), m_sem(CreateSemaphoreW(NULL, 0, LONG_MAX, m_name.c_str())) {}
  const std::wstring& Name() const { return m_name; }
  // Waits for n more passes; false when the helper ended (or hung) before them.
  bool Wait(HANDLE process, long n) {
    for (long i = 0; i < n; ++i) {
      HANDLE waits[] = {m_sem.Get(), process};  // passes first: they outlive the process
      const DWORD w = WaitForMultipleObjects(2, waits, FALSE, Scaled(60000));
      EXPECT_NE(w, static_cast<DWORD>(WAIT_TIMEOUT)) << "no step passed for a minute";
      if (w != WAIT_OBJECT_0) return false;
    }
    return true;
  }
  // The passes not waited for yet.
  long Drain() {
    long n = 0;
    while (WaitForSingleObject(m_sem.Get(), 0) == WAIT_OBJECT_0) ++n;
    return n;
  }

 private:
  std::wstring m_name;
  ScopedHandle m_sem;
};

class KillAtRandom : public CrashFixture, public ::testing::WithParamInterface<int> {};

TEST_P(KillAtRandom, StoreHoldsItsPromisesAfterEveryKill) {
  const uint64_t seed = 500 + GetParam();
  std::mt19937 rng(static_cast<unsigned>(seed));
  const std::wstring args = DownloadArgs(Data(), seed, 30, 10) + L" progress ";
  // How many steps a whole run passes, so the kills spread over all of it.
  long whole = 0;
  {
    PassCounter passes;
    HelperRun run(args + passes.Name());
    ASSERT_TRUE(run.Started());
    ASSERT_EQ(run.WaitExit(Scaled(120000)), 0u);
    whole = passes.Drain();
  }
  ASSERT_GT(whole, 0);
  DeleteFileW(Data().c_str());
  DeleteFileW((Data() + L".idx").c_str());

  int killedRunning = 0;
  const int kKills = 24;
  for (int kill = 0; kill < kKills; ++kill) {
    PassCounter passes;
    HelperRun run(args + passes.Name());
    ASSERT_TRUE(run.Started());
    const long at = static_cast<long>(rng() % (whole * 3 / 4 + 1));
    passes.Wait(run.Process(), at);
    Sleep(rng() % 20);  // a moment later, so the kill lands between steps as well as at them
    const DWORD code = run.WaitExit(0);
    run.Kill();
    std::ostringstream label;
    label << "kill " << kill << " after " << at << " of a run's " << whole << " steps";
    if (code != STILL_ACTIVE) label << " (helper had ended with " << code << ")";
    CheckAfterKill(seed, label.str());
    if (code == STILL_ACTIVE) {
      ++killedRunning;
    } else {
      // Complete: start the next download from nothing, so later kills hit every phase.
      FinishAndCompare(seed, label.str());
      DeleteFileW(Data().c_str());
      DeleteFileW((Data() + L".idx").c_str());
    }
  }
  FinishAndCompare(seed, "random kills");
  EXPECT_GE(killedRunning, kKills / 4) << "kills mostly missed the running helper";
}

INSTANTIATE_TEST_SUITE_P(Shards, KillAtRandom, ::testing::Range(0, 6));

TEST_F(CrashFixture, SecondProcessIsDeniedAndBothFilesStayAsTheyWere) {
  {
    IdxFile f;
    SYSTEMTIME t = ServerTime();
    ASSERT_EQ(f.Init(Data().c_str(), &t, kSize, FALSE), kIdxCreated);
    for (int i = 0; i < 3; ++i) {
      Section s;
      BYTE* buf = NULL;
      ASSERT_EQ(f.GetSection(&s, &buf), kIdxOk);
      FillSource(1, s.start, buf, size_t(s.end - s.start));
      ASSERT_EQ(f.WriteSection(buf, s), kIdxOk);
    }
    ASSERT_EQ(f.Finish(), kIdxOk);
  }
  const std::string data = ReadFileBytes(Data());
  const std::string index = ReadFileBytes(Data() + L".idx");

  const std::wstring name = NewEventName();
  ScopedHandle event(CreateEventW(NULL, TRUE, FALSE, name.c_str()));
  std::wostringstream args;
  args << L"hold \"" << Data() << L"\" " << kSize << L" " << name;
  HelperRun holder(args.str());
  ASSERT_TRUE(holder.Started());
  HANDLE waits[] = {event.Get(), holder.Process()};
  ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, Scaled(60000)), WAIT_OBJECT_0)
      << "the holder ended or never opened the store";
  {
    IdxFile second;
    SYSTEMTIME t = ServerTime();
    EXPECT_EQ(second.Init(Data().c_str(), &t, kSize, FALSE), kIdxAccessDenied);
    uint64_t downloaded = 7;
    IdxFile query;
    EXPECT_EQ(query.Query(Data().c_str(), &downloaded), 0u);
    EXPECT_EQ(downloaded, 0u);
  }
  holder.Kill();
  EXPECT_TRUE(ReadFileBytes(Data()) == data);
  EXPECT_TRUE(ReadFileBytes(Data() + L".idx") == index);
}

}  // namespace
