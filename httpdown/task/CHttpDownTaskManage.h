#pragma once
#include <windows.h>

#include <list>
#include <vector>

#include "httpdown/http/CHTTPTaskStatistics.h"
#include "httpdown/log/CCriticalSection.h"
#include "httpdown/task/HttpDown.h"
#include "httpdown/task/IHttpDownTask.h"

// One pending callback; task NULL marks a record cancelled by the task's destruction.
struct CallbackRec {
  IHttpDownTask* task;
  int type;
  int value;
};

// The library's one task manager: the registered tasks, the tasks destroyed but kept until
// the teardown, and the callback queue with its one delivering thread. A pending record is
// kept per task and type, a newer value replacing the waiting one.
// Threading: CreateTask, DestoryTask, Initialize and Uninitialize from the caller's thread (one
// at a time); AddCallback from any thread. m_csTasks and m_csCallbacks are never held
// together, and never while a task is stopped or a callback runs.
class CHttpDownTaskManage {
 public:
  CHttpDownTaskManage();
  virtual ~CHttpDownTaskManage();
  CHttpDownTaskManage(const CHttpDownTaskManage&) = delete;
  CHttpDownTaskManage& operator=(const CHttpDownTaskManage&) = delete;

  void Initialize(TaskCallback callback, void* context);
  // FALSE when the callback thread could not be ended: the tasks (and this object) must then
  // stay allocated, since that thread may still use them.
  BOOL Uninitialize();
  int CreateTask(const wchar_t* url, const wchar_t* savePath, IHttpDownTask** out);
  void DestoryTask(IHttpDownTask** task);
  void AddCallback(IHttpDownTask* task, int type, int value);

  CHTTPTaskStatistics& Statistics() { return m_TaskStatistics; }
  static BOOL _IsValidSavePath(const wchar_t* path);

 private:
  static unsigned __stdcall _WorkThreadProc(void* manager);
  void _Callback(IHttpDownTask* task, int type, int value);
  void _RemoveTaskCallbacks(IHttpDownTask* task);
  BOOL _IsRegistered(IHttpDownTask* task);

  TaskCallback m_pfnCallback;
  void* m_pContext;
  std::vector<IHttpDownTask*> m_vecTasks;  // registered, in creation order
  std::list<IHttpDownTask*> m_lstDestroyedTasks;
  CCriticalSection m_csTasks;  // guards m_vecTasks
  HANDLE m_hWorkThread;
  volatile BOOL m_bExitWorkThread;
  volatile BOOL m_bAccepting;  // AddCallback queues only while set
  std::list<CallbackRec> m_lstCallbacks;
  HANDLE m_hCallbackEvent;         // auto-reset; closed only once no task can set it
  CCriticalSection m_csCallbacks;  // guards m_lstCallbacks
  CHTTPTaskStatistics m_TaskStatistics;
};

// The manager tasks queue their callbacks through; NULL when none is active.
extern CHttpDownTaskManage* volatile g_pActiveTaskManage;
