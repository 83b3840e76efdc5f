// Downloads an in-memory source into the block store the way the task's download threads
// do, so that a test can kill it at any moment. Can stop itself at a chosen step: it then
// signals an event and waits to be killed. Or it counts every step it passes on a named
// semaphore, so that a test can kill it after any number of them.
//   store_crash_helper download DATA SIZE SEED THREADS PACE_MS FAIL_PERCENT [STEP COUNT EVENT]
//   store_crash_helper download DATA SIZE SEED THREADS PACE_MS FAIL_PERCENT progress SEMAPHORE
//   store_crash_helper hold DATA SIZE EVENT
// Exit code: 0 complete, 1 not complete, 2 bad arguments, 100 + the Init result on failure.
#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "httpdown/store/IdxFile.h"
#include "httpdown/store/IdxFileResult.h"
#include "httpdown/store/WinFileOps.h"
#include "tests/store/SourceBytes.h"

namespace {

const wchar_t* const kStepNames[] = {L"index-created", L"data-created", L"data-sized",
                                     L"header-saved",  L"data-written", L"data-flushed",
                                     L"bit-set",       L"blocks-marked"};

// Stops the process at the count-th pass of one step, signalling the waiting test first.
class StoppingOps : public WinFileOps {
 public:
  StoppingOps(int step, long count, HANDLE event) : m_step(step), m_count(count), m_event(event) {}
  void Passed(StoreStep step) override {
    if (static_cast<int>(step) != m_step || ++m_seen != m_count) return;
    SetEvent(m_event);
    for (;;) Sleep(INFINITE);  // until the test kills it
  }

 private:
  int m_step;
  long m_count;
  HANDLE m_event;
  std::atomic<long> m_seen{0};
};

// Releases the semaphore once for every step passed.
class CountingOps : public WinFileOps {
 public:
  explicit CountingOps(HANDLE semaphore) : m_semaphore(semaphore) {}
  void Passed(StoreStep) override { ReleaseSemaphore(m_semaphore, 1, NULL); }

 private:
  HANDLE m_semaphore;
};

int StepByName(const wchar_t* name) {
  for (int i = 0; i < static_cast<int>(sizeof(kStepNames) / sizeof(kStepNames[0])); ++i)
    if (wcscmp(name, kStepNames[i]) == 0) return i;
  return -1;
}

// The tests' server time (StoreTestUtil.h): an index is resumed only for the same one.
SYSTEMTIME ServerTime() {
  SYSTEMTIME t = {};
  t.wYear = 2024;
  t.wMonth = 5;
  t.wDay = 14;
  t.wHour = 10;
  t.wMinute = 30;
  return t;
}

int Download(IFileOps& ops, const wchar_t* path, uint64_t size, uint64_t seed, int threads,
             int paceMs, int failPercent) {
  IdxFile store(ops);
  SYSTEMTIME t = ServerTime();
  const int r = store.Init(path, &t, size, FALSE);
  if (r != kIdxCreated && r != kIdxResumed) return 100 + r;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      std::mt19937 rng(GetCurrentProcessId() * 131u + i);
      for (;;) {
        Section s;
        BYTE* buf = NULL;
        if (store.GetSection(&s, &buf) != kIdxOk) return;
        FillSource(seed, s.start, buf, static_cast<size_t>(s.end - s.start));
        if (paceMs > 0) Sleep(rng() % (paceMs + 1));  // spreads the threads' writes apart
        if (static_cast<int>(rng() % 100) < failPercent) {
          store.ReturnSection(buf, s);
          continue;
        }
        if (store.WriteSection(buf, s) != kIdxOk) store.ReturnSection(buf, s);
      }
    });
  }
  for (std::thread& th : pool) th.join();
  store.Finish();
  return store.IsFull() && !store.HasIoError() ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 5 && wcscmp(argv[1], L"hold") == 0) {
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[4]);
    IdxFile store;
    SYSTEMTIME t = ServerTime();
    const int r = store.Init(argv[2], &t, _wcstoui64(argv[3], NULL, 10), FALSE);
    if (r != kIdxCreated && r != kIdxResumed) return 100 + r;
    SetEvent(event);
    for (;;) Sleep(INFINITE);  // holds the store until the test kills it
  }
  if (argc < 8 || wcscmp(argv[1], L"download") != 0) return 2;
  const wchar_t* path = argv[2];
  const uint64_t size = _wcstoui64(argv[3], NULL, 10);
  const uint64_t seed = _wcstoui64(argv[4], NULL, 10);
  const int threads = _wtoi(argv[5]);
  const int paceMs = _wtoi(argv[6]);
  const int failPercent = _wtoi(argv[7]);
  if (argc == 10 && wcscmp(argv[8], L"progress") == 0) {
    HANDLE semaphore = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, argv[9]);
    if (semaphore == NULL) return 2;
    CountingOps ops(semaphore);
    return Download(ops, path, size, seed, threads, paceMs, failPercent);
  }
  if (argc >= 11) {
    const int step = StepByName(argv[8]);
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[10]);
    if (step < 0 || event == NULL) return 2;
    StoppingOps ops(step, _wtol(argv[9]), event);
    return Download(ops, path, size, seed, threads, paceMs, failPercent);
  }
  return Download(DefaultFileOps(), path, size, seed, threads, paceMs, failPercent);
}
