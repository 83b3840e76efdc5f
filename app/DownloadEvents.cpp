#include "app/DownloadEvents.h"

#include "httpdown/task/IHttpDownTask.h"

const wchar_t* UserTextForError(int code) {
  switch (code) {
    case kTaskErrConnectFailed:
    case kTaskErrTimeout:
    case kTaskErrNameNotResolved:
      return L"Download interrupted! Please check your internet connection and try again.";
    case kTaskErrDiskFull:
      return L"Insufficient disk space!";
    case kTaskErrAccessDenied:
      return L"Another instance of Orvo setup is already running. Please wait till it's finished "
             L"and then try again.";
    case kTaskErrInvalidUrl:
    case kTaskErrNeedAuthCert:
    case kTaskErrLoginFailure:
    case kTaskErrFileNotFound:
    case kTaskErrFileModified:
    case kTaskErrServerForbidden:
    case kTaskErrDiskError:
    case kTaskErrMd5NotFound:
    case kTaskErrMd5Error:
    case kTaskErrNoMemory:
    case kTaskErrCreateThread:
      return L"Internal error, please try again.";
    default:
      return NULL;
  }
}

int ProgressBarPosition(int value) {
  unsigned percent = static_cast<unsigned>(value) / 100;
  return percent <= 100 ? static_cast<int>(percent) : -1;
}
