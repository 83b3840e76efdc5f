#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/task/LibraryFixture.h"
#include "tests/task/TaskTestPeer.h"

namespace {

typedef std::vector<int> Seq;

class TaskStateFixture : public LibraryFixture {
 protected:
  bool WaitStatuses(IHttpDownTask* task, const Seq& want, DWORD timeoutMs = 20000) {
    m_rec.WaitUntil(
        [&](const std::vector<CallbackEvent>& ev) {
          size_t n = 0;
          for (const CallbackEvent& e : ev)
            if (e.task == task && e.type == kCallbackStatus) ++n;
          return n >= want.size();
        },
        timeoutMs);
    return Statuses(task) == want;
  }
  // Downloading, with some bytes written and more to come.
  void StartSlowDownload(IHttpDownTask* task) {
    m_slow = true;
    task->Start();
    ASSERT_TRUE(WaitUntil([&] { return task->GetDownloadedSize() > 0; }, 20000));
    ASSERT_EQ(task->GetStatus(), kTaskDownloading);
  }
  // Every operation that the status does not allow: nothing changes, nothing is reported.
  void RefusedOperationsChangeNothing(IHttpDownTask* task, bool startRefused, bool stopRefused) {
    const TaskStatus before = task->GetStatus();
    const size_t events = Statuses(task).size();
    if (before != kTaskSuspended) task->Resume();
    if (before != kTaskDownloading) task->Suspend();
    if (!task->IsFinished()) task->DeleteDownloadFiles(TRUE);
    if (startRefused) task->Start();
    if (stopRefused) task->Stop();
    EXPECT_EQ(task->GetStatus(), before);
    EXPECT_EQ(SettledStatuses(task).size(), events);
  }
  uint64_t BodyBytes() { return m_server.BodyBytesSent(); }
};

TEST_F(TaskStateFixture, IdleTaskOnlyStarts) {
  IHttpDownTask* task = NewTask();
  RefusedOperationsChangeNothing(task, false, true);
  task->Start();
  EXPECT_TRUE(WaitStatuses(task, Seq{1, 2, 6}));
  EXPECT_TRUE(FileIsSource());
  EXPECT_TRUE(Errors(task).empty());
}

TEST_F(TaskStateFixture, StopWhileStartingWithAStalledHeadEndsStoppedWithoutAnError) {
  m_server.SetReplyFunction([this](const RequestRecord& r) {
    ServerReply reply = Reply();
    if (r.method == "HEAD") reply.fault = ServerReply::Fault::StallBeforeHeaders;
    return reply;
  });
  IHttpDownTask* task = NewTask();
  task->SetTimeout(1000, 1000, 1000);
  task->SetRetry(10, 100);
  task->Start();
  ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount("HEAD") >= 1; }, 10000));
  EXPECT_EQ(task->GetStatus(), kTaskStarting);
  RefusedOperationsChangeNothing(task, true, false);
  task->Stop();
  EXPECT_EQ(task->GetStatus(), kTaskStopped);
  EXPECT_TRUE(WaitStatuses(task, Seq{1, 4, 5}));
  EXPECT_TRUE(Errors(task).empty());
  EXPECT_EQ(task->GetErrorCode(), kTaskErrSuccess);
}

TEST_F(TaskStateFixture, StopWhileDownloadingKeepsWhatWasWrittenAndTheNextStartResumes) {
  IHttpDownTask* task = NewTask();
  StartSlowDownload(task);
  RefusedOperationsChangeNothing(task, true, false);
  task->Stop();
  EXPECT_EQ(task->GetStatus(), kTaskStopped);
  EXPECT_TRUE(WaitStatuses(task, Seq{1, 2, 4, 5}));
  EXPECT_TRUE(Errors(task).empty());
  EXPECT_LT(task->GetDownloadedSize(), Reply().size);
  EXPECT_TRUE(FileExists(Path() + L".idx"));
  RefusedOperationsChangeNothing(task, false, true);

  m_slow = false;
  task->Start();
  EXPECT_TRUE(WaitStatuses(task, Seq{1, 2, 4, 5, 1, 2, 6}));
  EXPECT_TRUE(FileIsSource());
  // Only what was in flight is fetched again: one section per thread at most.
  EXPECT_LE(BodyBytes(), Reply().size + 2 * 524288);
}

