#pragma once
#include <windows.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>

#include "httpdown/store/Bitmap.h"
#include "httpdown/store/Cache.h"
#include "httpdown/store/CacheBlock.h"
#include "httpdown/store/IFileOps.h"
#include "httpdown/store/Section.h"

// Hands out the missing byte ranges of one target file, lowest first, in sections of at most
// 512 KiB, and writes filled sections back in batches. A block is marked only after all of
// its bytes are written and flushed; only a section handed out can be written or returned.
// No lock of its own: every call runs under the owning index object's lock.
class IdxCacheFS {
 public:
  IdxCacheFS(IFileOps& ops, ICacheMemory& memory);
  ~IdxCacheFS();
  IdxCacheFS(const IdxCacheFS&) = delete;
  IdxCacheFS& operator=(const IdxCacheFS&) = delete;

  // area: the mapped block area with its total count written. wholeDigestBlocks widens every
  // missing range to whole 512 KiB blocks, so each section can be checked against its digest.
  // 0; 26 when the missing ranges cannot be listed in memory; 103 when no buffers are had.
  int Init(uint64_t fileSize, uint8_t* area, uint32_t areaLength, BOOL wholeDigestBlocks = FALSE);
  int GetSection(Section* section, uint8_t** buffer);   // 0, 101, 102, 103 or 26
  int WriteSection(uint8_t* buffer, Section section);   // 0, or 25 unless exactly in flight
  int ReturnSection(uint8_t* buffer, Section section);  // always 0
  void Flush();
  void Clear();

  void SetFiles(HANDLE dataFile, HANDLE idxFile);
  BOOL IsFatal() const { return m_fatal.load() ? TRUE : FALSE; }
  // The platform's error of the failed write-back (ERROR_DISK_FULL, ...); 0 while none failed.
  DWORD FatalError() const { return m_fatalError.load(); }
  Bitmap& GetBitmap() { return m_bitmap; }
  // For tests and diagnostics: the missing ranges, and the buffers free in the cache.
  const std::deque<Section>& NeedList() const { return m_needList; }
  uint32_t FreeBuffers() const { return m_cache.FreeCount(); }

 private:
  typedef std::map<Section, CacheBlock, SectionLess> SectionMap;

  void BuildNeedList(BOOL wholeDigestBlocks);
  void MergeNeed(Section section);
  bool WriteBack(const wchar_t** failedStep);

  IFileOps& m_ops;  // seam: tests fail any write or flush here
  Bitmap m_bitmap;
  Cache m_cache;
  HANDLE m_hDataFile = INVALID_HANDLE_VALUE;  // not owned
  HANDLE m_hIdxFile = INVALID_HANDLE_VALUE;   // not owned
  uint64_t m_fileSize = 0;
  uint8_t* m_area = NULL;  // the block area up to the end of the view, flushed per batch
  uint32_t m_areaLength = 0;
  SectionMap m_written;              // parked: filled, waiting for the next write-back
  SectionMap m_downloading;          // in flight, with the buffer handed out for it
  std::deque<Section> m_needList;    // ascending, disjoint, never touching
  std::atomic<bool> m_fatal{false};  // a write-back failed; read without the lock
  std::atomic<DWORD> m_fatalError{0};
};
