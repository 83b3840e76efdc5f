#pragma once
#include <windows.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "httpdown/http/CHTTPBlockDownload.h"
#include "httpdown/http/CHTTPDownloaderManager.h"
#include "httpdown/http/HttpTypes.h"
#include "httpdown/log/CCriticalSection.h"
#include "httpdown/store/IdxFile.h"
#include "httpdown/store/IdxFileResult.h"
#include "httpdown/task/IHttpDownTask.h"

class CHttpDownTask;
class IWinHttp;

// One request option slot: the task's own heap copy of the caller's bytes.
struct HttpOptionEntry {
  DWORD size;  // bytes of the copy; 0 when empty
  void* data;  // NULL when empty
};

// What the main thread's monitor knows of one download thread of the current pass.
struct ThreadRec {
  CHttpDownTask* task;
  int index;                   // 1-based within the pass
  std::atomic<BOOL> failed;    // the last block download failed
  std::atomic<BOOL> finished;  // the index had no section left to give
  wchar_t text[4096];          // the thread's last note
};

// One download of one URL into one file: settings, queries, the state operations, the main
// thread that runs download passes and the download threads of each pass. Callers use it
// through IHttpDownTask; the task manager creates, owns and frees it.
// Threading: getters and setters from any thread; Start/Stop/Suspend/Resume/Delete serialise
// on m_csState (Stop and the waits for the main thread dispatch the caller's messages). Every
// status change and the flag changes that go with it are one step under m_csStatus.
// Lock order: m_csState, m_csLifetime, then the pool's and request's locks; m_csCounter and
// m_csStatus before the manager's locks; m_csShared last (inside it only the log's lock and
// the request lock its hook already holds).
class CHttpDownTask : public IHttpDownTask {
 public:
  CHttpDownTask();

  // Slots 0 to 44, in the interface's order.
  void SetLimitSpeed(DWORD bytesPerSecond) override;
  DWORD GetLimitSpeed() override;
  void SetTimeout(DWORD connect, DWORD send, DWORD receive) override;
  DWORD GetTimeout(DWORD* send, DWORD* receive) override;
  void SetRetry(DWORD times, DWORD delayMs) override;
  DWORD GetRetry(DWORD* delayMs) override;
  BOOL SetOption(int index, const void* data, DWORD size) override;
  BOOL GetOption(int index, void* buffer, DWORD* size) override;
  void SetThreadCount(DWORD count) override;
  DWORD GetThreadCount(BOOL current) override;
  void Start() override;
  void Stop() override;
  void Suspend() override;
  void Resume() override;
  void DeleteDownloadFiles(BOOL deleteData) override;
  const wchar_t* GetTaskName() override;
  TaskStatus GetStatus() override;
  int GetProgress() override;
  int GetRemainTime() override;
  int GetSpeed() override;
  uint64_t GetDownloadedSize() override;
  uint64_t GetFileSize() override;
  BOOL GetMd5Mode() override;
  BOOL IsDownloading() override;
  BOOL IsSuspended() override;
  BOOL IsStopped() override;
  BOOL IsCompleted() override;
  BOOL CanStart() override;
  BOOL CanStop() override;
  BOOL CanResume() override;
  BOOL CanSuspend() override;
  BOOL IsFinished() override;
  TaskErrorCode GetErrorCode() override;
  const wchar_t* GetUrl() override;
  const wchar_t* GetSavePath() override;
  const wchar_t* GetSourceUrl() override;
  std::vector<void*>* GetPtrList() override;
  const wchar_t* GetTargetPath() override;
  void SetUserValue(DWORD value) override;
  DWORD GetUserValue() override;
  void SetNotifyWindow(HWND window, UINT message) override;
  const wchar_t* GetErrorText(int code) override;
  int Reserved42(DWORD) override;
  int Reserved43(DWORD, DWORD) override;
  int Reserved44(DWORD, DWORD, DWORD) override;
  // Slot 45.
  virtual ~CHttpDownTask();

  // Called once by the task manager before the task is listed. FALSE: no memory for the URL.
  BOOL Create(const wchar_t* url, const wchar_t* savePath);

  // The task's request-option hook, given to every pool it makes.
  static void _SetRequestOption(CHTTPRequest* request, void* context);
  // The URL as the log may show it: any "user:password@" is replaced by "***@".
  static std::wstring _MaskUrl(const wchar_t* url);
  // Tests only: the WinHTTP seam for the pools of later passes, the file seam for their
  // index objects (NULL: the platform's). Set before Start.
  void SetWinHttpForTests(IWinHttp* api) { m_pWinHttp = api; }
  void SetFileOpsForTests(IFileOps* ops) { m_pFileOps = ops; }

 private:
  friend class CHttpDownTaskTestPeer;  // tests read the pass's objects and set the counters