TEST_F(TaskStateFixture, SuspendParksTheTaskAndResumeGoesOnFromTheKeptIndex) {
  IHttpDownTask* task = NewTask();
  StartSlowDownload(task);
  task->Suspend();
  EXPECT_EQ(task->GetStatus(), kTaskSuspended);
  CHttpDownTaskTestPeer peer(task);
  ASSERT_TRUE(WaitUntil([&] { return peer.Parked(); }, 10000));
  EXPECT_EQ(task->GetSpeed(), -1);
  EXPECT_EQ(task->GetRemainTime(), -1);
  RefusedOperationsChangeNothing(task, true, false);
  const int headsBefore = m_server.RequestCount("HEAD");

  m_slow = false;
  task->Resume();
  EXPECT_TRUE(WaitStatuses(task, Seq{1, 2, 3, 2, 6}));
  EXPECT_TRUE(FileIsSource());
  EXPECT_EQ(m_server.RequestCount("HEAD"), headsBefore + 1);
  EXPECT_LE(BodyBytes(), Reply().size + 2 * 524288);
  EXPECT_FALSE(peer.HasIndex());
}

// A Resume and a new Suspend between two polls of the parked main thread: the task is
// suspended again, so the main thread parks on instead of ending, and the next Resume
// completes the file.
TEST_F(TaskStateFixture, SuspendRightAfterResumeKeepsTheTaskParkedForTheNextResume) {
  LogCapture& log = RestartWithFullLog();  // it records the main thread's notes
  IHttpDownTask* task = NewTask();
  StartSlowDownload(task);
  task->Suspend();
  CHttpDownTaskTestPeer peer(task);
  ASSERT_TRUE(WaitUntil([&] { return peer.Parked(); }, 10000));
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Main thread suspended!") >= 1; }, 20000));
  ASSERT_EQ(log.Count("Main thread suspended!"), 1);
  task->Resume();
  task->Suspend();
  // The Suspend's flag ends the parked thread's poll: it decides again, and parks anew or ends.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return log.Count("Main thread suspended!") >= 2 || log.Count("Main thread exit") >= 1;
      },
      20000));
  EXPECT_EQ(task->GetStatus(), kTaskSuspended);
  EXPECT_TRUE(peer.MainThreadRunning());

  m_slow = false;
  task->Resume();
  ASSERT_TRUE(WaitStatus(task, kTaskCompleted));
  // The 2 of the first of the two quick calls may be replaced by the 3 while it waits.
  const Seq seen = SettledStatuses(task);
  EXPECT_TRUE(seen == (Seq{1, 2, 3, 2, 3, 2, 6}) || seen == (Seq{1, 2, 3, 3, 2, 6}))
      << ::testing::PrintToString(seen);
  EXPECT_TRUE(FileIsSource());
  EXPECT_TRUE(Errors(task).empty());
}

TEST_F(TaskStateFixture, StopWhileSuspendedClosesTheKeptIndex) {
  IHttpDownTask* task = NewTask();
  StartSlowDownload(task);
  task->Suspend();
  CHttpDownTaskTestPeer peer(task);
  ASSERT_TRUE(WaitUntil([&] { return peer.Parked(); }, 10000));
  task->Stop();
  EXPECT_EQ(task->GetStatus(), kTaskStopped);
  EXPECT_FALSE(peer.HasIndex());
  EXPECT_FALSE(peer.MainThreadRunning());
  // Delivered before the next change, which would otherwise replace a 5 still waiting.
  EXPECT_TRUE(WaitStatuses(task, Seq{1, 2, 3, 4, 5}));
  task->DeleteDownloadFiles(FALSE);
  EXPECT_FALSE(FileExists(Path() + L".idx"));
  EXPECT_TRUE(FileExists(Path()));
  EXPECT_EQ(task->GetStatus(), kTaskIdle);
  EXPECT_EQ(task->GetFileSize(), 0u);
  EXPECT_EQ(task->GetDownloadedSize(), 0u);
  EXPECT_TRUE(WaitStatuses(task, Seq{1, 2, 3, 4, 5, 0}));
  // Delete queues its progress of 0 right after the status of 0.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::vector<int> progress = m_rec.Values(kCallbackProgress);
        return !progress.empty() && progress.back() == 0;
      },
      20000));
}

