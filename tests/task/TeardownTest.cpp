#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "httpdown/http/CWinHttp.h"
#include "httpdown/task/CHttpDownTaskManage.h"
#include "httpdown/task/WaitApi.h"
#include "tests/task/LibraryFixture.h"
#include "tests/task/TaskTestPeer.h"

namespace {

const UINT kSentByCallback = WM_APP + 1;
const UINT kReentry = WM_APP + 2;

// A window on the test's own thread, standing in for the application's: the callback thread
// sends to it, and its handler may call back into the task.
class TaskWindowFixture : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &TaskWindowFixture::Proc;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.lpszClassName = L"HdTaskTestWindow";
    RegisterClassW(&wc);
    m_wnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                            wc.hInstance, NULL);
    ASSERT_NE(m_wnd, nullptr);
    SetWindowLongPtrW(m_wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_sending = CreateEventW(NULL, TRUE, FALSE, NULL);
  }
  void TearDown() override {
    LibraryFixture::TearDown();
    DestroyWindow(m_wnd);
    CloseHandle(m_sending);
    MSG msg;
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
    }
  }
  static LRESULT CALLBACK Proc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
    TaskWindowFixture* self =
        reinterpret_cast<TaskWindowFixture*>(GetWindowLongPtrW(wnd, GWLP_USERDATA));
    if (self != NULL && msg == kSentByCallback) {
      ++self->m_sent;
      return 1;
    }
    if (self != NULL && msg == kReentry) {
      self->Reenter();
      return 0;
    }
    return DefWindowProcW(wnd, msg, wp, lp);
  }
  virtual void Reenter() {}
  // The first callback of kind type sends to the window and waits for it.
  void SendOnFirst(int type, int value) {
    m_rec.onCallback = [this, type, value](IHttpDownTask*, int t, int v) {
      if (t == type && v == value && !m_didSend.exchange(true)) {
        SetEvent(m_sending);
        SendMessageW(m_wnd, kSentByCallback, 0, 0);
      }
    };
  }
  static int QuitCodeWaiting() {
    MSG msg;
    if (!PeekMessageW(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE)) return -1;
    return static_cast<int>(msg.wParam);
  }

  HWND m_wnd = NULL;
  HANDLE m_sending = NULL;
  std::atomic<bool> m_didSend{false};
  std::atomic<int> m_sent{0};
};

// The callback thread is blocked in a SendMessage to this thread when the library is torn
// down: the teardown must keep dispatching until it has ended, not give up on the thread.
TEST_F(TaskWindowFixture, UninitializeDispatchesWhileACallbackWaitsForTheWindow) {
  HttpDownUninitialize();
  LogCapture log;  // opened before the library's own: it records every level
  ASSERT_TRUE(HttpDownInitialize(0, &CallbackRecorder::Callback, &m_rec));
  SendOnFirst(kCallbackStatus, kTaskDownloading);
  m_slow = true;
  IHttpDownTask* task = NewTask();
  task->Start();
  ASSERT_EQ(WaitObject(m_sending, 20000), WAIT_OBJECT_0);
  PostQuitMessage(7);
  HttpDownUninitialize();
  EXPECT_EQ(m_sent.load(), 1);
  EXPECT_EQ(QuitCodeWaiting(), 7) << "the WM_QUIT taken by the teardown's loop is posted again";
  EXPECT_EQ(log.Count("ended by force"), 0);
  EXPECT_TRUE(FileExists(Path() + L".idx"));
}

// While Stop waits it dispatches: the callback's send of the stopping status gets through,
// and a handler that calls the task's operations again changes nothing.
class TaskStopPumpFixture : public TaskWindowFixture {
 protected:
  void Reenter() override {
    m_seenInHandler = m_task->GetStatus();
    m_task->Start();
    m_task->Suspend();
    m_task->Resume();
    m_task->DeleteDownloadFiles(TRUE);
    m_task->Stop();
    m_statusAfterHandler = m_task->GetStatus();
  }
  IHttpDownTask* m_task = NULL;
  int m_seenInHandler = -1;
  int m_statusAfterHandler = -1;
};

