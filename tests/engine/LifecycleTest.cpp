// The task's state operations where they meet a running download: suspend and resume in
// quick turns, a suspension at the moment of completion, a file that changes while
// suspended, calls from inside a callback, a teardown under way, and more threads than the
// store has buffers.
#include <atomic>
#include <set>

#include "tests/engine/EngineTestUtil.h"

namespace {

const uint64_t kSize = 4 << 20;

class E2eLifecycle : public E2eTest {
 protected:
  void TearDown() override {
    m_server.SetReplyFunction(nullptr);
    E2eTest::TearDown();
  }
};

// Suspend and Resume back to back, again and again, while sections are in flight: every
// pair leaves a task that goes on, and the download completes without an error.
TEST_F(E2eLifecycle, SuspendAndResumeInQuickTurnsStillComplete) {
  ServerReply reply;
  reply.size = kSize;
  reply.seed = 51;
  reply.bytesPerSecond = 1 << 20;
  m_server.SetReply(reply);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->SetRetry(2, 200);
  task->Start();
  ASSERT_TRUE(WaitStatus(task, kTaskDownloading, 10000));
  for (int i = 0; i < 12; ++i) {
    task->Suspend();
    if (i % 3 != 0) Sleep(i * 40);  // some resumes before the pass sees the stop, some after
    task->Resume();
    Sleep(150);  // shapes the case: the resumed pass gets going before the next pair
  }
  reply.bytesPerSecond = 0;
  m_server.SetReply(reply);
  ASSERT_TRUE(WaitEnd(task, 40000)) << "status " << task->GetStatus() << ": " << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(task->GetStatus(), kTaskCompleted);
  EXPECT_TRUE(FileHoldsContent(path, 51, kSize));
}

// A Suspend that meets the end of the pass either parks the task (and Resume completes it)
// or finds it complete (and changes nothing): never a task parked with nothing to resume.
TEST_F(E2eLifecycle, SuspendAtTheMomentOfCompletionNeverStrandsTheTask) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerReply reply;
    reply.size = 1 << 20;
    reply.seed = 60 + round;
    m_server.SetReply(reply);
    const std::wstring path = m_dir.File(L"r" + std::to_wstring(round) + L".bin");
    IHttpDownTask* task = NewTask(m_server.Url(), path);
    ASSERT_NE(task, nullptr);
    const uint64_t sentBefore = m_server.BodyBytesSent();
    task->Start();
    // Spins, so the moment the last bytes go out is not missed.
    const DWORD bound = Scaled(20000);
    const DWORD start = GetTickCount();
    while (m_server.BodyBytesSent() - sentBefore < reply.size && GetTickCount() - start < bound)
      SwitchToThread();
    task->Suspend();
    if (task->GetStatus() == kTaskSuspended) {
      ASSERT_TRUE(WaitThreadsJoined(task)) << "the suspended pass parks";
      task->Resume();
    }
    ASSERT_TRUE(WaitUntil([&] { return task->GetStatus() == kTaskCompleted; }, 20000))
        << "status " << task->GetStatus();
    EXPECT_TRUE(FileHoldsContent(path, reply.seed, reply.size));
    HttpDownDestoryTask(&task);
  }
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
}

