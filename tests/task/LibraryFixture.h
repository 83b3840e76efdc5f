#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "tests/http/HttpTestUtil.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"
#include "tests/task/TaskTestPeer.h"
#include "tests/task/TaskTestUtil.h"

// The library initialised with a recording callback, a test server and a folder for the
// files. Tasks get short time-outs and few, quick retries so failures come fast.
class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearProxyEnvironment();
    m_reply.size = 2 * 1048576 + 1000;
    m_reply.seed = 11;
    m_server.SetReplyFunction([this](const RequestRecord& r) { return Choose(r); });
    ASSERT_TRUE(HttpDownInitialize(0x01010001, &CallbackRecorder::Callback, &m_rec));
  }
  void TearDown() override {
    HttpDownUninitialize();
    m_fullLog.reset();
  }

  // Restarts the library with a log of every level, kept until the library is gone: a log
  // must not close while the library's threads may still write to it.
  LogCapture& RestartWithFullLog() {
    HttpDownUninitialize();
    m_fullLog.reset(new LogCapture());
    EXPECT_TRUE(HttpDownInitialize(0x01010001, &CallbackRecorder::Callback, &m_rec));
    return *m_fullLog;
  }

  // GETs are paced while slow is set (about 4 s for the default file with two threads), so
  // a test can act while the task downloads; they run at full speed once it is cleared.
  virtual ServerReply Choose(const RequestRecord& r) {
    ServerReply reply = Reply();
    if (r.method == "GET" && m_slow.load()) reply.bytesPerSecond = 256 * 1024;
    return reply;
  }

  ServerReply Reply() {
    std::lock_guard<std::mutex> lock(m_replyMutex);
    return m_reply;
  }
  // The file on the server from now on.
  void SetSource(uint64_t size, uint32_t seed) {
    std::lock_guard<std::mutex> lock(m_replyMutex);
    m_reply.size = size;
    m_reply.seed = seed;
  }

  IHttpDownTask* NewTask(const std::wstring& name = L"file.bin") {
    IHttpDownTask* task = NULL;
    int r = HttpDownCreateTask(m_server.Url().c_str(), m_dir.File(name).c_str(), &task);
    EXPECT_EQ(r, kCreateTaskOk);
    if (task != NULL) {
      task->SetTimeout(2000, 2000, 2000);
      task->SetRetry(2, 100);
    }
    return task;
  }
  std::wstring Path(const std::wstring& name = L"file.bin") { return m_dir.File(name); }

  // Status callbacks of task, in delivery order.
  std::vector<int> Statuses(IHttpDownTask* task) {
    std::vector<int> out;
    for (const CallbackEvent& e : m_rec.Events())
      if (e.task == task && e.type == kCallbackStatus) out.push_back(e.value);
    return out;
  }
  std::vector<int> Errors(IHttpDownTask* task) {
    std::vector<int> out;
    for (const CallbackEvent& e : m_rec.Events())
      if (e.task == task && e.type == kCallbackError) out.push_back(e.value);
    return out;
  }
  bool WaitStatus(IHttpDownTask* task, int status, DWORD timeoutMs = 20000) {
    return WaitUntil([&] { return task->GetStatus() == status; }, timeoutMs);
  }
  // Returns once the queue has delivered every callback queued before now, the status that
  // task shows included: a marker of a task of its own goes behind them (task's may already
  // be destroyed, and its records with it).
  void Settle(IHttpDownTask* task = NULL) {
    if (task != NULL) CHttpDownTaskTestPeer(task).SyncStatus();
    IHttpDownTask* marker = NULL;
    const int r =
        HttpDownCreateTask(m_server.Url().c_str(), Path(L"queue-marker.bin").c_str(), &marker);
    ASSERT_TRUE(r == kCreateTaskOk || r == kCreateTaskExists) << r;
    EXPECT_TRUE(m_rec.PassMarker(marker)) << "the callback queue never delivered the marker";
  }
  // The status callbacks of task, once the queue has delivered what was queued before now.
  std::vector<int> SettledStatuses(IHttpDownTask* task) {
    Settle(task);
    return Statuses(task);
  }
  // Waits until the callback of that status of task has been delivered.
  bool WaitStatusDelivered(IHttpDownTask* task, int status, DWORD timeoutMs = 20000) {
    return m_rec.WaitUntil(
        [&](const std::vector<CallbackEvent>& ev) {
          for (const CallbackEvent& e : ev)
            if (e.task == task && e.type == kCallbackStatus && e.value == status) return true;
          return false;
        },
        timeoutMs);
  }
  bool FileIsSource(const std::wstring& name = L"file.bin") {
    ServerReply r = Reply();
    return FileMismatch(Path(name), r.seed, r.size) == -1;
  }

  std::mutex m_replyMutex;
  ServerReply m_reply;  // under m_replyMutex once the server runs
  std::atomic<bool> m_slow{false};
  TempDir m_dir;
  CallbackRecorder m_rec;
  std::unique_ptr<LogCapture> m_fullLog;  // see RestartWithFullLog
  TestHttpServer m_server;  // last: its threads use the members above until it is gone
};
