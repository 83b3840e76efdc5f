#pragma once
#include <windows.h>
#include <stdint.h>

// The store's own narrow file seam (IFileOps below) and the steps it reports between calls.
// Any thread may call an implementation; the store calls it under its own lock.

// Steps between two file calls where a test may stop the process (crash tests).
enum class StoreStep {
  kIndexCreated,  // new, empty index file
  kDataCreated,   // new, empty data file
  kDataSized,     // data file at its full length
  kHeaderSaved,   // header written, block area not yet mapped
  kDataWritten,   // one parked section written, not yet flushed
  kDataFlushed,   // the batch's data flushed, no block of it marked yet
  kBitSet,        // one block bit set, its counter not yet raised
  kBlocksMarked,  // the batch's blocks marked, view not yet flushed
};

// The block store's own file calls: the only way it reaches the disk, so a test can fail any
// write, flush or mapping step. Handles and views it returns are real; the store closes them.
// Implementations must be callable from any thread.
class IFileOps {
 public:
  virtual ~IFileOps() = default;
  // Read-write, no sharing, normal attributes; disposition CREATE_ALWAYS or OPEN_EXISTING.
  // INVALID_HANDLE_VALUE with the last error set on failure.
  virtual HANDLE Open(const wchar_t* path, DWORD disposition) = 0;
  virtual BOOL Seek(HANDLE file, uint64_t offset) = 0;
  virtual BOOL Read(HANDLE file, void* data, DWORD size, DWORD* done) = 0;
  virtual BOOL Write(HANDLE file, const void* data, DWORD size, DWORD* done) = 0;
  virtual BOOL Flush(HANDLE file) = 0;
  virtual BOOL SetEnd(HANDLE file) = 0;  // end of file at the current position
  virtual BOOL GetSize(HANDLE file, uint64_t* size) = 0;
  // Mapping of size bytes (grows a shorter file with zeros); NULL on failure.
  virtual HANDLE CreateMapping(HANDLE file, uint64_t size, BOOL writable) = 0;
  virtual void* MapView(HANDLE mapping, BOOL writable) = 0;  // whole mapping from offset 0
  virtual BOOL FlushView(const void* base, SIZE_T size) = 0;
  virtual BOOL GetWriteTime(HANDLE file, FILETIME* time) = 0;
  virtual BOOL SetWriteTime(HANDLE file, const FILETIME* time) = 0;
  virtual void Passed(StoreStep) {}
};
