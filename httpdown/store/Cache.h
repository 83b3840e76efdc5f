#pragma once
#include <stdint.h>

#include "httpdown/store/CacheBlock.h"
#include "httpdown/store/ICacheMemory.h"
#include "httpdown/store/Section.h"

// Eight 512 KiB buffers cut from one allocation, handed out first in, first out. A buffer is
// taken back only when it is one of the eight and not already free.
// No lock: the owner serialises every call.
class Cache {
 public:
  explicit Cache(ICacheMemory& memory = DefaultCacheMemory()) : m_memory(memory) {}
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  int Init();  // 0, or 26 after ten failed attempts (one pause of 1000 ms after each)
  // 0 with a 524288-byte buffer whatever the request, or 103 when none is free.
  int GetBuffer(uint64_t requestedSize, uint8_t** buffer, uint32_t* givenSize);
  // 0 and *buffer set to NULL; 26 (nothing changes) for a buffer that is not out.
  int ReturnBuffer(uint8_t** buffer, uint32_t size);

  bool HasBlock() const { return m_buffer != NULL; }
  uint32_t FreeCount() const { return m_count; }

 private:
  bool IsFree(const uint8_t* p) const;

  ICacheMemory& m_memory;
  uint8_t* m_buffer = NULL;
  CacheBlock m_freeList[kCacheBuffers];  // ring: m_head is the front
  uint32_t m_head = 0;
  uint32_t m_count = 0;
};
