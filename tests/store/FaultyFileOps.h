#pragma once
#include <windows.h>

#include <mutex>

#include "httpdown/store/WinFileOps.h"

// The real file calls, except that the nth call of one kind from now fails (or, for Write,
// reports fewer bytes than asked). Lets a test fail any single step of the store.
class FaultyFileOps : public WinFileOps {
 public:
  enum Op {
    kOpen,
    kSeek,
    kRead,
    kWrite,
    kFlush,
    kSetEnd,
    kGetSize,
    kCreateMapping,
    kMapView,
    kFlushView,
    kGetWriteTime,
    kSetWriteTime,
    kOpCount
  };

  void FailAt(Op op, int nth, DWORD error = ERROR_DISK_FULL) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_failOp = op;
    m_failAt = m_calls[op] + nth;
    m_error = error;
    m_short = false;
  }
  void ShortWriteAt(int nth) {
    FailAt(kWrite, nth);
    m_short = true;
  }
  int Calls(Op op) {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_calls[op];
  }

  HANDLE Open(const wchar_t* path, DWORD disposition) override {
    return Hit(kOpen) ? Failed(INVALID_HANDLE_VALUE) : WinFileOps::Open(path, disposition);
  }
  BOOL Seek(HANDLE f, uint64_t offset) override {
    return Hit(kSeek) ? Failed(FALSE) : WinFileOps::Seek(f, offset);
  }
  BOOL Read(HANDLE f, void* d, DWORD n, DWORD* done) override {
    return Hit(kRead) ? Failed(FALSE) : WinFileOps::Read(f, d, n, done);
  }
  BOOL Write(HANDLE f, const void* d, DWORD n, DWORD* done) override {
    if (!Hit(kWrite)) return WinFileOps::Write(f, d, n, done);
    if (!m_short) return Failed(FALSE);
    return WinFileOps::Write(f, d, n / 2, done);  // what a full disk does: part of it
  }
  BOOL Flush(HANDLE f) override { return Hit(kFlush) ? Failed(FALSE) : WinFileOps::Flush(f); }
  BOOL SetEnd(HANDLE f) override { return Hit(kSetEnd) ? Failed(FALSE) : WinFileOps::SetEnd(f); }
  BOOL GetSize(HANDLE f, uint64_t* size) override {
    return Hit(kGetSize) ? Failed(FALSE) : WinFileOps::GetSize(f, size);
  }
  HANDLE CreateMapping(HANDLE f, uint64_t size, BOOL w) override {
    return Hit(kCreateMapping) ? Failed(HANDLE(NULL)) : WinFileOps::CreateMapping(f, size, w);
  }
  void* MapView(HANDLE m, BOOL w) override {
    return Hit(kMapView) ? Failed(static_cast<void*>(NULL)) : WinFileOps::MapView(m, w);
  }
  BOOL FlushView(const void* b, SIZE_T n) override {
    return Hit(kFlushView) ? Failed(FALSE) : WinFileOps::FlushView(b, n);
  }
  BOOL GetWriteTime(HANDLE f, FILETIME* t) override {
    return Hit(kGetWriteTime) ? Failed(FALSE) : WinFileOps::GetWriteTime(f, t);
  }
  BOOL SetWriteTime(HANDLE f, const FILETIME* t) override {
    return Hit(kSetWriteTime) ? Failed(FALSE) : WinFileOps::SetWriteTime(f, t);
  }

 private:
  bool Hit(Op op) {
    std::lock_guard<std::mutex> g(m_mutex);
    return ++m_calls[op] == m_failAt && op == m_failOp;
  }
  template <typename T>
  T Failed(T value) {
    SetLastError(m_error);
    return value;
  }

  std::mutex m_mutex;
  int m_calls[kOpCount] = {};
  Op m_failOp = kOpCount;
  int m_failAt = -1;
  DWORD m_error = ERROR_DISK_FULL;
  bool m_short = false;
};
