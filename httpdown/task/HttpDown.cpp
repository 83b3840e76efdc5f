#include "httpdown/task/HttpDown.h"

#include <process.h>
#include <wchar.h>

#include <string>

#include "httpdown/log/Log.h"
#include "httpdown/task/CHttpDownTask.h"
#include "httpdown/task/CHttpDownTaskManage.h"
#include "httpdown/task/MessagePump.h"
#include "httpdown/task/WaitApi.h"

namespace {

CHttpDownTaskManage* g_pTaskManage = NULL;

// "Log\HttpDownloader.log" beside the program; FALSE when it would not fit the log's path
// buffer with the longest backup name (".bak5" more).
BOOL BuildLogPath(std::wstring* path) {
  wchar_t module[MAX_PATH];
  DWORD n = GetModuleFileNameW(NULL, module, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return FALSE;
  wchar_t* slash = wcsrchr(module, L'\\');
  if (slash == NULL) return FALSE;
  slash[1] = 0;
  std::wstring folder = std::wstring(module) + L"Log";
  std::wstring file = folder + L"\\HttpDownloader.log";
  if (file.size() + 5 >= MAX_PATH) return FALSE;
  CreateDirectoryW(folder.c_str(), NULL);
  *path = file;
  return TRUE;
}

unsigned __stdcall HttpDownUninitializeThreadProc(void*) {
  if (g_pTaskManage->Uninitialize()) delete g_pTaskManage;
  g_pTaskManage = NULL;
  return 0;
}

}  // namespace

BOOL HttpDownInitialize(DWORD flags, TaskCallback callback, void* context) {
  if (g_pTaskManage != NULL) {
    // A second manager would leave the first with its threads and tasks for ever.
    LogA(LOG_WARN,
         "HttpDownInitialize called again without HttpDownUninitialize: ignored, "
         "errnum=%u",
         static_cast<unsigned>(ERROR_ALREADY_INITIALIZED));
    return TRUE;
  }
  std::wstring path;
  try {
    if (BuildLogPath(&path)) LogInit(LOG_WARN, path.c_str());
  } catch (...) {
    // Without a log file the library works the same.
  }
  LogA(LOG_DEBUG, "Enter HttpDownInitialize(0x%08x, 0x%08x, 0x%08x)", static_cast<unsigned>(flags),
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(callback)),
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(context)));
  try {
    g_pTaskManage = new CHttpDownTaskManage();
  } catch (...) {
    g_pTaskManage = NULL;
    LogA(LOG_ERROR, "[HttpDownInitialize] no memory for the task manager, errnum=%u",
         static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    return TRUE;
  }
  g_pTaskManage->Initialize(callback, context);
  LogA(LOG_DEBUG, "Leave HttpDownInitialize");
  return TRUE;
}

int HttpDownCreateTask(const wchar_t* url, const wchar_t* savePath, IHttpDownTask** task) {
  if (g_pTaskManage == NULL) return kCreateTaskNotInitialized;
  LogW(LOG_DEBUG, L"Enter HttpDownCreateTask(%s, %s, %d)", CHttpDownTask::_MaskUrl(url).c_str(),
       savePath != NULL ? savePath : L"(null)", 0);
  int r = g_pTaskManage->CreateTask(url, savePath, task);
  LogA(LOG_DEBUG, "Leave HttpDownCreateTask, return %d", r);
  return r;
}

void HttpDownDestoryTask(IHttpDownTask** task) {
  if (g_pTaskManage == NULL || task == NULL || *task == NULL) return;
  LogW(LOG_DEBUG, L"Enter HttpDownDestoryTask, task : %s", (*task)->GetTaskName());
  g_pTaskManage->DestoryTask(task);
  *task = NULL;
  LogA(LOG_DEBUG, "Leave HttpDownDestoryTask");
}

void HttpDownUninitialize() {
  if (g_pTaskManage == NULL) return;
  LogA(LOG_DEBUG, "Enter HttpDownUninitialize");
  uintptr_t h = _beginthreadex(NULL, 0, &HttpDownUninitializeThreadProc, NULL, 0, NULL);
  if (h == 0) {
    LogA(LOG_ERROR, "[HttpDownUninitialize] _beginthreadex failed, tearing down here, errnum=%u",
         static_cast<unsigned>(GetLastError()));
    HttpDownUninitializeThreadProc(NULL);
  } else {
    // No give-up: the log must stay open for as long as the teardown may write to it.
    HANDLE thread = reinterpret_cast<HANDLE>(h);
    if (!WaitDispatchingMessages(thread)) WaitRetryingFailures(thread, NULL);
    CloseHandle(thread);
  }
  LogA(LOG_DEBUG, "Leave HttpDownUninitialize");
  LogDeInit();
}
