#pragma once
#include <windows.h>

#include "httpdown/task/IHttpDownTask.h"

// The download library's four entry points. All four come from one thread (the caller's
// user-interface thread), never at the same time. Callbacks arrive on the library's one
// callback thread, in queue order, with no lock of the library held.

// type is a TaskCallbackType; the result is ignored.
typedef int (*TaskCallback)(IHttpDownTask* task, void* context, int type, int value);

enum CreateTaskResult : int {
  kCreateTaskOk = 0,
  kCreateTaskExists = 10,  // a task saving to the same path (any case) is returned
  kCreateTaskBadUrl = 20,
  kCreateTaskBadPath = 21,  // also: the index or digest path beside it would not fit
  kCreateTaskFailed = 30,
  kCreateTaskNotInitialized = 40,
};

// Opens the log in "Log" beside the program and starts the task manager. A callback needs a
// non-null context, or none is ever delivered. Always TRUE.
BOOL HttpDownInitialize(DWORD flags, TaskCallback callback, void* context);
// *task is written only on 0 and 10.
int HttpDownCreateTask(const wchar_t* url, const wchar_t* savePath, IHttpDownTask** task);
// Unregisters and stops the task and sets *task to NULL; the object stays valid until
// HttpDownUninitialize, since a callback already under way may still name it.
void HttpDownDestoryTask(IHttpDownTask** task);
// Stops every task and tears the library down, dispatching the calling thread's messages
// meanwhile. Never from a callback, nor from a handler a callback waits for.
void HttpDownUninitialize();