TEST_F(TaskStateFixture, CompletedTaskOnlyDeletesItsIndexAndThenDownloadsAgain) {
  IHttpDownTask* task = NewTask();
  task->Start();
  ASSERT_TRUE(WaitStatuses(task, Seq{1, 2, 6}));
  RefusedOperationsChangeNothing(task, true, true);
  EXPECT_EQ(task->GetProgress(), 10000);
  task->DeleteDownloadFiles(FALSE);
  EXPECT_FALSE(FileExists(Path() + L".idx"));
  EXPECT_TRUE(FileIsSource());
  EXPECT_TRUE(WaitStatuses(task, Seq{1, 2, 6, 0}));
  const uint64_t before = BodyBytes();
  task->Start();
  EXPECT_TRUE(WaitStatuses(task, Seq{1, 2, 6, 0, 1, 2, 6}));
  EXPECT_EQ(BodyBytes() - before, Reply().size);
}

TEST_F(TaskStateFixture, FailedTaskStartsAgainAndKeepsItsLastErrorCode) {
  m_server.SetReplyFunction([this](const RequestRecord&) {
    ServerReply reply = Reply();
    reply.status = 404;
    return reply;
  });
  IHttpDownTask* task = NewTask();
  task->SetRetry(1, 0);
  task->Start();
  ASSERT_TRUE(WaitStatuses(task, Seq{1, 7}));
  // The error callback comes right after the status one.
  WaitUntil([&] { return !Errors(task).empty(); }, 20000);
  EXPECT_EQ(Errors(task), Seq{kTaskErrFileNotFound});
  EXPECT_EQ(task->GetErrorCode(), kTaskErrFileNotFound);
  EXPECT_STREQ(task->GetErrorText(100), L"File not found");
  RefusedOperationsChangeNothing(task, false, true);
  task->Start();
  EXPECT_TRUE(WaitStatuses(task, Seq{1, 7, 1, 7}));
  task->DeleteDownloadFiles(FALSE);
  EXPECT_TRUE(WaitStatuses(task, Seq{1, 7, 1, 7, 0}));
  EXPECT_EQ(task->GetErrorCode(), kTaskErrFileNotFound);
}

TEST_F(TaskStateFixture, DestroyWhileDownloadingStopsWithoutFurtherCallbacks) {
  IHttpDownTask* task = NewTask();
  StartSlowDownload(task);
  IHttpDownTask* kept = task;
  HttpDownDestoryTask(&task);
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(kept->GetStatus(), kTaskStopped);  // still readable until the library goes
  EXPECT_EQ(SettledStatuses(kept), (Seq{1, 2}));
  EXPECT_TRUE(FileExists(Path() + L".idx"));
  // The next run of the same file resumes from what the destroyed task left.
  m_slow = false;
  IHttpDownTask* again = NewTask();
  EXPECT_EQ(again->GetStatus(), kTaskStopped);
  again->Start();
  EXPECT_TRUE(WaitStatuses(again, Seq{1, 2, 6}));
  EXPECT_TRUE(FileIsSource());
}

// A Stop at any moment of the start-up ends the task stopped and leaves the rest of the
// file unfetched: one that the pass lost would let the threads download everything.
TEST_F(TaskStateFixture, StopAtAnyMomentOfTheStartIsNeverLost) {
  m_slow = true;
  for (int i = 0; i < 12; ++i) {
    IHttpDownTask* task = NewTask(L"f" + std::to_wstring(i));
    task->Start();
    Sleep(i * 4);
    task->Stop();
    EXPECT_EQ(task->GetStatus(), kTaskStopped) << i;
    EXPECT_LT(task->GetDownloadedSize(), Reply().size) << i;
    EXPECT_TRUE(Errors(task).empty()) << i;
    CHttpDownTaskTestPeer peer(task);
    EXPECT_FALSE(peer.MainThreadRunning()) << i;
    EXPECT_FALSE(peer.HasPool()) << i;
    EXPECT_FALSE(peer.HasIndex()) << i;
  }
}

