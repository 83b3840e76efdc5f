#pragma once
#include <windows.h>
#include <stdint.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "httpdown/log/ScopedHandle.h"
#include "httpdown/task/HttpDown.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

// Polls pred every 10 ms until it holds or ms have passed; the last answer of pred.
inline bool WaitUntil(const std::function<bool()>& pred, DWORD ms) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (pred()) return true;
    if (GetTickCount() - start >= ms) return pred();
    Sleep(10);
  }
}

struct CallbackEvent {
  IHttpDownTask* task;
  int type;
  int value;
};

// Every callback the library delivers, in order. Thread-safe.
class CallbackRecorder {
 public:
  static int Callback(IHttpDownTask* task, void* context, int type, int value) {
    CallbackRecorder* self = static_cast<CallbackRecorder*>(context);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_events.push_back(CallbackEvent{task, type, value});
    return 0;
  }
  std::vector<CallbackEvent> Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  int Count(int type, int value = -1) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(std::count_if(
        m_events.begin(), m_events.end(),
        [&](const CallbackEvent& e) { return e.type == type && (value < 0 || e.value == value); }));
  }
  // The values of one type, in delivery order.
  std::vector<int> Values(int type) const {
    std::vector<int> out;
    for (const CallbackEvent& e : Events())
      if (e.type == type) out.push_back(e.value);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
  }
  std::string Describe() const {
    std::ostringstream s;
    for (const CallbackEvent& e : Events()) s << "(" << e.type << "," << e.value << ") ";
    return s.str();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<CallbackEvent> m_events;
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

// A test with the library initialised around it and its callbacks recorded; tasks get short
// time-outs and few, quick retries so failures come fast.
class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override { HttpDownInitialize(0, &CallbackRecorder::Callback, &m_rec); }
  void TearDown() override { HttpDownUninitialize(); }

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
  // Stop, and how long it took in milliseconds.
  DWORD TimedStop(IHttpDownTask* task) {
    const DWORD start = GetTickCount();
    task->Stop();
    return GetTickCount() - start;
  }

  TempDir m_dir;
  TestHttpServer m_server;
  CallbackRecorder m_rec;
};
