#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "httpdown/http/CWinHttp.h"
#include "httpdown/store/WinFileOps.h"
#include "httpdown/task/CHttpDownTask.h"
#include "httpdown/task/CHttpDownTaskManage.h"
#include "tests/task/LibraryFixture.h"
#include "tests/task/TaskTestPeer.h"

namespace {

typedef std::vector<int> Seq;

// WinHTTP with chosen sessions refused (counted from 1 in the order they are opened): a
// downloader whose session cannot open is never handed out.
class RefusingSessions : public CWinHttp {
 public:
  explicit RefusingSessions(std::set<int> refused) : m_refused(refused) {}
  HINTERNET Open(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) override {
    if (m_refused.count(++m_opens) != 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return NULL;
    }
    return CWinHttp::Open(agent, access, proxy, bypass, flags);
  }

 private:
  std::set<int> m_refused;
  std::atomic<int> m_opens{0};
};

// The real files, except that the nth write of file data (not of the index header) fails
// as on a full disk.
class FailingDataWrite : public WinFileOps {
 public:
  explicit FailingDataWrite(int nth, DWORD error = ERROR_DISK_FULL) : m_left(nth), m_error(error) {}
  BOOL Write(HANDLE file, const void* data, DWORD size, DWORD* done) override {
    if (size >= 16384 && --m_left == 0) {
      SetLastError(m_error);
      return FALSE;
    }
    return WinFileOps::Write(file, data, size, done);
  }

 private:
  std::atomic<int> m_left;
  const DWORD m_error;
};

class TaskPassFixture : public LibraryFixture {
 protected:
  bool WaitStatusesEndWith(IHttpDownTask* task, int last, DWORD timeoutMs = 30000) {
    return m_rec.WaitUntil(
        [&](const std::vector<CallbackEvent>& ev) {
          for (size_t i = ev.size(); i > 0; --i)
            if (ev[i - 1].task == task && ev[i - 1].type == kCallbackStatus)
              return ev[i - 1].value == last;
          return false;
        },
        timeoutMs);
  }
};

// The download threads of the first pass get no downloader and end without a flag: the pass
// must see them gone and run again, not report downloading for ever.
TEST_F(TaskPassFixture, APassWhoseThreadsAllEndedWithBlocksMissingRunsAgain) {
  RefusingSessions api({2, 3});  // 1 is the first pass's own, 2 and 3 its two threads
  IHttpDownTask* task = NewTask();
  static_cast<CHttpDownTask*>(task)->SetWinHttpForTests(&api);
  task->Start();
  ASSERT_TRUE(WaitStatusesEndWith(task, kTaskCompleted));
  EXPECT_EQ(Statuses(task), (Seq{1, 2, 1, 2, 6}));
  EXPECT_TRUE(Errors(task).empty());
  EXPECT_TRUE(FileIsSource());
}

// Every GET fails for a while: the blocks and then the passes are retried, nothing is ever
// reported as an error, and the file completes once the server recovers.
TEST_F(TaskPassFixture, FailingGetsAreRetriedWithoutLimitAndNeverAnError) {
  std::atomic<int> gets{0};
  m_server.SetReplyFunction([&](const RequestRecord& r) {
    ServerReply reply = Reply();
    if (r.method == "GET" && ++gets <= 6) reply.status = 500;
    return reply;
  });
  IHttpDownTask* task = NewTask();
  task->Start();
  ASSERT_TRUE(WaitStatusesEndWith(task, kTaskCompleted, 60000));
  EXPECT_TRUE(Errors(task).empty());
  Seq s = Statuses(task);
  EXPECT_GE(s.size(), 5u) << "at least one pass ran again";
  EXPECT_TRUE(FileIsSource());
}

// A Stop in the waits of a failing download ends it stopped: never an error, also when the
// attempt that was cut would have been the last.
TEST_F(TaskPassFixture, AStopInTheRetryWaitsIsNotAnError) {
  const struct {
    const char* name;
    int headStatus;           // answers every HEAD with this, 0: the file
    int getStatus;            // answers every GET with this
    int waitFor;              // the status to reach first
    const char* failureNote;  // logged right before the wait
  } kCases[] = {
      {"between HEAD attempts", 404, 0, kTaskStarting, "pDownloader->GetFileInfo failed!"},
      {"in a block's retry wait", 0, 500, kTaskDownloading, ") failed, ret="},
  };
  LogCapture& log = RestartWithFullLog();  // it records the notes
  for (const auto& c : kCases) {
    m_server.SetReplyFunction([&](const RequestRecord& r) {
      ServerReply reply = Reply();
      if (r.method == "HEAD" && c.headStatus != 0) reply.status = c.headStatus;
      if (r.method == "GET" && c.getStatus != 0) reply.status = c.getStatus;
      return reply;
    });
    m_server.ClearLog();
    IHttpDownTask* task = NewTask(std::wstring(c.name, c.name + 7));
    task->SetRetry(2, 20000);  // the second attempt only after a long wait
    task->Start();
    ASSERT_TRUE(WaitStatus(task, c.waitFor)) << c.name;
    const char* method = c.headStatus != 0 ? "HEAD" : "GET";
    ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount(method) >= 1; }, 10000));
    ASSERT_TRUE(WaitUntil([&] { return log.Count(c.failureNote) >= 1; }, 20000)) << c.name;
    task->Stop();
    EXPECT_EQ(task->GetStatus(), kTaskStopped) << c.name;
    EXPECT_TRUE(WaitStatusesEndWith(task, kTaskStopped)) << c.name;
    EXPECT_TRUE(Errors(task).empty()) << c.name;
    EXPECT_EQ(task->GetErrorCode(), kTaskErrSuccess) << c.name;
  }
}

