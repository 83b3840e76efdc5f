#pragma once
#include "httpdown/store/IFileOps.h"

// The real Windows calls; one process-wide instance serves every store.
class WinFileOps : public IFileOps {
 public:
  HANDLE Open(const wchar_t* path, DWORD disposition) override;
  BOOL Seek(HANDLE file, uint64_t offset) override;
  BOOL Read(HANDLE file, void* data, DWORD size, DWORD* done) override;
  BOOL Write(HANDLE file, const void* data, DWORD size, DWORD* done) override;
  BOOL Flush(HANDLE file) override;
  BOOL SetEnd(HANDLE file) override;
  BOOL GetSize(HANDLE file, uint64_t* size) override;
  HANDLE CreateMapping(HANDLE file, uint64_t size, BOOL writable) override;
  void* MapView(HANDLE mapping, BOOL writable) override;
  BOOL FlushView(const void* base, SIZE_T size) override;
  BOOL GetWriteTime(HANDLE file, FILETIME* time) override;
  BOOL SetWriteTime(HANDLE file, const FILETIME* time) override;
};

IFileOps& DefaultFileOps();
