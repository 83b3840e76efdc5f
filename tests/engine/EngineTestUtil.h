#pragma once
#include <windows.h>
#include <stdint.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "httpdown/log/ScopedHandle.h"
#include "httpdown/task/HttpDown.h"
#include "tests/support/CallbackRecorder.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TestWait.h"

// A reply of size bytes of seed's content, paced at 512 KiB/s so a test can act mid-way.
inline ServerReply PacedReply(uint64_t size, uint32_t seed) {
  ServerReply reply;
  reply.size = size;
  reply.seed = seed;
  reply.bytesPerSecond = 512 * 1024;
  return reply;
}

// Waits until the task holds some downloaded bytes; false after 20 s without any.
inline bool WaitForBytes(IHttpDownTask* task) {
  return WaitUntil([&] { return task->GetDownloadedSize() > 0; }, 20000);
}

// Names each generated test of a parameterised suite after its case's name field.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

// Byte-compares a file with the test server's content of that seed and size.
inline ::testing::AssertionResult FileHoldsContent(const std::wstring& path, uint32_t seed,
                                                   uint64_t size) {
  ScopedHandle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                             OPEN_EXISTING, 0, NULL));
  if (!f.IsValid()) return ::testing::AssertionFailure() << "cannot open, error " << GetLastError();
  LARGE_INTEGER len;
  GetFileSizeEx(f.Get(), &len);
  if (static_cast<uint64_t>(len.QuadPart) != size)
    return ::testing::AssertionFailure() << "size " << len.QuadPart << ", want " << size;
  std::vector<char> buf(1 << 20);
  uint64_t at = 0;
  while (at < size) {
    DWORD got = 0;
    if (!ReadFile(f.Get(), buf.data(), static_cast<DWORD>(buf.size()), &got, NULL) || got == 0)
      return ::testing::AssertionFailure() << "read failed at " << at;
    const int64_t bad = TestHttpServer::FirstMismatch(seed, at, buf.data(), got);
    if (bad >= 0) return ::testing::AssertionFailure() << "first wrong byte at " << at + bad;
    at += got;
  }
  return ::testing::AssertionSuccess();
}

// First block marked in bits whose 16 KiB in data differ from the test server's content of
// that seed (or are missing from data); -1 when every marked block is right.
inline long FirstWrongBlock(const std::vector<bool>& bits, uint64_t fileSize,
                            const std::string& data, uint32_t seed) {
  for (size_t i = 0; i < bits.size(); ++i) {
    if (!bits[i]) continue;
    const uint64_t start = uint64_t(i) * 16384;
    const uint64_t end = std::min<uint64_t>(start + 16384, fileSize);
    if (data.size() < end ||
        TestHttpServer::FirstMismatch(seed, start, data.data() + start, end - start) >= 0)
      return static_cast<long>(i);
  }
  return -1;
}

// The range of the first GET from request `from` on (0-based) that touches a block marked in
// `marked`; empty when none does.
inline std::string RefetchedMarkedRange(const std::vector<RequestRecord>& log, size_t from,
                                        const std::vector<bool>& marked) {
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].method != "GET") continue;
    unsigned long long a = 0, b = 0;
    if (sscanf(log[i].range.c_str(), "bytes=%llu-%llu", &a, &b) != 2) return log[i].range;
    for (uint64_t blk = a / 16384; blk <= b / 16384 && blk < marked.size(); ++blk)
      if (marked[blk]) return log[i].range;
  }
  return std::string();
}

// The last-write time of a file as UTC calendar time; all zero when it cannot be read.
inline SYSTEMTIME FileWriteTime(const std::wstring& path) {
  SYSTEMTIME st = {};
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a))
    FileTimeToSystemTime(&a.ftLastWriteTime, &st);
  return st;
}

// The server default's "Wed, 21 Oct 2015 07:28:00 GMT".
inline bool IsDefaultServerTime(const SYSTEMTIME& t) {
  return t.wYear == 2015 && t.wMonth == 10 && t.wDay == 21 && t.wHour == 7 && t.wMinute == 28 &&
         t.wSecond == 0;
}

// How long a Stop may take before it counts as hung. A correct one waits out at most one
// request's time-out under Wine (a HEAD is up to two requests) and the engine's 100 ms steps;
// a stop that waited for a retry chain or a stall to end would take far longer.
inline DWORD StopBoundMs() {
  return Scaled(30000);
}

