// httpdown-get: downloads one URL through the library's four calls, for scripts and
// benchmarks. One task, progress on one line, a clean stop on Ctrl+C (the index stays).
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <string>

#include "httpdown/task/HttpDown.h"
#include "tests/support/TestWait.h"

namespace {

// Exit codes besides 0 (completed) and the task's error codes 1 to 20.
const int kExitUsage = 100;
const int kExitCreateFailed = 101;
const int kExitStopped = 102;
const int kExitEndedUnfinished = 103;

const char kUsage[] =
    "usage: httpdown-get [options] URL SAVEPATH [THREADS]\n"
    "  Downloads URL into SAVEPATH (a Windows path; a path starting with / is taken as a\n"
    "  path of the host) with THREADS connections at most (1 to 100, default 5).\n"
    "options:\n"
    "  --timeout MS          connect, send and receive time-out (default 30000)\n"
    "  --retry N DELAYMS     file-information attempts and the wait between passes\n"
    "  --limit BYTESPERSEC   speed limit (default none)\n"
    "  --keep-index          keep the .idx file after completion (default: deleted)\n"
    "  --stop-event NAME     stop as on Ctrl+C once the named event is set\n"
    "  --quiet               no progress line\n"
    "exit codes:\n"
    "  0        completed\n"
    "  1..20    the task's error code (2 connect failed, 5 not found, 8 time-out, ...)\n"
    "  100      bad usage\n"
    "  101      the task could not be created (the create result is printed)\n"
    "  102      stopped by Ctrl+C, Ctrl+Break, closing the console or the stop event\n"
    "  103      the task ended neither complete nor failed\n";

// Shared between the library's callbacks, which write it through the context pointer, and the wait
// loop in wmain, which reads it. While done is 0 the run has no reported end yet.
struct Outcome {
  HANDLE wake;          // set by every callback that may end the wait
  volatile LONG done;   // 1 completed, 2 error
  volatile LONG error;  // the error callback's code
};

Outcome g_outcome;
// Globals, because a console handler receives only the control code and has no context argument.
HANDLE g_stopRequest;  // set by the console handler or the stop event
HANDLE g_cleanedUp;    // set once the task is stopped and the library torn down

int OnTaskCallback(IHttpDownTask*, void* context, int type, int value) {
  Outcome* o = static_cast<Outcome*>(context);
  if (type == kCallbackCompleted) {
    InterlockedExchange(&o->done, 1);
  } else if (type == kCallbackError) {
    // The code is stored before done becomes 2: the wait loop reads error as soon as it sees 2, so
    // the other order could give it exit code 0 for a failed download.
    InterlockedExchange(&o->error, value);
    InterlockedExchange(&o->done, 2);
  }
  // Set for progress and status callbacks too, so the loop also wakes to redraw its line; done
  // alone says whether the run is over.
  SetEvent(o->wake);
  return 0;
}

// Windows runs this on a thread of its own. It only asks for the stop; wmain does the stopping and
// sets g_cleanedUp when finished.
BOOL WINAPI OnConsoleCtrl(DWORD) {
  SetEvent(g_stopRequest);
  // The process ends when a close or log-off handler returns: give the stop its time.
  WaitObject(g_cleanedUp, 60000);
  return TRUE;
}

// Converts to the ANSI code page for fprintf. A null pointer, or text that does not fit the buffer
// with its terminator, gives an empty string.
std::string Narrow(const wchar_t* s) {
  if (!s) return std::string();
  char buf[1024];
  int n = WideCharToMultiByte(CP_ACP, 0, s, -1, buf, sizeof(buf), NULL, NULL);
  return n > 0 ? std::string(buf) : std::string();
}

bool ParseDword(const wchar_t* s, DWORD* out) {
  if (!s || !*s) return false;
  wchar_t* end = NULL;
  unsigned long v = wcstoul(s, &end, 10);
  // The whole argument must be a number: for "12x" the parse ends at the x, so it is refused and
  // *out keeps its value.
  if (*end != 0) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

// A host path ("/tmp/x") becomes the Windows path Wine gives it; anything else is made full.
std::wstring SavePathOf(const wchar_t* arg) {
  if (arg[0] == L'/') {
    typedef wchar_t*(CDECL * ToDos)(const char*);
    ToDos toDos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    // Only Wine's kernel32 exports this function. On Windows the lookup gives null and the path
    // goes on to GetFullPathNameW.
    if (toDos) {
      std::string unixPath;
      for (const wchar_t* p = arg; *p; ++p) unixPath += static_cast<char>(*p);
      wchar_t* dos = toDos(unixPath.c_str());
      if (dos) {
        std::wstring r = dos;
        // Wine allocates the returned string on the process heap and leaves freeing it to the
        // caller, so it is copied first.
        HeapFree(GetProcessHeap(), 0, dos);
        return r;
      }
    }
  }
  wchar_t full[MAX_PATH];
  DWORD n = GetFullPathNameW(arg, MAX_PATH, full, NULL);
  // For a path too long for the buffer the call returns the size it needs, which is MAX_PATH or
  // more; the argument is then used unchanged.
  return n > 0 && n < MAX_PATH ? std::wstring(full) : std::wstring(arg);
}

// The pool's speed of the last full second; before there is one, the run's average.
void PrintProgress(IHttpDownTask* task, DWORD startTick, uint64_t startBytes) {
  const uint64_t got = task->GetDownloadedSize();
  const uint64_t size = task->GetFileSize();
  const int p = task->GetProgress();
  const int speed = task->GetSpeed();
  // Unsigned subtraction, so the elapsed time stays right when the tick count wraps to 0 during
  // the run.
  const double secs = (GetTickCount() - startTick) / 1000.0;
  // Bytes present at the start are left out: from 1048576 to 3145728 bytes in 2 s is 1048576 bytes
  // a second, shown as 1.00 MiB/s. The got > startBytes test also keeps the unsigned difference
  // from wrapping.
  const double average = secs > 0 && got > startBytes ? (got - startBytes) / secs : 0.0;
  const double mibps = (speed > 0 ? speed : average) / 1048576.0;
  char line[160];
  // Progress counts hundredths of a percent, so 5025 prints as 50.25%; a negative, unknown
  // progress prints as 0. The carriage return redraws the same line and the trailing spaces cover
  // the rest of a longer one.
  _snprintf(line, sizeof(line) - 1, "\r%6.2f%%  %7.2f MiB/s  %I64u / %I64u bytes  %5.1f s   ",
            p < 0 ? 0.0 : p / 100.0, mibps, got, size, secs);
  // _snprintf writes no terminator when the text fills the space it was given.
  line[sizeof(line) - 1] = 0;
  fputs(line, stdout);
  fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // 0xFFFFFFFF marks an option that was not given. Only the time-out is tested for it below; the
  // retry and limit values are passed to the task as they are.
  DWORD timeout = 0xFFFFFFFF, retryTimes = 0xFFFFFFFF, retryDelay = 0xFFFFFFFF;
  DWORD limit = 0xFFFFFFFF, threads = 5;
  bool quiet = false, keepIndex = false;
  const wchar_t* stopEventName = NULL;
  const wchar_t* positional[3] = {NULL, NULL, NULL};
  int npos = 0;
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    bool ok = true;
    if (a == L"--timeout") {
      ok = i + 1 < argc && ParseDword(argv[++i], &timeout);
    } else if (a == L"--retry") {
      ok = i + 2 < argc && ParseDword(argv[i + 1], &retryTimes) &&
           ParseDword(argv[i + 2], &retryDelay);
      i += 2;
    } else if (a == L"--limit") {
      ok = i + 1 < argc && ParseDword(argv[++i], &limit);
    } else if (a == L"--stop-event") {
      ok = i + 1 < argc;
      if (ok) stopEventName = argv[++i];
    } else if (a == L"--quiet") {
      quiet = true;
    } else if (a == L"--keep-index") {
      keepIndex = true;
    } else if (a.size() > 1 && a[0] == L'-' && a[1] == L'-') {
      ok = false;
    } else if (npos < 3) {
      positional[npos++] = argv[i];
    } else {
      ok = false;
    }
    if (!ok) {
      fputs(kUsage, stderr);
      return kExitUsage;
    }
  }
  // The third argument is parsed only if present; otherwise threads keeps its 5 and passes the
  // range check.
  if (npos < 2 || (npos == 3 && !ParseDword(positional[2], &threads)) || threads < 1 ||
      threads > 100) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::wstring savePath = SavePathOf(positional[1]);

  // The wake event resets itself after each wait. Several callbacks may merge into one wake
  // without loss, since the result is kept in g_outcome. The two events after it are manual-reset
  // and stay set.
  g_outcome.wake = CreateEventW(NULL, FALSE, FALSE, NULL);
  g_stopRequest = CreateEventW(NULL, TRUE, FALSE, NULL);
  g_cleanedUp = CreateEventW(NULL, TRUE, FALSE, NULL);
  // If another process already created an event of this name, this opens that one, so either side
  // may come first.
  HANDLE stopEvent = stopEventName ? CreateEventW(NULL, TRUE, FALSE, stopEventName) : NULL;
  // Installed only after the events exist, because the handler uses them at once.
  SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);

