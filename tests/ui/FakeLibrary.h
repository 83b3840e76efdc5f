#pragma once
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "app/InstallerLauncher.h"
#include "httpdown/task/HttpDown.h"

// Stands in, at link time, for the download library's four calls and for the program's
// stamped block, save path and launch, so the window runs without a network or a stamp.
// Calls are recorded in order; the window's thread is the only one that makes them.
struct FakeLibrary {
  std::vector<std::string>
      calls;  // "init", "create", "start", "delete", "destroy", "uninit", "launch"
  BOOL readOk = TRUE;
  std::wstring url = L"http://127.0.0.1/OrvoTestInstall.exe";
  std::wstring args = L"0123456789abcdef0123456789abcd 78 1056 en zyn";
  BOOL pathOk = TRUE;
  std::wstring savePath;  // what InstallerSavePath hands out
  int createResult = kCreateTaskOk;
  TaskStatus status = kTaskIdle;  // the task's, as GetStatus reports it
  TaskErrorCode errorCode = kTaskErrSuccess;
  LaunchResult launch = kLaunchStarted;
  std::wstring launchedPath, launchedArgs;
  // What a multithreaded CoInitializeEx said on the launching thread during the launch:
  // RPC_E_CHANGED_MODE when the thread is a single-threaded apartment.
  HRESULT comAtLaunch = E_UNEXPECTED;
  std::atomic<int> launches{0};  // for a script thread waiting for the launch
  std::atomic<int> uninits{0};   // ... and for the teardown after it
  TaskCallback callback = nullptr;
  void* context = nullptr;
  // Run inside the teardown's calls, which dispatch messages as the real ones do.
  std::function<void()> duringDestroy;
  std::function<void()> duringUninitialize;

  IHttpDownTask* Task();
  // The library's callback thread: one callback from a thread of its own, waited for.
  void CallbackFromOtherThread(int type, int value);
};

FakeLibrary& Fake();
void ResetFake();
// What a multithreaded CoInitializeEx says on this thread (undone again when it succeeds):
// S_OK where COM is not initialised, RPC_E_CHANGED_MODE in a single-threaded apartment.
HRESULT ProbeComOnThisThread();
// Dispatches what is queued for this thread, a few rounds.
void DispatchPending();