  // Status rule; TRUE when the status changed. The pass's requests while stopping (4) or
  // suspended (3, for 1 and 2) are refused, so a caller's state is never overwritten.
  BOOL _SetStatus(int status);
  BOOL _SetStatusIf(int expected, int status);  // caller's transitions: one step
  void _SetErrorStatus(int code);
  void _QueueCallback(int type, int value);
  void _Destory();
  // Waits for the main thread (dispatching messages) and closes its handle. State lock held.
  void _WaitMainThread();
  void _StopRunningThread();  // flags, disconnect, wait; no status change
  void _SetDownloaded(uint64_t downloaded, uint64_t fileSize);

  // The main thread and its passes.
  static unsigned __stdcall _MainThreadProc(void* task);
  void _MainThread();
  BOOL _MainThread_Work();
  CHTTPBlockDownload* _MainThread_Work_InitDownloader();
  std::wstring _GetMd5Url();  // the download URL with ".md5" appended; may throw bad_alloc
  // *cut: the HEAD was cut short by a Stop or Suspend (no error set).
  BOOL _MainThread_Work_GetFileInfo(CHTTPBlockDownload* downloader, HttpFileInfo* info, BOOL* cut);
  BOOL _MainThread_Work_InitIdxFile(HttpFileInfo* info);
  BOOL _MainThread_Work_StartDownloadThreads();
  void _MainThread_Work_Monitor(DWORD n, BOOL* retry);
  void _MainThread_Work_JoinThreads();
  void _MainThread_Work_CleanUp(BOOL keepIndex);
  BOOL _IsAllDownloadThreadsFinished();
  BOOL _IsDownloadFailed();
  BOOL _AllDownloadThreadsEnded();
  BOOL _WaitRetryDelay();  // FALSE when a stop cut the wait

  // The download threads.
  static unsigned __stdcall _DownloadThreadProc(void* record);
  BOOL _DownloadThread_Work(ThreadRec* rec);
  BOOL _DownloadThread_AbortExit(ThreadRec* rec, BYTE* buffer, Section section);
  void _Notify(int level, int threadIndex, const wchar_t* format, ...);

  static const int kOptionSlots = 8;
  static const DWORD kMaxThreads = MAXIMUM_WAIT_OBJECTS;  // one wait covers the pass

  wchar_t* m_pszUrl;  // owned
  std::vector<void*> m_vecPtrList;
  wchar_t m_szSavePath[MAX_PATH];
  const wchar_t* m_pszTaskName;  // into m_szSavePath
  wchar_t m_szMd5Path[MAX_PATH];
  BOOL m_bMd5Mode;
  DWORD m_dwConnectTimeout;  // these five and the slots: under m_csShared
  DWORD m_dwSendTimeout;
  DWORD m_dwReceiveTimeout;
  DWORD m_dwRetryTimes;
  DWORD RetryDelayTime;
  std::vector<HttpOptionEntry> m_vecOptions;
  DWORD m_dwThreadCount;
  DWORD m_dwLimitSpeed;  // bytes per second; 0xFFFFFFFF: none
  HWND m_hNotifyWnd;
  UINT m_uNotifyMsg;
  DWORD m_dwUserValue;
  std::atomic<int> m_nErrorCode;
  std::atomic<int> m_nStatus;
  uint64_t m_ullDownloadedSize;  // both under m_csCounter
  uint64_t m_ullFileSize;
  CCriticalSection m_csCounter;
  std::atomic<BOOL> m_bStop;
  std::atomic<BOOL> m_bAbort;
  std::atomic<BOOL> m_bResume;
  std::atomic<BOOL> m_bPassFailed;   // a download thread set an error: the pass ends
  std::atomic<LONG> m_lDisconnects;  // Stop and Suspend cut the pool's requests this often
  HANDLE m_hMainThread;              // owned; closed only after a wait for the thread
  BOOL m_bInMainWait;  // the state lock's owner waits for the main thread (re-entry refused)
  BOOL m_bStopInWait;  // a Stop came from a handler inside that wait: Start starts nothing
  std::vector<HANDLE> m_vecThreadHandles;
  std::atomic<LONG> m_lThreadCount;  // entries of m_vecThreadHandles, for other threads
  std::vector<std::unique_ptr<ThreadRec>> m_vecThreadRecs;  // records never move
  IdxFile* m_pIdxFile;                                      // guarded by m_csLifetime
  CHTTPDownloaderManager* m_pHttpDownMan;                   // guarded by m_csLifetime
  SYSTEMTIME m_keptLastModified;                            // of the HEAD the index was opened with
  CCriticalSection m_csLifetime;
  CCriticalSection m_csState;
  CCriticalSection m_csStatus;
  CCriticalSection m_csShared;  // server address, diagnostics line, time-outs, option slots
  wchar_t m_szErrInfo[64];
  std::wstring m_strServerAddr;
  std::atomic<int> m_nLastFileInfoResult;
  std::atomic<DWORD> m_dwLastError;
  std::atomic<DWORD> m_dwLastHttpStatus;
  volatile LONG m_lMoreDataCount;
  volatile LONG m_lMd5WrongCount;
  wchar_t m_szMainNote[4096];  // notes of the main thread (index 0)
  IWinHttp* m_pWinHttp;        // test seam for the pools; NULL: the platform's
  IFileOps* m_pFileOps;        // test seam for the index objects; NULL: the platform's
};