// The server's file changes while the task is suspended: the resumed pass notices the new
// size and fetches the new file whole.
TEST_F(E2eLifecycle, ResumeAfterTheFileChangedFetchesTheNewFile) {
  ServerReply reply = PacedReply(kSize, 71);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartUntilBytes(reply, path, &task));
  task->Suspend();
  ASSERT_TRUE(WaitStatus(task, kTaskSuspended, 10000));
  ASSERT_TRUE(WaitThreadsJoined(task)) << "the suspended pass parks";

  ServerReply changed;
  changed.size = kSize - 100000;
  changed.seed = 72;
  changed.lastModified = "Fri, 23 Oct 2015 09:00:00 GMT";
  m_server.SetReply(changed);
  task->Resume();
  ASSERT_TRUE(WaitEnd(task, 30000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(task->GetStatus(), kTaskCompleted);
  EXPECT_EQ(task->GetFileSize(), changed.size);
  EXPECT_TRUE(FileHoldsContent(path, 72, changed.size));
}

// The application may call the task from its callback: a Stop there returns and stops.
TEST_F(E2eLifecycle, StopFromInsideTheProgressCallback) {
  struct Context {
    E2eLifecycle* fixture;
    std::atomic<int> stops{0};
    std::atomic<int> statusAfterStop{-1};
  } ctx;
  ctx.fixture = this;
  HttpDownUninitialize();
  HttpDownInitialize(
      0,
      [](IHttpDownTask* task, void* context, int type, int value) -> int {
        Context* c = static_cast<Context*>(context);
        if (!c->fixture->Record(task, type, value)) return 0;  // a marker's
        if (type == kCallbackProgress && value > 2000 && c->stops.fetch_add(1) == 0) {
          task->Stop();
          c->statusAfterStop = task->GetStatus();
        }
        return 0;
      },
      &ctx);
  ServerReply reply;
  reply.size = kSize;
  reply.bytesPerSecond = 1 << 20;
  m_server.SetReply(reply);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->Start();
  ASSERT_TRUE(WaitUntil([&] { return ctx.statusAfterStop.load() != -1; }, 30000))
      << m_rec.Describe();
  EXPECT_EQ(ctx.statusAfterStop.load(), kTaskStopped);
  ASSERT_TRUE(DrainCallbacks());
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(task->GetStatus(), kTaskStopped);

  // And the next start, also from this thread, completes the file.
  reply.bytesPerSecond = 0;
  m_server.SetReply(reply);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 30000)) << m_rec.Describe();
  EXPECT_TRUE(FileHoldsContent(path, reply.seed, kSize));
  // The callback's context lives on this stack: end the session before it goes.
  HttpDownUninitialize();
  Initialize();
}

// The library torn down while tasks download: it returns, the files are closed, and a new
// session resumes each download from its index.
TEST_F(E2eLifecycle, UninitializeDuringDownloadsThenResumeInANewSession) {
  ServerReply reply;
  reply.size = kSize;
  reply.bytesPerSecond = 1 << 20;
  m_server.SetReply(reply);
  const int kTasks = 3;
  for (int i = 0; i < kTasks; ++i) {
    IHttpDownTask* task = NewTask(m_server.Url(), m_dir.File(L"f" + std::to_wstring(i)));
    ASSERT_NE(task, nullptr);
    task->Start();
  }
  ASSERT_TRUE(WaitUntil([&] { return m_server.BodyBytesSent() > (3u << 20); }, 20000));
  HttpDownUninitialize();
  // Nothing of the old session runs on: no request until the new session's first HEAD.
  const int requests = m_server.RequestCount();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();

  m_rec.Clear();
  Initialize();
  reply.bytesPerSecond = 0;
  m_server.SetReply(reply);
  std::vector<IHttpDownTask*> tasks;
  for (int i = 0; i < kTasks; ++i) {
    IHttpDownTask* task = NewTask(m_server.Url(), m_dir.File(L"f" + std::to_wstring(i)));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->GetStatus(), kTaskStopped) << "the index of file " << i << " was kept";
    tasks.push_back(task);
    task->Start();
  }
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(WaitEnd(tasks[i], 30000)) << i << ": " << m_rec.Describe();
    EXPECT_TRUE(FileHoldsContent(m_dir.File(L"f" + std::to_wstring(i)), reply.seed, kSize));
  }
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  const std::vector<RequestRecord> log = m_server.Requests();
  ASSERT_GT(log.size(), static_cast<size_t>(requests));
  EXPECT_EQ(log[requests].method, "HEAD") << "a request of the old session came after its end";
}