// A test with the library initialised around it and its callbacks recorded; tasks get short
// time-outs and few, quick retries so failures come fast.
class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override { Initialize(); }
  void TearDown() override { HttpDownUninitialize(); }

  // Starts a library session whose callbacks reach m_rec; the markers' are kept out of it.
  void Initialize() {
    {
      std::lock_guard<std::mutex> lock(m_markerMutex);
      m_markers.clear();  // a new session may hand out a marker's address again
    }
    HttpDownInitialize(0, &E2eTest::Deliver, this);
  }
  static int Deliver(IHttpDownTask* task, void* context, int type, int value) {
    static_cast<E2eTest*>(context)->Record(task, type, value);
    return 0;
  }

 public:
  // Records one callback; false for a marker's, which is only noted. Any callback may
  // forward to it.
  bool Record(IHttpDownTask* task, int type, int value) {
    {
      std::lock_guard<std::mutex> lock(m_markerMutex);
      if (std::find(m_markers.begin(), m_markers.end(), task) != m_markers.end()) {
        m_markerSeen = task;
        return false;
      }
    }
    CallbackRecorder::Callback(task, &m_rec, type, value);
    return true;
  }

 protected:
  // Returns once every callback queued before the call has been delivered: a marker task of
  // its own queues its first status behind them on the library's one callback queue. Its HEAD
  // goes to a port that refuses, and it waits ten minutes before each new try, so it reports
  // no error and sends nothing to the test's server before it is destroyed here.
  bool DrainCallbacks() {
    IHttpDownTask* marker = NULL;
    const std::wstring path = m_dir.File(L"marker-" + std::to_wstring(++m_markerCount) + L".bin");
    const std::wstring url =
        L"http://127.0.0.1:" + std::to_wstring(m_server.RefusingPort()) + L"/marker.bin";
    if (HttpDownCreateTask(url.c_str(), path.c_str(), &marker) != kCreateTaskOk) return false;
    marker->SetRetry(1000, 600000);
    {
      std::lock_guard<std::mutex> lock(m_markerMutex);
      m_markers.push_back(marker);
    }
    marker->Start();
    const bool seen = WaitUntil([&] { return m_markerSeen.load() == marker; }, 30000);
    HttpDownDestoryTask(&marker);
    return seen;
  }

  IHttpDownTask* NewTask(const std::wstring& url, const std::wstring& path) {
    IHttpDownTask* task = NULL;
    const int r = HttpDownCreateTask(url.c_str(), path.c_str(), &task);
    EXPECT_EQ(r, kCreateTaskOk);
    if (task != NULL) {
      task->SetTimeout(3000, 3000, 3000);
      task->SetRetry(2, 200);
    }
    return task;
  }

  // Serves reply and starts a task for it on path, handed out in *task once it holds some
  // bytes; a fatal failure when it cannot be created or gets no bytes.
  void StartUntilBytes(const ServerReply& reply, const std::wstring& path, IHttpDownTask** task) {
    m_server.SetReply(reply);
    *task = NewTask(m_server.Url(), path);
    ASSERT_NE(*task, nullptr);
    (*task)->Start();
    ASSERT_TRUE(WaitForBytes(*task));
  }

  // Waits until the task has reported completion or an error; false when neither came.
  bool WaitEnd(IHttpDownTask* task, DWORD ms) {
    return WaitUntil([&] { return Ended(task); }, ms);
  }
  bool Ended(IHttpDownTask* task) const {
    for (const CallbackEvent& e : m_rec.Events())
      if (e.task == task && (e.type == kCallbackCompleted || e.type == kCallbackError)) return true;
    return false;
  }
  bool WaitStatus(IHttpDownTask* task, TaskStatus status, DWORD ms) {
    return WaitUntil([&] { return task->GetStatus() == status; }, ms);
  }
  // Waits until the pass has joined its download threads: only the main thread counts then.
  bool WaitThreadsJoined(IHttpDownTask* task) {
    return WaitUntil([&] { return task->GetThreadCount(TRUE) == 1u; }, 20000);
  }
  // Stop, and how long it took in milliseconds.
  DWORD TimedStop(IHttpDownTask* task) {
    const DWORD start = GetTickCount();
    task->Stop();
    return GetTickCount() - start;
  }

  TempDir m_dir;
  TestHttpServer m_server;
  CallbackRecorder m_rec;

 private:
  std::mutex m_markerMutex;  // guards m_markers
  std::vector<IHttpDownTask*> m_markers;
  std::atomic<IHttpDownTask*> m_markerSeen{nullptr};
  int m_markerCount = 0;
};