TEST_F(TaskStopPumpFixture, StopDispatchesAndRefusesReentryWhileItWaits) {
  m_server.SetReplyFunction([this](const RequestRecord& r) {
    ServerReply reply = Reply();
    if (r.method == "HEAD") reply.fault = ServerReply::Fault::StallBeforeHeaders;
    return reply;
  });
  SendOnFirst(kCallbackStatus, kTaskStopping);
  m_task = NewTask();
  m_task->SetTimeout(1500, 1500, 1500);  // Stop waits for the stalled HEAD's time-out
  m_task->Start();
  ASSERT_TRUE(WaitUntil([&] { return m_server.RequestCount("HEAD") >= 1; }, 10000));
  PostMessageW(m_wnd, kReentry, 0, 0);
  PostQuitMessage(3);
  m_task->Stop();
  EXPECT_EQ(m_sent.load(), 1) << "the callback's send was handled inside Stop";
  EXPECT_EQ(m_seenInHandler, kTaskStopping);
  EXPECT_EQ(m_statusAfterHandler, kTaskStopping);
  EXPECT_EQ(m_task->GetStatus(), kTaskStopped);
  EXPECT_EQ(QuitCodeWaiting(), 3);
  EXPECT_FALSE(CHttpDownTaskTestPeer(m_task).MainThreadRunning());
  EXPECT_EQ(SettledStatuses(m_task), (std::vector<int>{1, 4, 5}));
  EXPECT_TRUE(Errors(m_task).empty());
}

// WinHTTP whose handle closes hold once the task has failed, until released: the failed
// pass's main thread is kept ending for as long as the test needs.
class HeldClosesAfterError : public CWinHttp {
 public:
  HeldClosesAfterError() : m_release(CreateEventW(NULL, TRUE, FALSE, NULL)) {}
  ~HeldClosesAfterError() override { ::CloseHandle(m_release); }
  BOOL CloseHandle(HINTERNET h) override {
    IHttpDownTask* t = task.load();
    if (t != NULL && t->GetStatus() == kTaskError) WaitObject(m_release, 30000);
    return CWinHttp::CloseHandle(h);
  }
  void Release() { SetEvent(m_release); }
  void Hold() { ResetEvent(m_release); }
  std::atomic<IHttpDownTask*> task{NULL};

 private:
  HANDLE m_release;
};

// A Start after an error waits for the failed pass's main thread, dispatching; a Stop or a
// destroy handled meanwhile is the caller's last word: nothing starts, nothing downloads.
class TaskStartPumpFixture : public TaskWindowFixture {
 protected:
  void Reenter() override {
    m_api.Release();
    if (m_destroy) {
      IHttpDownTask* t = m_task;
      HttpDownDestoryTask(&t);
    } else {
      m_task->Stop();
    }
  }
  HeldClosesAfterError m_api;
  IHttpDownTask* m_task = NULL;
  bool m_destroy = false;
};

TEST_F(TaskStartPumpFixture, AStopOrDestroyDuringStartsWaitForTheEndingThreadStartsNothing) {
  m_server.SetReplyFunction([this](const RequestRecord&) {
    ServerReply reply = Reply();
    reply.status = 403;
    return reply;
  });
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "stop");
    m_destroy = destroy;
    m_task = NewTask(destroy ? L"destroyed.bin" : L"stopped.bin");
    m_task->SetRetry(1, 0);
    static_cast<CHttpDownTask*>(m_task)->SetWinHttpForTests(&m_api);
    m_api.Hold();
    m_api.task = m_task;
    m_task->Start();
    ASSERT_TRUE(WaitStatus(m_task, kTaskError));
    // Delivered before the destroy, which drops what is still waiting.
    ASSERT_TRUE(WaitStatusDelivered(m_task, kTaskError));
    ASSERT_TRUE(CHttpDownTaskTestPeer(m_task).MainThreadRunning());
    const int heads = m_server.RequestCount("HEAD");
    PostMessageW(m_wnd, kReentry, 0, 0);
    m_task->Start();
    EXPECT_FALSE(CHttpDownTaskTestPeer(m_task).MainThreadRunning());
    EXPECT_EQ(SettledStatuses(m_task), (std::vector<int>{1, 7}));
    EXPECT_EQ(m_server.RequestCount("HEAD"), heads) << "no new pass";
    EXPECT_EQ(m_task->GetStatus(), kTaskError);
    m_api.task = NULL;
  }
}

// Waits that fail at first: each ending path retries them without spinning and logs once.
class FailingWaits {
 public:
  explicit FailingWaits(DWORD failForMs) {
    s_until = GetTickCount() + failForMs;
    s_calls = 0;
    static const WaitApi kApi = {&FailingWaits::Wait, &FailingWaits::MsgWait};
    SetWaitApiForTests(&kApi);
  }
  ~FailingWaits() { SetWaitApiForTests(NULL); }
  static int Calls() { return s_calls.load(); }

 private:
  static bool Failing() {
    ++s_calls;
    if (static_cast<LONG>(GetTickCount() - s_until) >= 0) return false;
    SetLastError(ERROR_INVALID_HANDLE);
    return true;
  }
  static DWORD WINAPI Wait(DWORD n, const HANDLE* h, BOOL all, DWORD ms) {
    return Failing() ? WAIT_FAILED : WaitForMultipleObjects(n, h, all, ms);
  }
  static DWORD WINAPI MsgWait(DWORD n, const HANDLE* h, BOOL all, DWORD ms, DWORD mask) {
    return Failing() ? WAIT_FAILED : MsgWaitForMultipleObjects(n, h, all, ms, mask);
  }
  static DWORD s_until;
  static std::atomic<int> s_calls;
};
DWORD FailingWaits::s_until = 0;
std::atomic<int> FailingWaits::s_calls{0};

