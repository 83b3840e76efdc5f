#include "tests/ui/FakeLibrary.h"

#include <objbase.h>

#include <thread>

#include "app/InstallerPath.h"
#include "app/StampedConfig.h"

namespace {

FakeLibrary* g_pFake = new FakeLibrary();

class FakeTask : public IHttpDownTask {
 public:
  void SetLimitSpeed(DWORD) override {}
  DWORD GetLimitSpeed() override { return 0xFFFFFFFF; }
  void SetTimeout(DWORD, DWORD, DWORD) override {}
  DWORD GetTimeout(DWORD*, DWORD*) override { return 0; }
  void SetRetry(DWORD, DWORD) override {}
  DWORD GetRetry(DWORD*) override { return 0; }
  BOOL SetOption(int, const void*, DWORD) override { return FALSE; }
  BOOL GetOption(int, void*, DWORD*) override { return FALSE; }
  void SetThreadCount(DWORD) override {}
  DWORD GetThreadCount(BOOL) override { return 5; }
  void Start() override { Fake().calls.push_back("start"); }
  void Stop() override {}
  void Suspend() override {}
  void Resume() override {}
  void DeleteDownloadFiles(BOOL deleteData) override {
    Fake().calls.push_back(deleteData ? "delete(data)" : "delete");
  }
  const wchar_t* GetTaskName() override { return L"fake"; }
  TaskStatus GetStatus() override { return Fake().status; }
  int GetProgress() override { return -1; }
  int GetRemainTime() override { return -1; }
  int GetSpeed() override { return -1; }
  uint64_t GetDownloadedSize() override { return 0; }
  uint64_t GetFileSize() override { return 0; }
  BOOL GetMd5Mode() override { return FALSE; }
  BOOL IsDownloading() override { return FALSE; }
  BOOL IsSuspended() override { return FALSE; }
  BOOL IsStopped() override { return FALSE; }
  BOOL IsCompleted() override { return Fake().status == kTaskCompleted; }
  BOOL CanStart() override { return FALSE; }
  BOOL CanStop() override { return FALSE; }
  BOOL CanResume() override { return FALSE; }
  BOOL CanSuspend() override { return FALSE; }
  BOOL IsFinished() override { return FALSE; }
  TaskErrorCode GetErrorCode() override { return Fake().errorCode; }
  const wchar_t* GetUrl() override { return L""; }
  const wchar_t* GetSavePath() override { return L""; }
  const wchar_t* GetSourceUrl() override { return L""; }
  std::vector<void*>* GetPtrList() override { return nullptr; }
  const wchar_t* GetTargetPath() override { return L""; }
  void SetUserValue(DWORD) override {}
  DWORD GetUserValue() override { return 0; }
  void SetNotifyWindow(HWND, UINT) override {}
  const wchar_t* GetErrorText(int) override { return L""; }
  int Reserved42(DWORD) override { return 0; }
  int Reserved43(DWORD, DWORD) override { return 0; }
  int Reserved44(DWORD, DWORD, DWORD) override { return 0; }
};

FakeTask g_task;

}  // namespace

FakeLibrary& Fake() {
  return *g_pFake;
}

void ResetFake() {
  delete g_pFake;
  g_pFake = new FakeLibrary();
}

IHttpDownTask* FakeLibrary::Task() {
  return &g_task;
}

void FakeLibrary::CallbackFromOtherThread(int type, int value) {
  TaskCallback cb = callback;
  void* ctx = context;
  if (cb == nullptr) return;
  std::thread([=] { cb(&g_task, ctx, type, value); }).join();
}

HRESULT ProbeComOnThisThread() {
  HRESULT result = CoInitializeEx(NULL, COINIT_MULTITHREADED);
  if (SUCCEEDED(result)) CoUninitialize();
  return result;
}

void DispatchPending() {
  for (int round = 0; round < 5; ++round) {
    MSG msg;
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(5);  // the real Stop waits while it dispatches: a teardown that takes a while
  }
}

BOOL HttpDownInitialize(DWORD flags, TaskCallback callback, void* context) {
  Fake().calls.push_back(flags == 0x01010001 ? "init" : "init(wrong flags)");
  Fake().callback = callback;
  Fake().context = context;
  return TRUE;
}

int HttpDownCreateTask(const wchar_t*, const wchar_t*, IHttpDownTask** task) {
  Fake().calls.push_back("create");
  if (Fake().createResult == kCreateTaskOk || Fake().createResult == kCreateTaskExists)
    *task = &g_task;
  return Fake().createResult;
}

void HttpDownDestoryTask(IHttpDownTask** task) {
  if (task == nullptr || *task == nullptr) return;
  Fake().calls.push_back("destroy");
  if (Fake().duringDestroy) Fake().duringDestroy();
  DispatchPending();  // Stop dispatches while it waits
  *task = nullptr;
}

void HttpDownUninitialize() {
  Fake().calls.push_back("uninit");
  if (Fake().duringUninitialize) Fake().duringUninitialize();
  DispatchPending();
  Fake().callback = nullptr;
  ++Fake().uninits;
}

BOOL ReadStampedConfig(std::wstring& url, std::wstring* args) {
  if (!Fake().readOk) return FALSE;
  url = Fake().url;
  *args = Fake().args;
  return TRUE;
}

BOOL InstallerSavePath(const std::wstring&, std::wstring* savePath) {
  if (!Fake().pathOk) return FALSE;
  *savePath = Fake().savePath;
  return TRUE;
}

LaunchResult LaunchVerifiedInstaller(const std::wstring& path, const std::wstring& args) {
  Fake().calls.push_back("launch");
  Fake().comAtLaunch = ProbeComOnThisThread();
  Fake().launchedPath = path;
  Fake().launchedArgs = args;
  ++Fake().launches;
  return Fake().launch;
}
