#pragma once

// Result codes of the whole block store; the task maps them to its own error codes.
enum IdxFileResult : unsigned {
  kIdxOk = 0,
  kIdxSizeFailed = 1,  // the new data file could not get its full length (or no index can hold it)
  kIdxCreateFailed = 2,  // a file could not be created or opened; the task's "File access denied"
  kIdxAccessDenied = 2,  // another holder keeps the files open: nothing on disk was changed
  kIdxMd5Missing = 4,
  kIdxMd5Bad = 5,
  kIdxShortIo = 21,  // a header field not read or written in full; Finish: no index open
  kIdxNotInFlight = 25,
  kIdxFailed = 26,
  kIdxResumed = 27,
  kIdxCreated = 28,
  kIdxComplete = 30,
  kIdxFileDone = 101,  // every block is on disk
  kIdxAllInFlight = 102,
  kIdxNoBuffer = 103,
};
