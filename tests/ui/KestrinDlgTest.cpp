#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/CKestrinDlg.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestWait.h"
#include "tests/ui/FakeLibrary.h"
#include "tests/ui/UiTestUtil.h"
#include "ui/SkinProgressBar.h"
#include "ui/SkinText.h"

// What a test may see of the window while it runs.
class CKestrinDlgTestPeer {
 public:
  static HWND Hwnd(CKestrinDlg& d) { return d.m_hWnd; }
  static std::wstring Status(CKestrinDlg& d) {
    return d.m_pStrStatus != NULL ? d.m_pStrStatus->Text() : L"(gone)";
  }
  static bool BarVisible(CKestrinDlg& d) { return d.m_pProgress && d.m_pProgress->IsVisible(); }
  static int BarPos(CKestrinDlg& d) { return d.m_pProgress ? d.m_pProgress->GetPos() : -100; }
  static bool TeardownRunning(CKestrinDlg& d) {
    return *static_cast<volatile CKestrinDlg::Teardown*>(&d.m_nTeardown) ==
           CKestrinDlg::kTeardownRunning;
  }
};

namespace {

using Peer = CKestrinDlgTestPeer;
using Calls = std::vector<std::string>;

const wchar_t kInitializing[] = L"Initializing...";
const wchar_t kCorrupted[] = L"File corrupted! Please re-download installer.";
const wchar_t kInitFailedDialog[] =
    L"Initialization failed! Please close the dialog and try again.";
const wchar_t kInternal[] = L"Internal error, please try again.";
const wchar_t kInterrupted[] =
    L"Download interrupted! Please check your internet connection and try again.";
const wchar_t kAnotherInstance[] =
    L"Another instance of Orvo setup is already running. Please wait till it's finished and "
    L"then try again.";

// The last marker the window's thread took from its queue, seen by a message hook on that
// thread. Posted messages come out in order, so a marker taken means all posted before it
// has been handled (sent ones are handled before their sender returns).
std::atomic<LPARAM> g_markerTaken(0);
std::atomic<LPARAM> g_markerPosted(0);

UINT MarkerMessage() {
  static const UINT message = RegisterWindowMessageW(L"KestrinDlgTest.Marker");
  return message;
}

LRESULT CALLBACK MarkerHook(int code, WPARAM removed, LPARAM lParam) {
  const MSG* msg = reinterpret_cast<const MSG*>(lParam);
  if (code == HC_ACTION && removed == PM_REMOVE && msg->message == MarkerMessage())
    g_markerTaken = msg->lParam;
  return CallNextHookEx(NULL, code, removed, lParam);
}

// Waits until the window's thread has handled everything posted to it before the call
// (or the window is gone).
void Settle(HWND window) {
  const LPARAM marker = ++g_markerPosted;
  if (!PostMessageW(window, MarkerMessage(), 0, marker)) return;
  const bool taken = WaitUntil([&] { return g_markerTaken >= marker || !IsWindow(window); }, 60000);
  EXPECT_TRUE(taken) << "the window's thread did not take a marker within 60 s";
}

// What the script saw while the window was up; checked on the test's thread.
struct Seen {
  std::wstring status;
  bool barVisible = false;
  int barPos = -100;
  bool windowAlive = false;
};

Seen Look(CKestrinDlg& dlg, HWND window) {
  Settle(window);
  Seen s;
  s.windowAlive = IsWindow(window) != FALSE;
  if (s.windowAlive) {
    s.status = Peer::Status(dlg);
    s.barVisible = Peer::BarVisible(dlg);
    s.barPos = Peer::BarPos(dlg);
  }
  return s;
}

// The window runs modally on the test's thread, as in the program; the script acts from
// another thread once the window is shown (as the library's callback thread and the user
// would). Ends with a Cancel if the window is still there, and a bounded wait.
class KestrinDlgTest : public GdiPlusFixture {
 protected:
  void SetUp() override {
    GdiPlusFixture::SetUp();
    ResetFake();
    Fake().savePath = m_dir.File(L"OrvoTestInstall.exe");
    WriteFileBytes(Fake().savePath, "MZ installer bytes");
  }

