/*
 * Moves byte ranges through three places: m_needList (missing), m_downloading (handed out) and
 * m_written (filled, waiting for disk). GetSection cuts a section from the front of the list and
 * lends a cache buffer with it; WriteSection parks it, while ReturnSection puts the range back.
 * Data reaches the disk only in Flush, which the owner calls or GetSection triggers when buffers
 * run out. Init must come first, and SetFiles before the first Flush.
 */
#include "httpdown/store/IdxCacheFS.h"

#include <algorithm>
#include <new>

#include "httpdown/store/IdxFileResult.h"
#include "httpdown/store/StoreLog.h"

// Allocates no buffers yet; that waits for Init. Both references must outlive this object.
IdxCacheFS::IdxCacheFS(IFileOps& ops, ICacheMemory& memory)
    : m_ops(ops), m_bitmap(&ops), m_cache(memory) {}

IdxCacheFS::~IdxCacheFS() {
  Clear();
}

void IdxCacheFS::SetFiles(HANDLE dataFile, HANDLE idxFile) {
  m_hDataFile = dataFile;
  m_hIdxFile = idxFile;
}

int IdxCacheFS::Init(uint64_t fileSize, uint8_t* area, uint32_t areaLength,
                     BOOL wholeDigestBlocks) {
  m_fileSize = fileSize;
  m_area = area;
  m_areaLength = areaLength;
  m_bitmap.Init(area);
  try {
    BuildNeedList(wholeDigestBlocks);
  } catch (const std::bad_alloc&) {
    STORE_LOGW(LOG_ERROR, L" %u lines. IdxCacheFS::Init, no memory for the need list. errno: %u",
               static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    m_needList.clear();
    return kIdxFailed;
  }
  // A complete file takes no buffers: GetSection answers before it reaches the cache.
  if (m_bitmap.IsFull()) return kIdxOk;
  if (!m_cache.HasBlock()) {
    int r = m_cache.Init();
    if (r != kIdxOk) {
      STORE_LOGW(LOG_WARN, L" %u lines. FS init failed. current error info %u", r);
      return kIdxNoBuffer;
    }
  }
  STORE_LOGW(LOG_INFO,
             L" %u lines. FS init success. file size: %I64u Byte, Cache size: %u, Bitmap buffer "
             L"len: %u",
             m_fileSize, kCacheBytes, areaLength);
  return kIdxOk;
}

// Turns runs of clear bits into ranges. For a 70000-byte file with bits 1 0 0 1 0 the result is
// [16384, 49152) and [65536, 70000).
void IdxCacheFS::BuildNeedList(BOOL wholeDigestBlocks) {
  if (m_bitmap.IsFull()) return;
  const uint32_t total = m_bitmap.GetTotalBit();
  uint32_t runStart = 0;
  bool inRun = false;
  for (uint32_t i = 0; i < total; ++i) {
    const bool set = m_bitmap.Test(i) != FALSE;
    if (!set && !inRun) {
      runStart = i;
      inRun = true;
    } else if (set && inRun) {
      m_needList.push_back(
          {static_cast<uint64_t>(runStart) * kBlockSize, static_cast<uint64_t>(i) * kBlockSize});
      inRun = false;
    }
  }
  // A run that reaches the last block ends at the file size, as that block may be short.
  if (inRun) m_needList.push_back({static_cast<uint64_t>(runStart) * kBlockSize, m_fileSize});

  if (wholeDigestBlocks) {
    // A digest covers a whole 512 KiB block: fetch every block that misses any part again.
    std::deque<Section> wide;
    for (const Section& r : m_needList) {
      // In a 1000000-byte file, [16384, 32768) widens to [0, 524288) and [540672, 557056) to
      // [524288, 1000000); they touch, so they are joined into one range.
      Section w = {r.start / kSectionSize * kSectionSize,
                   std::min((r.end + kSectionSize - 1) / kSectionSize * kSectionSize, m_fileSize)};
      if (!wide.empty() && wide.back().end >= w.start)
        wide.back().end = std::max(wide.back().end, w.end);
      else
        wide.push_back(w);
    }
    m_needList.swap(wide);
  }
  for (const Section& r : m_needList)
    STORE_LOGW(LOG_INFO, L" %u lines. Need download: [%I64u, %I64u)", r.start, r.end);
}

int IdxCacheFS::GetSection(Section* section, uint8_t** buffer) {
  if (m_bitmap.IsFull()) {
    STORE_LOGW(LOG_INFO, L" %u lines. FS this file is completed. No more data need download.");
    return kIdxFileDone;
  }
  if (m_needList.empty()) {
    STORE_LOGW(LOG_WARN, L" %u lines. FS all unfilled section are downloading.");
    return kIdxAllInFlight;
  }
  Section& lowest = m_needList.front();
  const uint64_t len = lowest.end - lowest.start;
  uint8_t* buf = NULL;
  uint32_t given = 0;
  // Parked sections still hold their buffers, so a write-back may free some. When all are in
  // flight, Flush has nothing to write and the second try fails too.
  if (m_cache.GetBuffer(len, &buf, &given) != kIdxOk) {
    Flush();
    if (m_cache.GetBuffer(len, &buf, &given) != kIdxOk) {
      STORE_LOGW(LOG_ERROR, L" %u lines. FS there is no cache for downloading %I64u Byte...!!!!",
                 len);
      return kIdxNoBuffer;
    }
  }
  const uint64_t n = std::min<uint64_t>(len, given);
  const Section s = {lowest.start, lowest.start + n};
  // The need list is cut only after this entry exists, so on a failed allocation the buffer goes
  // back and the range stays missing.
  try {
    m_downloading.emplace(s, CacheBlock{given, buf});
  } catch (const std::bad_alloc&) {
    m_cache.ReturnBuffer(&buf, given);
    STORE_LOGW(LOG_ERROR, L" %u lines. IdxCacheFS::GetSection, no memory. errno: %u",
               static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    return kIdxFailed;
  }
  // A range of 600000 bytes gives 524288 now and leaves 75712 at the front of the list.
  if (len <= given)
    m_needList.pop_front();
  else
    lowest.start += n;
  *section = s;
  *buffer = buf;
  return kIdxOk;
}

int IdxCacheFS::WriteSection(uint8_t* buffer, Section section) {
  SectionMap::iterator it = m_downloading.find(section);
  // Marking a range that differs from the one fetched would mark bytes never written.
  if (it == m_downloading.end() || it->first.start != section.start ||
      it->first.end != section.end || it->second.ptr != buffer) {
    STORE_LOGW(LOG_ERROR,
               L" %u lines. FATAL ERROR.. FS write file failed. IdxCacheFS dont downloading "
               L"[%I64u, %I64u)!!!",
               section.start, section.end);
    return kIdxNotInFlight;
  }
  // Entered in m_written before it leaves m_downloading: if the allocation fails, the section is
  // still in flight and can be written again or returned.
  try {
    m_written.emplace(it->first, it->second);
  } catch (const std::bad_alloc&) {
    STORE_LOGW(LOG_ERROR, L" %u lines. IdxCacheFS::WriteSection, no memory. errno: %u",
               static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
    return kIdxFailed;
  }
  m_downloading.erase(it);
  return kIdxOk;
}

int IdxCacheFS::ReturnSection(uint8_t* buffer, Section section) {
  // An unknown or altered section is ignored, so a range cannot be listed as missing twice.
  SectionMap::iterator it = m_downloading.find(section);
  if (it == m_downloading.end() || it->first.start != section.start ||
      it->first.end != section.end || it->second.ptr != buffer)
    return kIdxOk;
  uint8_t* buf = buffer;
  m_cache.ReturnBuffer(&buf, it->second.size);
  m_downloading.erase(it);
  try {
    MergeNeed(section);
  } catch (const std::bad_alloc&) {
    // The range is neither missing nor in flight now; a later pass finds it by its clear bits.
    STORE_LOGW(LOG_ERROR, L" %u lines. IdxCacheFS::ReturnSection, no memory. errno: %u",
               static_cast<unsigned>(ERROR_NOT_ENOUGH_MEMORY));
  }
  return kIdxOk;
}

// Keeps the list ascending and joined. Returning [16384, 49152) between [0, 16384) and [49152,
// 65536) leaves the single range [0, 65536).
void IdxCacheFS::MergeNeed(Section s) {
  std::deque<Section>& list = m_needList;
  if (list.empty()) {
    list.push_back(s);
    return;
  }
  // Finds the first range starting at or after s.end, so only it and the one before it can touch
  // s.
  std::deque<Section>::iterator next =
      std::lower_bound(list.begin(), list.end(), s.end,
                       [](const Section& r, uint64_t end) { return r.start < end; });
  const bool hasNext = next != list.end();
  const bool hasPrev = next != list.begin();
  std::deque<Section>::iterator prev = hasPrev ? next - 1 : list.end();
  const bool joinsNext = hasNext && next->start == s.end;
  const bool joinsPrev = hasPrev && prev->end >= s.start;
  if (joinsNext && joinsPrev) {
    next->start = prev->start;
    list.erase(prev);
  } else if (joinsNext) {
    next->start = s.start;
  } else if (joinsPrev) {
    prev->end = s.end;
  } else {
    list.insert(next, s);
  }
}

// The order is what makes a set bit trustworthy: all data written, data flushed, bits set, view
// flushed, index flushed. A bit set earlier could survive a stop that lost its data, and a resume
// would then skip that block.
bool IdxCacheFS::WriteBack(const wchar_t** failedStep) {
  for (SectionMap::iterator it = m_written.begin(); it != m_written.end(); ++it) {
    const DWORD len = static_cast<DWORD>(it->first.end - it->first.start);
    DWORD done = 0;
    if (!m_ops.Seek(m_hDataFile, it->first.start)) {
      *failedStep = L"SetFilePointerEx";
      return false;
    }
    if (!m_ops.Write(m_hDataFile, it->second.ptr, len, &done)) {
      *failedStep = L"WriteFile";
      return false;
    }
    if (done != len) {
      // A file write stops short only when the volume has no room left (Wine reports
      // ENOSPC so): say so, the user can act on it.
      *failedStep = L"WriteFile (short)";
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    m_ops.Passed(StoreStep::kDataWritten);
  }
  if (!m_ops.Flush(m_hDataFile)) {
    *failedStep = L"FlushFileBuffers(data)";
    return false;
  }
  m_ops.Passed(StoreStep::kDataFlushed);

  for (SectionMap::iterator it = m_written.begin(); it != m_written.end(); ++it) {
    // Only blocks lying wholly inside the section: a block that is partly elsewhere is not
    // known to be on disk.
    const uint64_t first = (it->first.start + kBlockSize - 1) / kBlockSize;
    // For [0, 40000) in a 40000-byte file, blocks 0, 1 and 2 are marked, the last one ending at
    // 40000 instead of 49152.
    for (uint64_t b = first;; ++b) {
      const uint64_t blockEnd = std::min<uint64_t>((b + 1) * kBlockSize, m_fileSize);
      if (b * kBlockSize >= it->first.end || blockEnd > it->first.end) break;
      m_bitmap.Set(static_cast<uint32_t>(b));
    }
  }
  m_ops.Passed(StoreStep::kBlocksMarked);
  if (!m_ops.FlushView(m_area, m_areaLength)) {
    *failedStep = L"FlushViewOfFile";
    return false;
  }
  // FlushViewOfFile only hands the changed pages to the file system; flushing the file pushes them
  // on to the disk.
  if (!m_ops.Flush(m_hIdxFile)) {
    *failedStep = L"FlushFileBuffers(idx)";
    return false;
  }
  return true;
}

void IdxCacheFS::Flush() {
  if (m_written.empty() || m_fatal.load()) return;
  const wchar_t* failedStep = L"";
  if (!WriteBack(&failedStep)) {
    // Read at once, since later calls may replace it. The code is stored before the flag, so a
    // reader without the lock who sees the flag also finds the code.
    const DWORD err = GetLastError();
    m_fatalError.store(err);
    m_fatal.store(true);
    STORE_LOGW(LOG_ERROR, L" %u lines. IdxCacheFS::Flush, write-back failed at %s. errno: %u",
               failedStep, static_cast<unsigned>(err));
  }
  // The batch leaves the store either way; its buffers go back so none is lost.
  for (SectionMap::iterator it = m_written.begin(); it != m_written.end(); ++it) {
    uint8_t* buf = it->second.ptr;
    m_cache.ReturnBuffer(&buf, it->second.size);
  }
  m_written.clear();
}

// Parked sections are dropped unwritten; call Flush first to keep them. The handles are only
// forgotten, as their owner closes them.
void IdxCacheFS::Clear() {
  // The block area goes with the owner's view: a later counter read must not touch it.
  m_bitmap.Detach();
  m_hDataFile = INVALID_HANDLE_VALUE;
  m_hIdxFile = INVALID_HANDLE_VALUE;
  m_written.clear();
  m_downloading.clear();
  m_needList.clear();
}
