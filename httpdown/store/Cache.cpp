/*
 * Runs a fixed ring of equal buffers over a single allocation. Init makes the block and queues all
 * its pieces; GetBuffer takes from the front and ReturnBuffer appends at the back, so m_head and
 * m_count alone tell which slots are free. Buffers that are out are not recorded here; the caller
 * has to remember them.
 */
#include "httpdown/store/Cache.h"

#include <new>

#include "httpdown/store/IdxFileResult.h"
#include "httpdown/store/StoreLog.h"

namespace {

class HeapMemory : public ICacheMemory {
 public:
  void* Allocate(size_t bytes) override { return new (std::nothrow) uint8_t[bytes]; }
  void Release(void* block) override { delete[] static_cast<uint8_t*>(block); }
  void Pause(DWORD ms) override { Sleep(ms); }
};

const int kAllocAttempts = 10;
const DWORD kAllocPauseMs = 1000;

}  // namespace

ICacheMemory& DefaultCacheMemory() {
  static HeapMemory memory;
  return memory;
}

Cache::~Cache() {
  if (m_buffer != NULL) m_memory.Release(m_buffer);
  m_buffer = NULL;
}

// A block that already exists is kept, but all its pieces are queued as free again, so no buffer
// may be out at that time.
int Cache::Init() {
  for (int attempt = 0; attempt < kAllocAttempts && m_buffer == NULL; ++attempt) {
    m_buffer = static_cast<uint8_t*>(m_memory.Allocate(kCacheBytes));
    if (m_buffer == NULL) m_memory.Pause(kAllocPauseMs);
  }
  if (m_buffer == NULL) {
    STORE_LOGW(LOG_ERROR, L" %u lines. Cache::Init, no %u bytes after %d attempts. errno: %u",
               kCacheBytes, kAllocAttempts, static_cast<unsigned>(GetLastError()));
    return kIdxFailed;
  }
  m_head = 0;
  m_count = kCacheBuffers;
  for (uint32_t k = 0; k < kCacheBuffers; ++k)
    m_freeList[k] = {kSectionSize, m_buffer + k * kSectionSize};
  return kIdxOk;
}

int Cache::GetBuffer(uint64_t requestedSize, uint8_t** buffer, uint32_t* givenSize) {
  if (m_count == 0) {
    STORE_LOGW(LOG_DEBUG,
               L" %u lines. Expected buffer size: %I64u, there is no free cache block!!!",
               requestedSize);
    return kIdxNoBuffer;
  }
  const CacheBlock& front = m_freeList[m_head];
  *buffer = front.ptr;
  *givenSize = front.size;
  m_head = (m_head + 1) % kCacheBuffers;
  --m_count;
  return kIdxOk;
}

// Walks only the m_count live slots; the others may still name buffers already handed out.
bool Cache::IsFree(const uint8_t* p) const {
  for (uint32_t i = 0; i < m_count; ++i)
    if (m_freeList[(m_head + i) % kCacheBuffers].ptr == p) return true;
  return false;
}

int Cache::ReturnBuffer(uint8_t** buffer, uint32_t size) {
  uint8_t* p = *buffer;
  // The pointer must be the start of a piece: m_buffer + 524288 passes, m_buffer + 100 does not.
  const bool ours = m_buffer != NULL && p >= m_buffer && p < m_buffer + kCacheBytes &&
                    (p - m_buffer) % kSectionSize == 0;
  // A buffer queued twice would be handed to two threads at once.
  if (!ours || size != kSectionSize || IsFree(p)) {
    STORE_LOGW(LOG_ERROR, L" %u lines. Cache::ReturnBuffer, 0x%08x is not a buffer in use.",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    return kIdxFailed;
  }
  // With m_head 6 and m_count 3, slots 6, 7 and 0 are taken and the buffer goes into slot 1.
  m_freeList[(m_head + m_count) % kCacheBuffers] = {kSectionSize, p};
  ++m_count;
  *buffer = NULL;
  return kIdxOk;
}
