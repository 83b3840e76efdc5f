#pragma once
#include <windows.h>
#include <stdint.h>

#include <vector>

// What a task is doing; held by the task, reported by status callbacks.
enum TaskStatus : int {
  kTaskIdle = 0,         // no index of the file on disk
  kTaskStarting = 1,     // main thread running: pool, file information, index
  kTaskDownloading = 2,  // download threads running (also right after Resume)
  kTaskSuspended = 3,
  kTaskStopping = 4,     // Stop waits for the main thread
  kTaskStopped = 5,      // part of the file on disk, nothing running
  kTaskCompleted = 6,
  kTaskError = 7,  // GetErrorCode tells which
};

// Why a task failed; GetErrorText gives the fixed English text of each.
enum TaskErrorCode : int {
  kTaskErrSuccess = 0,
  kTaskErrInvalidUrl = 1,
  kTaskErrConnectFailed = 2,
  kTaskErrNeedAuthCert = 3,
  kTaskErrLoginFailure = 4,
  kTaskErrFileNotFound = 5,
  kTaskErrFileModified = 6,
  kTaskErrServerForbidden = 7,
  kTaskErrTimeout = 8,
  kTaskErrDiskFull = 9,
  kTaskErrAccessDenied = 10,
  kTaskErrDiskError = 11,
  kTaskErrMd5NotFound = 12,
  kTaskErrMd5Error = 13,
  kTaskErrNoMemory = 14,
  kTaskErrCreateThread = 15,
  kTaskErrNameNotResolved = 20,
};

// The type of a download callback; its value is a TaskErrorCode, a TaskStatus, progress in
// ten-thousandths (0 to 10000), or 0.
enum TaskCallbackType : int {
  kCallbackError = 0,
  kCallbackStatus = 1,
  kCallbackProgress = 2,
  kCallbackCompleted = 3,
};

// One download of one URL into one file, as callers see it. The library owns every task:
// never delete one through this interface (it has no virtual destructor on purpose).
// Thread-safe: getters and setters from any thread; the state operations serialise on the
// task's state lock, and Stop dispatches the calling thread's messages while it waits.
// The slot order is part of the interface.
class IHttpDownTask {
 public:
  virtual void SetLimitSpeed(DWORD bytesPerSecond) = 0;  // 0xFFFFFFFF: no limit
  virtual DWORD GetLimitSpeed() = 0;
  // Milliseconds; 0xFFFFFFFF keeps the current value.
  virtual void SetTimeout(DWORD connect, DWORD send, DWORD receive) = 0;
  virtual DWORD GetTimeout(DWORD* send, DWORD* receive) = 0;  // returns the connect time-out
  virtual void SetRetry(DWORD times, DWORD delayMs) = 0;      // 0xFFFFFFFF keeps a value
  virtual DWORD GetRetry(DWORD* delayMs) = 0;
  // Request option slots 0 to 7 (user, password, proxy, proxy user, proxy password, user
  // agent, unused, content encoding); the task keeps its own copy of the bytes.
  virtual BOOL SetOption(int index, const void* data, DWORD size) = 0;
  virtual BOOL GetOption(int index, void* buffer, DWORD* size) = 0;
  virtual void SetThreadCount(DWORD count) = 0;  // 1 to 100; anything else stores 5
  virtual DWORD GetThreadCount(BOOL current) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
  virtual void DeleteDownloadFiles(BOOL deleteData) = 0;  // only when finished (5, 6, 7)
  virtual const wchar_t* GetTaskName() = 0;
  virtual TaskStatus GetStatus() = 0;
  virtual int GetProgress() = 0;    // ten-thousandths; -1 while the size is unknown
  virtual int GetRemainTime() = 0;  // seconds; -1 when unknown
  virtual int GetSpeed() = 0;       // bytes per second; -1 when not downloading
  virtual uint64_t GetDownloadedSize() = 0;
  virtual uint64_t GetFileSize() = 0;
  virtual BOOL GetMd5Mode() = 0;
  virtual BOOL IsDownloading() = 0;
  virtual BOOL IsSuspended() = 0;
  virtual BOOL IsStopped() = 0;
  virtual BOOL IsCompleted() = 0;
  virtual BOOL CanStart() = 0;
  virtual BOOL CanStop() = 0;
  virtual BOOL CanResume() = 0;
  virtual BOOL CanSuspend() = 0;
  virtual BOOL IsFinished() = 0;
  virtual TaskErrorCode GetErrorCode() = 0;
  virtual const wchar_t* GetUrl() = 0;
  virtual const wchar_t* GetSavePath() = 0;
  virtual const wchar_t* GetSourceUrl() = 0;
  // Blocks a caller hands to the task (allocated with operator new); freed with the task.
  virtual std::vector<void*>* GetPtrList() = 0;
  virtual const wchar_t* GetTargetPath() = 0;
  virtual void SetUserValue(DWORD value) = 0;
  virtual DWORD GetUserValue() = 0;
  virtual void SetNotifyWindow(HWND window, UINT message) = 0;
  // 0 to 20: the code's text; 100: the task's own code's; 99: the diagnostics line.
  virtual const wchar_t* GetErrorText(int code) = 0;
  virtual int Reserved42(DWORD) = 0;
  virtual int Reserved43(DWORD, DWORD) = 0;
  virtual int Reserved44(DWORD, DWORD, DWORD) = 0;
};
