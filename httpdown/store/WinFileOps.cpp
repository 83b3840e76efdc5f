/*
 * Forwards each file step to one Win32 call and passes its result on, so after a failure the
 * reason is in GetLastError.
 */
#include "httpdown/store/WinFileOps.h"

// Share mode 0 makes any second open fail while this handle lives. Failure returns
// INVALID_HANDLE_VALUE, not NULL.
HANDLE WinFileOps::Open(const wchar_t* path, DWORD disposition) {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, disposition,
                     FILE_ATTRIBUTE_NORMAL, NULL);
}

BOOL WinFileOps::Seek(HANDLE file, uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(file, to, NULL, FILE_BEGIN);
}

BOOL WinFileOps::Read(HANDLE file, void* data, DWORD size, DWORD* done) {
  return ReadFile(file, data, size, done, NULL);
}

BOOL WinFileOps::Write(HANDLE file, const void* data, DWORD size, DWORD* done) {
  return WriteFile(file, data, size, done, NULL);
}

BOOL WinFileOps::Flush(HANDLE file) {
  return FlushFileBuffers(file);
}

// Cuts or extends the file at the current file pointer, so Seek comes first.
BOOL WinFileOps::SetEnd(HANDLE file) {
  return SetEndOfFile(file);
}

BOOL WinFileOps::GetSize(HANDLE file, uint64_t* size) {
  LARGE_INTEGER n;
  if (!GetFileSizeEx(file, &n)) return FALSE;
  *size = static_cast<uint64_t>(n.QuadPart);
  return TRUE;
}

// A writable mapping larger than the file extends the file to size.
HANDLE WinFileOps::CreateMapping(HANDLE file, uint64_t size, BOOL writable) {
  return CreateFileMappingW(file, NULL, writable ? PAGE_READWRITE : PAGE_READONLY,
                            static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), NULL);
}

void* WinFileOps::MapView(HANDLE mapping, BOOL writable) {
  return MapViewOfFile(mapping, writable ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, 0);
}

// Starts writing the dirty pages but does not wait for the disk; Flush on the file handle does.
BOOL WinFileOps::FlushView(const void* base, SIZE_T size) {
  return FlushViewOfFile(base, size);
}

BOOL WinFileOps::GetWriteTime(HANDLE file, FILETIME* time) {
  return GetFileTime(file, NULL, NULL, time);
}

BOOL WinFileOps::SetWriteTime(HANDLE file, const FILETIME* time) {
  return SetFileTime(file, NULL, NULL, time);
}

IFileOps& DefaultFileOps() {
  // Built on the first call, with initialization that is thread-safe since C++11.
  static WinFileOps ops;
  return ops;
}