  void Run(const std::function<void(CKestrinDlg&, HWND)>& script) {
    CKestrinDlg dlg;
    std::atomic<bool> done(false);
    DWORD testThread = GetCurrentThreadId();
    HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, &MarkerHook, NULL, testThread);
    ASSERT_NE(hook, (HHOOK)NULL);
    std::thread actor([&] {
      HWND window = NULL;
      WaitUntil(
          [&] {
            HWND w = Peer::Hwnd(dlg);
            if (w != NULL && IsWindowVisible(w)) window = w;
            return window != NULL || done;
          },
          60000);
      if (window == NULL) m_bNoWindow = true;  // reported on the test's thread
      if (window != NULL) {
        Settle(window);
        script(dlg, window);
        // What the script posted is handled; a teardown it started (a Cancel, a completion)
        // ends the run by itself or leaves the window waiting for a Cancel.
        Settle(window);
        WaitUntil([&] { return done || !Peer::TeardownRunning(dlg); }, 60000);
      }
      // Whatever the script did, the run ends: a Cancel, then a quit as the last resort.
      HWND w = Peer::Hwnd(dlg);
      if (!done && w != NULL) PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
      WaitUntil([&] { return done.load(); }, 60000);
      if (!done) PostThreadMessageW(testThread, WM_QUIT, 0, 0);
    });
    dlg.DoModal();
    done = true;
    actor.join();
    UnhookWindowsHookEx(hook);
    EXPECT_FALSE(m_bNoWindow) << "the window did not show within 60 s";
    // The window posts a quit as it goes (the process ends there); the next run must not
    // inherit it.
    MSG quit;
    while (PeekMessageW(&quit, NULL, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }

  TempDir m_dir;
  bool m_bNoWindow = false;
};

TEST_F(KestrinDlgTest, ADownloadStartsWithTheLibrarysFlagsAndShowsInitializing) {
  Seen seen;
  wchar_t title[16] = {};
  RECT client = {}, window = {};
  HICON big = NULL, small = NULL;
  Run([&](CKestrinDlg& dlg, HWND w) {
    seen = Look(dlg, w);
    GetWindowTextW(w, title, 16);
    GetClientRect(w, &client);
    GetWindowRect(w, &window);
    big = reinterpret_cast<HICON>(SendMessageW(w, WM_GETICON, ICON_BIG, 0));
    small = reinterpret_cast<HICON>(SendMessageW(w, WM_GETICON, ICON_SMALL, 0));
  });
  EXPECT_STREQ(title, L"ZYN");
  // Borderless: the client area is the whole 391 x 170 window.
  EXPECT_EQ(client.right, 391);
  EXPECT_EQ(client.bottom, 170);
  EXPECT_EQ(window.right - window.left, 391);
  EXPECT_EQ(window.bottom - window.top, 170);
  EXPECT_NE(big, (HICON)NULL);
  EXPECT_EQ(small, big);
  EXPECT_EQ(seen.status, kInitializing);
  EXPECT_TRUE(seen.barVisible);
  EXPECT_EQ(seen.barPos, 0);
  // Cancel during a download: nothing deleted by the window (the task is not finished).
  EXPECT_EQ(Fake().calls, (Calls{"init", "create", "start", "delete", "destroy", "uninit"}));
}

TEST_F(KestrinDlgTest, ProgressFromTheCallbackThreadMovesTheBarOnTheWindowsThread) {
  std::vector<int> positions;
  Run([&](CKestrinDlg& dlg, HWND w) {
    for (int value : {5000, 9999, -1, 10100, 10000, 0}) {
      Fake().CallbackFromOtherThread(kCallbackProgress, value);
      positions.push_back(Look(dlg, w).barPos);
    }
  });
  EXPECT_EQ(positions, (std::vector<int>{50, 99, 99, 99, 100, 0}));
}

struct ErrorCase {
  const char* name;
  TaskErrorCode code;
  const wchar_t* text;  // NULL: the window stays as it was
  Calls calls;          // the whole run, Cancel at the end
};

TEST_F(KestrinDlgTest, AnErrorShowsItsTextAndCancelDeletesOnlyThisCopysIndex) {
  const ErrorCase cases[] = {
      {"connect failed",
       kTaskErrConnectFailed,
       kInterrupted,
       {"init", "create", "start", "delete", "destroy", "uninit"}},
      {"server forbidden",
       kTaskErrServerForbidden,
       kInternal,
       {"init", "create", "start", "delete", "destroy", "uninit"}},
      // The files are the other copy's: Cancel leaves them alone.
      {"another instance",
       kTaskErrAccessDenied,
       kAnotherInstance,
       {"init", "create", "start", "destroy", "uninit"}},
      {"a code without a text",
       static_cast<TaskErrorCode>(17),
       NULL,
       {"init", "create", "start", "delete", "destroy", "uninit"}},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFake();
    Fake().savePath = m_dir.File(L"OrvoTestInstall.exe");
    Seen seen;
    Run([&](CKestrinDlg& dlg, HWND w) {
      Fake().status = kTaskError;
      Fake().errorCode = c.code;
      Fake().CallbackFromOtherThread(kCallbackError, c.code);
      seen = Look(dlg, w);
      PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(seen.status, c.text != NULL ? c.text : kInitializing);
    EXPECT_EQ(seen.barVisible, c.text == NULL);
    EXPECT_EQ(Fake().calls, c.calls);
  }
}

TEST_F(KestrinDlgTest, ALaterErrorReplacesTheEarlierText) {
  Seen seen;
  Run([&](CKestrinDlg& dlg, HWND w) {
    Fake().CallbackFromOtherThread(kCallbackError, kTaskErrTimeout);
    Fake().CallbackFromOtherThread(kCallbackError, kTaskErrDiskFull);
    seen = Look(dlg, w);
  });
  EXPECT_EQ(seen.status, L"Insufficient disk space!");
}

struct LaunchCase {
  const char* name;
  LaunchResult launch;
  bool closesItself;
  const wchar_t* text;
  bool fileKept;
};

// Completion: index deleted, task destroyed, the checked launch (while the library's log is
// still open for its reasons), then the library down.
TEST_F(KestrinDlgTest, CompletionLaunchesTheCheckedInstallerOrSaysWhyAndStaysUntilCancel) {
  const LaunchCase cases[] = {
      {"started", kLaunchStarted, true, NULL, true},
      {"missing or not verified", kLaunchNotVerified, false, kCorrupted, false},
      {"the shell failed", kLaunchShellFailed, false, kInternal, true},
      // A scanner holding the file, say: no verdict on it, so it stays.
      {"the check could not run", kLaunchCheckFailed, false, kInternal, true},
  };
  for (const LaunchCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFake();
    Fake().savePath = m_dir.File(L"OrvoTestInstall.exe");
    WriteFileBytes(Fake().savePath, "MZ installer bytes");
    Fake().launch = c.launch;
    Seen seen, again;
    size_t callsAtCompletion = 0;
    Run([&](CKestrinDlg& dlg, HWND w) {
      Fake().status = kTaskCompleted;
      Fake().CallbackFromOtherThread(kCallbackStatus, kTaskCompleted);
      Fake().CallbackFromOtherThread(kCallbackCompleted, 0);
      // The completion's teardown dispatches messages: look only once it has ended.
      EXPECT_TRUE(WaitUntil([] { return Fake().uninits != 0; }, 20000));
      seen = Look(dlg, w);
      callsAtCompletion = Fake().calls.size();
      if (seen.windowAlive) {
        // After the teardown nothing reaches the window any more.
        Fake().CallbackFromOtherThread(kCallbackError, kTaskErrTimeout);
        PostMessageW(w, WM_DOWNLOAD_COMPLETE, 0, 0);
        again = Look(dlg, w);
        PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
      }
    });
    EXPECT_EQ(!seen.windowAlive, c.closesItself);
    if (c.text != NULL) {
      EXPECT_EQ(seen.status, c.text);
      EXPECT_EQ(again.status, c.text);
      EXPECT_FALSE(seen.barVisible);
    }
    EXPECT_EQ(Fake().calls,
              (Calls{"init", "create", "start", "delete", "destroy", "launch", "uninit"}));
    EXPECT_EQ(Fake().calls.size(), callsAtCompletion);  // Cancel called nothing more
    EXPECT_EQ(Fake().launchedPath, Fake().savePath);
    EXPECT_EQ(Fake().launchedArgs, Fake().args);
    EXPECT_EQ(FileExists(Fake().savePath), c.fileKept);
  }
}

// The shell's start runs in a single-threaded apartment of the window's thread, and the
// window leaves the thread's COM as it found it.
TEST_F(KestrinDlgTest, TheLaunchRunsInASingleThreadedApartmentThatEndsWithTheWindow) {
  HRESULT before = ProbeComOnThisThread();
  Run([&](CKestrinDlg&, HWND) {
    Fake().status = kTaskCompleted;
    Fake().CallbackFromOtherThread(kCallbackStatus, kTaskCompleted);
  });
  EXPECT_EQ(before, S_OK);
  EXPECT_EQ(Fake().launches, 1);
  EXPECT_EQ(Fake().comAtLaunch, RPC_E_CHANGED_MODE);
  EXPECT_EQ(ProbeComOnThisThread(), S_OK);
}

// Any process may post or send the window's two messages. A completion while the task has
// not completed and an error text that the window's own callback did not hand over change
// nothing (the address could be anything, in another process's memory); the real ones
// still arrive afterwards.
TEST_F(KestrinDlgTest, MessagesFromElsewhereNeitherTearDownNorShowText) {
  static const wchar_t kForeign[] = L"not the window's text";
  Seen seen;
  Calls callsAfter;
  std::wstring statusAfterRealError;
  Run([&](CKestrinDlg& dlg, HWND w) {
    for (TaskStatus status : {kTaskIdle, kTaskDownloading, kTaskError}) {
      Fake().status = status;
      PostMessageW(w, WM_DOWNLOAD_COMPLETE, 0, 0);
      PostMessageW(w, WM_DOWNLOAD_COMPLETE, 1, 0x12345678);
      Settle(w);
    }
    Fake().status = kTaskDownloading;
    SendMessageW(w, WM_DOWNLOAD_ERROR, 0, reinterpret_cast<LPARAM>(kForeign));
    SendMessageW(w, WM_DOWNLOAD_ERROR, 0, 1);
    seen = Look(dlg, w);
    callsAfter = Fake().calls;
    Fake().CallbackFromOtherThread(kCallbackError, kTaskErrTimeout);
    statusAfterRealError = Look(dlg, w).status;
  });
  EXPECT_EQ(seen.status, kInitializing);
  EXPECT_TRUE(seen.barVisible);
  EXPECT_EQ(callsAfter, (Calls{"init", "create", "start"}));
  EXPECT_EQ(Fake().launches, 0);
  EXPECT_EQ(statusAfterRealError, kInterrupted);
}

TEST_F(KestrinDlgTest, ATaskFoundCompleteGoesStraightToTheLaunch) {
  Fake().status = kTaskCompleted;
  Seen seen;
  Run([&](CKestrinDlg& dlg, HWND w) { seen = Look(dlg, w); });
  EXPECT_EQ(Fake().calls, (Calls{"init", "create", "delete", "destroy", "launch", "uninit"}));
}

// The teardown dispatches messages while it waits: a second Cancel, a completion and a
// callback arriving then start nothing and show nothing.
TEST_F(KestrinDlgTest, ATeardownRunsOnceAndIgnoresWhatArrivesDuringIt) {
  std::wstring statusDuring;
  CKestrinDlg* current = nullptr;
  HWND window = NULL;
  Fake().duringUninitialize = [&] {
    PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    PostMessageW(window, WM_DOWNLOAD_COMPLETE, 0, 0);
    Fake().status = kTaskCompleted;
    DispatchPending();
    statusDuring = Peer::Status(*current);
  };
  Fake().duringDestroy = [&] {
    // The callback thread is still running until the library is down.
    TaskCallback cb = Fake().callback;
    void* ctx = Fake().context;
    std::thread([=] {
      cb(Fake().Task(), ctx, kCallbackError, kTaskErrTimeout);
      cb(Fake().Task(), ctx, kCallbackStatus, kTaskCompleted);
      cb(Fake().Task(), ctx, kCallbackProgress, 7000);
    }).join();
  };
  Run([&](CKestrinDlg& dlg, HWND w) {
    current = &dlg;
    window = w;
    Fake().CallbackFromOtherThread(kCallbackProgress, 4000);
    Settle(w);
    PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
  });
  EXPECT_EQ(statusDuring, kInitializing);
  EXPECT_EQ(Fake().calls, (Calls{"init", "create", "start", "delete", "destroy", "uninit"}));
}

struct CloseCase {
  const char* name;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  bool closes;
};

// Every close takes the Cancel path (with its teardown); Enter does nothing.
TEST_F(KestrinDlgTest, EscAltF4AndCloseTakeTheCancelPathAndEnterIsIgnored) {
  const CloseCase cases[] = {
      {"Esc", WM_KEYDOWN, VK_ESCAPE, 1, true},
      {"Alt+F4", WM_SYSCOMMAND, SC_CLOSE, 0, true},
      {"Close", WM_CLOSE, 0, 0, true},
      {"Enter", WM_KEYDOWN, VK_RETURN, 1, false},
      {"OK command", WM_COMMAND, IDOK, 0, false},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFake();
    Fake().savePath = m_dir.File(L"OrvoTestInstall.exe");
    bool alive = true;
    Calls callsAfter;
    Run([&](CKestrinDlg&, HWND w) {
      PostMessageW(w, c.message, c.wParam, c.lParam);
      // The key is handled by the time a marker behind it is; a close may take the
      // teardown's while longer.
      Settle(w);
      if (c.closes) WaitUntil([&] { return !IsWindow(w); }, 20000);
      alive = IsWindow(w) != FALSE;
      if (alive) callsAfter = Fake().calls;
    });
    EXPECT_EQ(!alive, c.closes);
    if (!c.closes) {
      EXPECT_EQ(callsAfter, (Calls{"init", "create", "start"}));
    }
    EXPECT_EQ(Fake().calls, (Calls{"init", "create", "start", "delete", "destroy", "uninit"}));
  }
}

struct InitCase {
  const char* name;
  BOOL readOk, pathOk;
  int createResult;
  const wchar_t* text;
  Calls calls;  // the whole run, Cancel at the end
};

// Failures at start-up leave a window with its text, no bar, and Cancel as the only way:
// the library is never started without a block or a save path.
TEST_F(KestrinDlgTest, StartUpFailuresShowTheirTextAndCancelTouchesOnlyWhatWasStarted) {
  const InitCase cases[] = {
      {"no stamped block", FALSE, TRUE, kCreateTaskOk, kCorrupted, {}},
      {"save name refused", TRUE, FALSE, kCreateTaskOk, kInitFailedDialog, {}},
      {"task refused",
       TRUE,
       TRUE,
       kCreateTaskBadUrl,
       kInitFailedDialog,
       {"init", "create", "uninit"}},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFake();
    Fake().readOk = c.readOk;
    Fake().pathOk = c.pathOk;
    Fake().createResult = c.createResult;
    Seen seen;
    Run([&](CKestrinDlg& dlg, HWND w) {
      PostMessageW(w, WM_DOWNLOAD_COMPLETE, 0, 0);  // from elsewhere: there is no task
      seen = Look(dlg, w);
      Fake().CallbackFromOtherThread(kCallbackError, kTaskErrTimeout);  // none registered
    });
    EXPECT_EQ(seen.status, c.text);
    EXPECT_FALSE(seen.barVisible);
    EXPECT_EQ(Fake().calls, c.calls);
  }
}

}  // namespace