// A WM_QUIT that arrives while Stop or the teardown dispatches messages is not swallowed:
// the caller's own message loop still sees it.
TEST_F(E2eLifecycle, StopAndUninitializeKeepAQuitMessageForTheCaller) {
  ServerReply reply;
  reply.size = kSize;
  reply.bytesPerSecond = 512 * 1024;
  m_server.SetReply(reply);
  IHttpDownTask* task = NewTask(m_server.Url(), m_dir.File(L"setup.bin"));
  ASSERT_NE(task, nullptr);
  task->Start();
  ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount("GET") >= 1; }, 10000));
  PostQuitMessage(7);
  task->Stop();
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE)) << "Stop took the quit";
  EXPECT_EQ(msg.wParam, 7u);

  task->Start();
  ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount("GET") >= 3; }, 10000));
  PostQuitMessage(8);
  HttpDownUninitialize();
  ASSERT_TRUE(PeekMessageW(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE))
      << "the teardown took the quit";
  EXPECT_EQ(msg.wParam, 8u);
  Initialize();  // for TearDown
}

// A thread setting above the store's eight buffers (and above what one wait can cover):
// the setting is kept, the pass runs what it can, and the file completes exactly.
TEST_F(E2eLifecycle, HundredThreadsOnALargeFileStillComplete) {
  ServerReply reply;
  reply.size = 90 << 20;
  reply.seed = 81;
  m_server.SetReply(reply);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->SetThreadCount(100);
  EXPECT_EQ(task->GetThreadCount(FALSE), 100u);
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 90000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_TRUE(FileHoldsContent(path, 81, reply.size));
  std::set<int> connections;
  for (const RequestRecord& r : m_server.Requests())
    if (r.method == "GET") connections.insert(r.connection);
  EXPECT_LE(connections.size(), 64u);
  EXPECT_EQ(m_server.BodyBytesSent(), reply.size);
}

}  // namespace