TEST_F(TaskWindowFixture, FailedWaitsForThreadsAreRetriedWithoutSpinningAndLoggedOnce) {
  HttpDownUninitialize();
  LogCapture log;
  ASSERT_TRUE(HttpDownInitialize(0, &CallbackRecorder::Callback, &m_rec));
  m_slow = true;
  IHttpDownTask* task = NewTask();
  task->Start();
  ASSERT_TRUE(WaitStatus(task, kTaskDownloading));
  {
    // Stop waits for the main thread, which waits for its download threads.
    FailingWaits waits(1000);
    task->Stop();
    EXPECT_LT(FailingWaits::Calls(), 100);
  }
  EXPECT_EQ(task->GetStatus(), kTaskStopped);
  EXPECT_EQ(log.Count("[MessagePump] [WaitDispatchingMessages] MsgWaitForMultipleObjects failed"),
            1);
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("WaitForMultipleObjects(count:") != std::string::npos &&
                                   l.find(") failed, ret=") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(log.Count("wait failed"), 0) << "the first failure was logged already";
  {
    FailingWaits waits(1000);
    HttpDownUninitialize();
    EXPECT_LT(FailingWaits::Calls(), 100);
  }
  // The log closed with the library: what was written before is all there is.
  EXPECT_EQ(log.Count("[MessagePump] [WaitDispatchingMessages] MsgWaitForMultipleObjects failed"),
            2);
}

// A notify window gets each note as its own copy: the task rewrites its buffer at once.
TEST_F(TaskWindowFixture, NotesToTheNotifyWindowAreCopiesTheWindowFrees) {
  const UINT kNote = WM_USER + 0x61;
  IHttpDownTask* task = NewTask();
  task->SetNotifyWindow(m_wnd, kNote);
  task->Start();
  ASSERT_TRUE(WaitStatus(task, kTaskCompleted));
  // The main thread notes the completion after the status, and its exit last of all.
  ASSERT_TRUE(WaitUntil([&] { return !CHttpDownTaskTestPeer(task).MainThreadRunning(); }, 20000));
  std::vector<std::wstring> notes;
  MSG msg;
  while (PeekMessageW(&msg, m_wnd, kNote, kNote, PM_REMOVE)) {
    const wchar_t* text = reinterpret_cast<const wchar_t*>(msg.lParam);
    notes.push_back(text);
    LocalFree(const_cast<wchar_t*>(text));
  }
  ASSERT_GE(notes.size(), 3u);
  EXPECT_EQ(notes.front(), L"Main Thread Started!");
  bool completed = false;
  for (const std::wstring& n : notes) completed = completed || n == L"Download Completed!!!";
  EXPECT_TRUE(completed);
}

// A callback that never returns cannot hold the teardown for ever: the thread is ended by
// force after its bounded wait, and what it could still touch stays allocated.
TEST(TaskTeardown, ACallbackThatNeverReturnsIsEndedByForceAndItsTasksAreKept) {
  LogCapture log;
  HANDLE never = CreateEventW(NULL, TRUE, FALSE, NULL);
  HANDLE entered = CreateEventW(NULL, TRUE, FALSE, NULL);
  CallbackRecorder rec;
  rec.onCallback = [&](IHttpDownTask*, int, int) {
    SetEvent(entered);
    WaitObject(never, 60000);
  };
  ASSERT_TRUE(HttpDownInitialize(0, &CallbackRecorder::Callback, &rec));
  TempDir dir;
  IHttpDownTask* task = NULL;
  ASSERT_EQ(HttpDownCreateTask(L"http://127.0.0.1:1/f", dir.File(L"f.bin").c_str(), &task), 0);
  g_pActiveTaskManage->AddCallback(task, kCallbackProgress, 1);
  EXPECT_EQ(WaitObject(entered, 20000), WAIT_OBJECT_0);  // the teardown must still run
  HttpDownUninitialize();
  EXPECT_EQ(
      log.Count("[WARN] [CHttpDownTaskManage] [Uninitialize] the callback thread was ended by "
                "force"),
      1);
  EXPECT_STREQ(task->GetTaskName(), L"f.bin");  // kept, not freed
  EXPECT_EQ(g_pActiveTaskManage, nullptr);
  IHttpDownTask* none = NULL;
  EXPECT_EQ(HttpDownCreateTask(L"http://127.0.0.1:1/f", dir.File(L"g.bin").c_str(), &none), 40);
  SetEvent(never);
  CloseHandle(never);
  CloseHandle(entered);
}

}  // namespace
