#pragma once
#include <windows.h>

// Result of every transfer of the block downloader; the task maps it to its own error codes.
enum BlockDownloadResult : int {
  kBlockOk = 0,
  kBlockBadParam = 1,
  kBlockInvalidUrl = 2,
  kBlockConnectFailed = 3,
  kBlockNeedClientCert = 4,
  kBlockLoginFailure = 5,
  kBlockFileNotFound = 6,
  kBlockForbidden = 7,
  kBlockTimeout = 8,
  kBlockNoFileLength = 9,
  kBlockNameNotResolved = 10,
  kBlockNotInitialised = 11,
  kBlockOtherFailure = 12,
  kBlockOutOfMemory = 13,
  kBlockCreateFileFailed = 14,
  kBlockCreateFolderFailed = 15,
};

// What a HEAD yields; the caller zero-fills it. lastModified is all zero when absent.
struct HttpFileInfo {
  ULONGLONG size;
  SYSTEMTIME lastModified;
};