namespace {

enum class SuspendAt { Monitoring, ResumedPassHead, BlockRetryWait, PassRetryDelay, Finish };

struct SuspendCase {
  const char* name;
  SuspendAt at;
};
void PrintTo(const SuspendCase& c, std::ostream* os) {
  *os << c.name;
}

const SuspendCase kSuspends[] = {
    {"WhileMonitoring", SuspendAt::Monitoring},
    {"DuringTheHeadOfAResumedPass", SuspendAt::ResumedPassHead},
    {"DuringABlocksRetryWait", SuspendAt::BlockRetryWait},
    {"DuringTheWaitBeforeAPassIsRunAgain", SuspendAt::PassRetryDelay},
    {"DuringTheFinish", SuspendAt::Finish},
};

class E2eSuspendPhases : public E2eLifecycle, public ::testing::WithParamInterface<SuspendCase> {
 protected:
  ServerReply ReplyFor(SuspendAt at, const RequestRecord& r) {
    ServerReply x;
    x.size = kSize;
    x.seed = 91;
    if (!m_faulty.load()) return x;
    const bool get = r.method == "GET";
    switch (at) {
      case SuspendAt::ResumedPassHead:
        if (!get && m_stallHeads.load()) {
          x.fault = ServerReply::Fault::StallBeforeHeaders;
          x.stallMs = 2000;
        }
        x.bytesPerSecond = 512 * 1024;
        break;
      case SuspendAt::BlockRetryWait:
        if (get && r.range.rfind("bytes=0-", 0) == 0) {
          x.status = 500;
          m_failedGets++;
        } else {
          x.bytesPerSecond = 64 * 1024;
        }
        break;
      case SuspendAt::PassRetryDelay:
        if (get) {
          x.status = 500;
          m_failedGets++;
        }
        break;
      default:
        x.bytesPerSecond = 512 * 1024;
        break;
    }
    return x;
  }
  std::atomic<bool> m_faulty{true};
  std::atomic<bool> m_stallHeads{false};
  std::atomic<int> m_failedGets{0};
};

// A Suspend in each phase where the task shows downloading, then Resume: the download
// completes exactly and no error is reported.
TEST_P(E2eSuspendPhases, ResumeCompletesTheFile) {
  const SuspendAt at = GetParam().at;
  m_server.SetReplyFunction([this, at](const RequestRecord& r) { return ReplyFor(at, r); });
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = NewTask(m_server.Url(), path);
  ASSERT_NE(task, nullptr);
  task->SetRetry(2, at == SuspendAt::PassRetryDelay ? 3000 : 300);
  task->Start();
  switch (at) {
    case SuspendAt::Monitoring:
      ASSERT_TRUE(WaitForBytes(task));
      break;
    case SuspendAt::ResumedPassHead: {
      ASSERT_TRUE(WaitForBytes(task));
      task->Suspend();
      ASSERT_TRUE(WaitStatus(task, kTaskSuspended, 10000));
      ASSERT_TRUE(WaitThreadsJoined(task)) << "the suspended pass parks";
      const int heads = m_server.RequestCount("HEAD");
      m_stallHeads = true;
      task->Resume();
      // The server holds the resumed pass's HEAD, which comes after its status changes.
      ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount("HEAD") > heads; }, 10000));
      EXPECT_EQ(task->GetStatus(), kTaskDownloading) << "a resumed pass shows downloading";
      break;
    }
    case SuspendAt::BlockRetryWait:
      ASSERT_TRUE(WaitUntil([&] { return m_failedGets.load() >= 1; }, 10000));
      // Shapes the case: the suspension lands a second into the failed block's 5 s wait.
      Sleep(1000);
      break;
    case SuspendAt::PassRetryDelay:
      // Every GET of the pass failed and its threads are joined: the wait before the next
      // pass has begun (or is about to).
      ASSERT_TRUE(WaitUntil([&] { return m_failedGets.load() >= 3; }, 10000));
      ASSERT_TRUE(WaitThreadsJoined(task));
      break;
    case SuspendAt::Finish: {
      // Spins, so the moment the last bytes go out is not missed.
      const DWORD bound = Scaled(30000);
      const DWORD start = GetTickCount();
      while (m_server.BodyBytesSent() < kSize && GetTickCount() - start < bound) SwitchToThread();
      break;
    }
  }
  task->Suspend();
  const TaskStatus suspended = task->GetStatus();
  if (suspended == kTaskSuspended && at != SuspendAt::ResumedPassHead) {
    ASSERT_TRUE(WaitThreadsJoined(task)) << "the suspended pass parks";
  }
  m_faulty = false;
  m_stallHeads = false;
  task->Resume();
  ASSERT_TRUE(WaitUntil([&] { return task->GetStatus() == kTaskCompleted; }, 40000))
      << "suspended as " << suspended << ", now " << task->GetStatus() << ": " << m_rec.Describe();
  ASSERT_TRUE(DrainCallbacks());  // the completion's callbacks, and nothing after them
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackCompleted), 1) << m_rec.Describe();
  EXPECT_TRUE(FileHoldsContent(path, 91, kSize));
}

INSTANTIATE_TEST_SUITE_P(Engine, E2eSuspendPhases, ::testing::ValuesIn(kSuspends), CaseName());

}  // namespace

namespace {

// While a pass runs the figures are live: threads of the pass plus the main thread, a speed
// once a second has passed, a remaining time from it; all back to "unknown" once stopped.
TEST_F(E2eLifecycle, FiguresWhileDownloadingAndAfterTheStop) {
  ServerReply reply;
  reply.size = 3 << 20;
  reply.bytesPerSecond = 256 * 1024;
  m_server.SetReply(reply);
  IHttpDownTask* task = NewTask(m_server.Url(), m_dir.File(L"setup.bin"));
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetThreadCount(TRUE), 1u);
  EXPECT_EQ(task->GetSpeed(), -1);
  EXPECT_EQ(task->GetProgress(), -1);
  task->Start();
  ASSERT_TRUE(WaitUntil([&] { return task->GetThreadCount(TRUE) == 4u; }, 10000))
      << "three download threads and the main thread";
  ASSERT_TRUE(WaitUntil([&] { return task->GetSpeed() > 0; }, 10000));
  EXPECT_EQ(task->GetFileSize(), reply.size);
  const int remain = task->GetRemainTime();
  EXPECT_GT(remain, 0);
  EXPECT_GE(task->GetProgress(), 0);
  EXPECT_LT(task->GetProgress(), 10000);
  task->Stop();
  EXPECT_EQ(task->GetSpeed(), -1);
  EXPECT_EQ(task->GetRemainTime(), -1);
  EXPECT_EQ(task->GetThreadCount(TRUE), 1u);
}