// A data write fails while the other threads still download: the pass ends with the error
// the user can act on (a full disk is "Insufficient disk space", anything else a disk
// error), the index stays for a later run, and the files are closed once Delete returns.
TEST_F(TaskPassFixture, AFailedWriteEndsThePassAndDeleteWaitsForTheThread) {
  const struct {
    DWORD error;
    int want;
  } kCases[] = {
      {ERROR_DISK_FULL, kTaskErrDiskFull},
      {ERROR_HANDLE_DISK_FULL, kTaskErrDiskFull},
      {ERROR_WRITE_FAULT, kTaskErrDiskError},
  };
  SetSource(6 * 1048576, 23);  // more sections than the store has buffers: writes come early
  int n = 0;
  for (const auto& c : kCases) {
    FailingDataWrite ops(2, c.error);
    IHttpDownTask* task = NewTask(L"w" + std::to_wstring(++n));
    const std::wstring path = task->GetSavePath();
    static_cast<CHttpDownTask*>(task)->SetFileOpsForTests(&ops);
    task->Start();
    ASSERT_TRUE(WaitStatusesEndWith(task, kTaskError)) << c.error;
    // The error callback comes right after the status one.
    WaitUntil([&] { return !Errors(task).empty(); }, 20000);
    EXPECT_EQ(Errors(task), Seq{c.want}) << c.error;
    EXPECT_LT(task->GetDownloadedSize(), Reply().size) << c.error;
    EXPECT_TRUE(FileExists(path + L".idx")) << c.error;
    // Straight after the report: the main thread may still be closing the files.
    task->DeleteDownloadFiles(FALSE);
    EXPECT_FALSE(FileExists(path + L".idx")) << c.error;
    EXPECT_FALSE(CHttpDownTaskTestPeer(task).MainThreadRunning()) << c.error;
    EXPECT_EQ(task->GetStatus(), kTaskIdle) << c.error;
  }
}

// The thread count follows the file (one per MiB) within the setting, and never beyond
// what the pass's one wait can cover.
TEST_F(TaskPassFixture, ThreadsFollowTheRemainingSizeWithinTheSettingAndTheWaitLimit) {
  const struct {
    uint64_t size;
    DWORD setting;
    DWORD threads;
  } kCases[] = {
      {1, 5, 1},
      {3900000, 5, 3},
      {8 * 1048576, 5, 5},
      {70 * 1048576, 100, 64},
  };
  m_slow = true;
  int n = 0;
  for (const auto& c : kCases) {
    SetSource(c.size, 3);
    IHttpDownTask* task = NewTask(L"t" + std::to_wstring(++n));
    task->SetThreadCount(c.setting);
    task->Start();
    DWORD seen = 0;
    WaitUntil(
        [&] {
          seen = task->GetThreadCount(TRUE);
          return seen > 1 || task->GetStatus() == kTaskCompleted;
        },
        20000);
    if (task->GetStatus() != kTaskCompleted) {
      EXPECT_EQ(seen, c.threads + 1) << c.size;
    }
    EXPECT_EQ(task->GetThreadCount(FALSE), c.setting);
    task->Stop();
    EXPECT_EQ(task->GetThreadCount(TRUE), 1u);
  }
}