  HttpDownInitialize(0, OnTaskCallback, &g_outcome);
  IHttpDownTask* task = NULL;
  const int created = HttpDownCreateTask(positional[0], savePath.c_str(), &task);
  if (created != kCreateTaskOk) {
    fprintf(stderr, "httpdown-get: cannot create the task, result %d\n", created);
    HttpDownUninitialize();
    // Releases a console handler that may already be waiting, here as on the normal way out.
    SetEvent(g_cleanedUp);
    return kExitCreateFailed;
  }
  task->SetThreadCount(threads);
  if (timeout != 0xFFFFFFFF) task->SetTimeout(timeout, timeout, timeout);
  task->SetRetry(retryTimes, retryDelay);
  task->SetLimitSpeed(limit);

  int exitCode = 0;
  // A task can be complete as soon as it is created; it is then not started, and the loop ends on
  // its first turn with 0.
  const bool alreadyComplete = task->GetStatus() == kTaskCompleted;
  if (!alreadyComplete) task->Start();
  const DWORD startTick = GetTickCount();
  const uint64_t startBytes = task->GetDownloadedSize();
  HANDLE waits[3] = {g_outcome.wake, g_stopRequest, stopEvent};
  const DWORD nwaits = stopEvent ? 3 : 2;
  for (;;) {
    if (alreadyComplete || g_outcome.done == 1) {
      exitCode = 0;
      break;
    }
    if (g_outcome.done == 2) {
      exitCode = g_outcome.error;
      break;
    }
    // If several handles are set, the lowest index is reported, so a callback is looked at before
    // a stop request. The 250 ms limit keeps the progress line moving and lets the status check
    // below run when no callback comes.
    const DWORD w = WaitForMultipleObjects(nwaits, waits, FALSE, 250);
    if (w == WAIT_OBJECT_0 + 1 || w == WAIT_OBJECT_0 + 2) {
      exitCode = kExitStopped;
      break;
    }
    // A task that ended without calling its end back (or calls it back late): its status tells.
    if (w == WAIT_TIMEOUT && task->IsFinished() && g_outcome.done == 0) {
      // A grace for a late end callback only: the status gives the same outcome.
      Sleep(300);
      if (g_outcome.done == 0) {
        const TaskStatus status = task->GetStatus();
        exitCode = status == kTaskCompleted ? 0
                   : status == kTaskError   ? static_cast<int>(task->GetErrorCode())
                                            : kExitEndedUnfinished;
        break;
      }
    }
    if (!quiet) PrintProgress(task, startTick, startBytes);
  }
  if (!quiet) {
    PrintProgress(task, startTick, startBytes);
    fputs("\n", stdout);
  }
  task->Stop();
  if (exitCode > 0 && exitCode <= 20) {
    fprintf(stderr, "httpdown-get: error %d: %s (%s)\n", exitCode,
            Narrow(task->GetErrorText(exitCode)).c_str(), Narrow(task->GetErrorText(99)).c_str());
  } else if (exitCode == kExitStopped && !quiet) {
    fputs("httpdown-get: stopped; the index is kept for the next run\n", stderr);
  } else if (exitCode == kExitEndedUnfinished) {
    fprintf(stderr, "httpdown-get: the task ended with status %d\n", task->GetStatus());
  }
  // Only a completed run drops its index; after an error or a stop it remains for the next run to
  // resume from. FALSE keeps the downloaded data.
  if (exitCode == 0 && !keepIndex) task->DeleteDownloadFiles(FALSE);
  HttpDownDestoryTask(&task);
  HttpDownUninitialize();
  fflush(stdout);
  // Comes last: once a waiting close handler returns, Windows may end the process, so the teardown
  // and the flush must be done by then.
  SetEvent(g_cleanedUp);
  return exitCode;
}