// Deleting the files of a stopped download, data too, leaves nothing behind: the next start
// fetches the whole file again.
TEST_F(E2eLifecycle, DeletingAStoppedDownloadWithItsDataStartsOver) {
  ServerReply reply = PacedReply(3 << 20, 93);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartUntilBytes(reply, path, &task));
  task->Stop();
  ASSERT_EQ(task->GetStatus(), kTaskStopped);
  task->DeleteDownloadFiles(TRUE);
  EXPECT_EQ(task->GetStatus(), kTaskIdle);
  EXPECT_FALSE(FileExists(path));
  EXPECT_FALSE(FileExists(path + L".idx"));
  EXPECT_EQ(task->GetDownloadedSize(), 0u);

  reply.bytesPerSecond = 0;
  m_server.SetReply(reply);
  const uint64_t before = m_server.BodyBytesSent();
  task->Start();
  ASSERT_TRUE(WaitEnd(task, 30000)) << m_rec.Describe();
  EXPECT_TRUE(FileHoldsContent(path, 93, reply.size));
  EXPECT_EQ(m_server.BodyBytesSent() - before, reply.size);
}

}  // namespace

namespace {

// The server's file is replaced by another of the same size while the task is suspended
// (only Last-Modified tells them apart): the resumed download must not keep blocks of the
// old file, or the result mixes two files.
TEST_F(E2eLifecycle, ResumeAfterTheFileChangedAtTheSameSizeKeepsNoOldBlock) {
  ServerReply reply = PacedReply(kSize, 73);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartUntilBytes(reply, path, &task));
  task->Suspend();
  ASSERT_TRUE(WaitStatus(task, kTaskSuspended, 10000));
  ASSERT_TRUE(WaitThreadsJoined(task)) << "the suspended pass parks";

  ServerReply changed = reply;
  changed.seed = 74;
  changed.bytesPerSecond = 0;
  changed.lastModified = "Sat, 24 Oct 2015 10:00:00 GMT";
  m_server.SetReply(changed);
  task->Resume();
  ASSERT_TRUE(WaitEnd(task, 30000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_TRUE(FileHoldsContent(path, 74, kSize));
}

}  // namespace

namespace {

// What the application does: its callback sends every record to a window of the caller's
// thread and waits for the answer. Stop and the teardown on that thread keep handling those
// sends, so neither side waits for the other.
struct WindowContext {
  HWND window = NULL;
  std::atomic<int> handled{0};
  std::atomic<int> entered{0};   // callbacks begun
  std::atomic<int> returned{0};  // callbacks whose send came back
};

LRESULT CALLBACK CountingWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_APP) {
    WindowContext* c = reinterpret_cast<WindowContext*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (c) c->handled++;
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

int SendingCallback(IHttpDownTask*, void* context, int type, int value) {
  WindowContext* c = static_cast<WindowContext*>(context);
  c->entered++;
  SendMessageW(c->window, WM_APP, type, value);
  c->returned++;
  return 0;
}

TEST_F(E2eLifecycle, StopAndTeardownHandleTheCallbacksSentToTheCallersWindow) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = CountingWindowProc;
  wc.hInstance = GetModuleHandleW(NULL);
  wc.lpszClassName = L"HdE2eCallbackWindow";
  RegisterClassW(&wc);
  WindowContext ctx;
  ctx.window =
      CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, wc.hInstance, NULL);
  ASSERT_NE(ctx.window, (HWND)NULL);
  SetWindowLongPtrW(ctx.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&ctx));
  HttpDownUninitialize();
  HttpDownInitialize(0, SendingCallback, &ctx);

  ServerReply reply;
  reply.size = kSize;
  reply.bytesPerSecond = 512 * 1024;
  m_server.SetReply(reply);
  std::vector<IHttpDownTask*> tasks;
  for (int i = 0; i < 3; ++i) {
    IHttpDownTask* task = NewTask(m_server.Url(), m_dir.File(L"w" + std::to_wstring(i)));
    ASSERT_NE(task, nullptr);
    task->Start();
    tasks.push_back(task);
  }
  // This thread only pumps now and then, as a busy window would.
  const DWORD bound = Scaled(20000);
  const DWORD start = GetTickCount();
  while (m_server.BodyBytesSent() < (2u << 20) && GetTickCount() - start < bound) {
    MSG msg;
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(50);  // shapes the case: the sends wait for this thread
  }
  tasks[0]->Stop();
  EXPECT_EQ(tasks[0]->GetStatus(), kTaskStopped);
  // A teardown that did not handle the sends would wait out the callback thread's 10 s and
  // end it by force, inside a send: every callback begun must also have returned.
  HttpDownUninitialize();
  EXPECT_GT(ctx.handled.load(), 0);
  EXPECT_EQ(ctx.returned.load(), ctx.entered.load()) << "the callback thread was ended by force";
  DestroyWindow(ctx.window);
  Initialize();  // for TearDown
}

}  // namespace