TEST_F(TaskStateFixture, ResumeAfterTheFileChangedOnTheServerFetchesTheNewFile) {
  const struct {
    const wchar_t* name;
    uint64_t size;
    const char* lastModified;
  } kChanges[] = {
      {L"size.bin", 1500000, "Wed, 21 Oct 2015 07:28:00 GMT"},
      {L"date.bin", 2 * 1048576 + 1000, "Thu, 22 Oct 2015 08:00:00 GMT"},
  };
  uint32_t seed = 70;
  for (const auto& c : kChanges) {
    SetSource(2 * 1048576 + 1000, seed);
    {
      std::lock_guard<std::mutex> lock(m_replyMutex);
      m_reply.lastModified = "Wed, 21 Oct 2015 07:28:00 GMT";
    }
    IHttpDownTask* task = NewTask(c.name);
    StartSlowDownload(task);
    task->Suspend();
    CHttpDownTaskTestPeer peer(task);
    ASSERT_TRUE(WaitUntil([&] { return peer.Parked(); }, 10000));
    SetSource(c.size, ++seed);
    {
      std::lock_guard<std::mutex> lock(m_replyMutex);
      m_reply.lastModified = c.lastModified;
    }
    m_slow = false;
    task->Resume();
    ASSERT_TRUE(WaitStatuses(task, Seq{1, 2, 3, 2, 6}));
    EXPECT_EQ(task->GetFileSize(), c.size);
    EXPECT_TRUE(FileIsSource(c.name));
    ++seed;
  }
}

// Suspend and Resume hammered from another thread while the file completes: whatever
// interleaving, a completed task stays completed, and nothing is reported after it.
TEST_F(TaskStateFixture, ALateSuspendNeverOverwritesCompletion) {
  SetSource(100000, 5);  // one short GET: a cycle of the hammer leaves room to finish it
  for (int round = 0; round < 6; ++round) {
    IHttpDownTask* task = NewTask(L"r" + std::to_wstring(round));
    std::atomic<bool> done{false};
    std::thread hammer([&, round] {
      // Gaps of up to 40 ms let the download move on between cycles; after 150 cycles it
      // is left to finish, so a loaded machine cannot keep it from completing.
      for (unsigned n = round; n < round + 150u && !done.load(); ++n) {
        Sleep(n * 17 % 41);
        task->Suspend();
        Sleep(n % 3);
        task->Resume();
      }
    });
    task->Start();
    bool completed = WaitStatus(task, kTaskCompleted, 30000);
    Sleep(50);  // a few more cycles of the hammer against the completed task
    done = true;
    hammer.join();
    ASSERT_TRUE(completed) << round << " status " << task->GetStatus();
    EXPECT_EQ(task->GetStatus(), kTaskCompleted);
    Seq s = SettledStatuses(task);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), kTaskCompleted) << round;
    EXPECT_TRUE(FileIsSource(L"r" + std::to_wstring(round)));
  }
}

// A Stop that comes with the error report, while the failed pass's thread is still ending,
// waits for that thread like any other Stop and leaves the error as it is.
TEST_F(TaskStateFixture, StopRightAfterAnErrorWaitsForTheEndingThread) {
  m_server.SetReplyFunction([this](const RequestRecord&) {
    ServerReply reply = Reply();
    reply.status = 404;
    return reply;
  });
  IHttpDownTask* task = NewTask();
  task->SetRetry(1, 0);
  std::atomic<int> runningAfterStop{-1};
  m_rec.onCallback = [&](IHttpDownTask* t, int type, int) {
    if (t != task || type != kCallbackError) return;
    t->Stop();
    runningAfterStop = CHttpDownTaskTestPeer(t).MainThreadRunning() ? 1 : 0;
  };
  task->Start();
  ASSERT_TRUE(WaitUntil([&] { return runningAfterStop.load() != -1; }, 20000));
  m_rec.onCallback = nullptr;
  EXPECT_EQ(runningAfterStop.load(), 0);
  EXPECT_EQ(task->GetStatus(), kTaskError);
  EXPECT_EQ(SettledStatuses(task), (Seq{1, 7}));
}

}  // namespace