// A callback that starts a failed task again while its main thread is still ending: the new
// start waits for that thread, so one main thread runs at a time and each run reports.
TEST_F(TaskPassFixture, StartingAgainFromTheErrorCallbackWaitsForTheEndingThread) {
  m_server.SetReplyFunction([this](const RequestRecord&) {
    ServerReply reply = Reply();
    reply.status = 403;
    return reply;
  });
  IHttpDownTask* task = NewTask();
  task->SetRetry(1, 0);
  std::atomic<int> restarts{0};
  m_rec.onCallback = [&](IHttpDownTask* t, int type, int) {
    if (t == task && type == kCallbackError && ++restarts <= 3) t->Start();
  };
  task->Start();
  ASSERT_TRUE(m_rec.WaitUntil(
      [&](const std::vector<CallbackEvent>& ev) {
        int errors = 0;
        for (const CallbackEvent& e : ev) errors += e.type == kCallbackError ? 1 : 0;
        return errors == 4;
      },
      30000));
  EXPECT_TRUE(WaitStatusesEndWith(task, kTaskError));
  EXPECT_EQ(Statuses(task), (Seq{1, 7, 1, 7, 1, 7, 1, 7}));
  EXPECT_EQ(Errors(task), (Seq{7, 7, 7, 7}));
  EXPECT_EQ(m_server.RequestCount("HEAD"), 4 * 2);  // each attempt asks twice
  m_rec.onCallback = nullptr;
}

// After a Suspend the kept index meets the new HEAD by the store's rule: the size always
// tells, the times only when both are known. A HEAD without Last-Modified keeps it.
TEST_F(TaskPassFixture, AKeptIndexIsDroppedAfterASuspendOnlyWhenTheFileIsKnownToDiffer) {
  struct Case {
    const char* name;
    const char* lastModified;  // of the HEADs after the Suspend
    uint64_t sizeDelta;
    bool kept;
  } const cases[] = {
      {"no Last-Modified", "", 0, true},
      {"same Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT", 0, true},
      {"another Last-Modified", "Thu, 22 Oct 2015 07:28:00 GMT", 0, false},
      {"another size", "Wed, 21 Oct 2015 07:28:00 GMT", 4096, false},
  };
  const ServerReply first = Reply();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(m_replyMutex);
      m_reply = first;
    }
    const std::wstring name = L"kept" + std::to_wstring(++round) + L".bin";
    m_slow = true;
    IHttpDownTask* task = NewTask(name);
    task->Start();
    ASSERT_TRUE(WaitUntil([&] { return task->GetDownloadedSize() >= 1048576; }, 20000));
    task->Suspend();
    ASSERT_TRUE(WaitUntil([&] { return CHttpDownTaskTestPeer(task).Parked(); }, 20000));
    {
      std::lock_guard<std::mutex> lock(m_replyMutex);
      m_reply.lastModified = c.lastModified;
      m_reply.size += c.sizeDelta;
    }
    m_server.ClearLog();
    m_slow = false;
    task->Resume();
    ASSERT_TRUE(WaitStatus(task, kTaskCompleted));
    EXPECT_TRUE(FileIsSource(name));
    bool refetchedFirst = false;
    for (const RequestRecord& r : m_server.Requests())
      refetchedFirst = refetchedFirst || (r.method == "GET" && r.range.find("bytes=0-") == 0);
    EXPECT_EQ(refetchedFirst, !c.kept) << "the first section, marked before the Suspend";
    task->Stop();
  }
}

// The statistics renew a limited pool's budget every second; when they are not running a
// limit would hold every GET for ever, so the pass downloads without it.
TEST_F(TaskPassFixture, ASpeedLimitIsNotAppliedWhenTheStatisticsAreNotRunning) {
  LogCapture& log = RestartWithFullLog();
  g_pActiveTaskManage->Statistics().Uninit();
  IHttpDownTask* task = NewTask();
  task->SetLimitSpeed(512 * 1024);
  task->Start();
  ASSERT_TRUE(WaitStatus(task, kTaskCompleted));
  EXPECT_TRUE(FileIsSource());
  EXPECT_EQ(log.Count("(0) Speed statistics not running: the limit of 524288 bytes/s is not "
                      "applied"),
            1);
}

}  // namespace