namespace {

// Whole sessions one after another (initialise, download, tear down) leave no handle behind:
// threads, events, files and connections of each session are closed by its end. The
// platform hands out the lowest free handle value at once, so a leak shows as a new handle
// whose value keeps rising from session to session.
uintptr_t LowestFreeHandle() {
  HANDLE h = CreateEventW(NULL, TRUE, FALSE, NULL);
  const uintptr_t v = reinterpret_cast<uintptr_t>(h);
  CloseHandle(h);
  return v;
}

TEST_F(E2eLifecycle, SessionsOneAfterAnotherLeaveNoHandles) {
  ServerReply reply;
  reply.size = 1500000;
  m_server.SetReply(reply);
  HttpDownUninitialize();
  uintptr_t afterFirst = 0;
  const int kSessions = 8;
  for (int i = 0; i < kSessions; ++i) {
    Initialize();
    IHttpDownTask* task = NewTask(m_server.Url(), m_dir.File(L"s" + std::to_wstring(i)));
    ASSERT_NE(task, nullptr);
    const int before = m_rec.Count(kCallbackCompleted);
    task->Start();
    ASSERT_TRUE(WaitUntil([&] { return m_rec.Count(kCallbackCompleted) > before; }, 30000)) << i;
    HttpDownDestoryTask(&task);
    HttpDownUninitialize();
    const uintptr_t probe = LowestFreeHandle();
    if (i == 0) afterFirst = probe;
    if (i == kSessions - 1) {
      // One handle leaked per session would have moved it by 7 handles (28).
      EXPECT_LE(probe, afterFirst + 3 * sizeof(HANDLE)) << "after the first session " << afterFirst;
    }
  }
  Initialize();  // for TearDown
}

}  // namespace

namespace {

// The half-done data file was deleted by hand and only its index is left: the next run
// starts the file over instead of trusting the index, and the result is exact.
TEST_F(E2eLifecycle, AnIndexWithoutItsDataFileStartsOver) {
  ServerReply reply = PacedReply(kSize, 95);
  const std::wstring path = m_dir.File(L"setup.bin");
  IHttpDownTask* task = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartUntilBytes(reply, path, &task));
  task->Stop();
  HttpDownDestoryTask(&task);
  ASSERT_TRUE(DeleteFileW(path.c_str()));
  ASSERT_TRUE(FileExists(path + L".idx"));

  reply.bytesPerSecond = 0;
  m_server.SetReply(reply);
  const uint64_t before = m_server.BodyBytesSent();
  IHttpDownTask* next = NewTask(m_server.Url(), path);
  ASSERT_NE(next, nullptr);
  next->Start();
  ASSERT_TRUE(WaitEnd(next, 30000)) << m_rec.Describe();
  EXPECT_EQ(m_rec.Count(kCallbackError), 0) << m_rec.Describe();
  EXPECT_TRUE(FileHoldsContent(path, 95, kSize));
  EXPECT_EQ(m_server.BodyBytesSent() - before, kSize);
}

}  // namespace
