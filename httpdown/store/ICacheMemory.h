#pragma once
#include <windows.h>
#include <stddef.h>

// Where the section buffers come from, and how the cache waits between allocation attempts;
// a test passes its own to fail the allocation without waiting ten seconds. Called only by
// the cache, under its owner's lock; the default instance is shared and stateless.
class ICacheMemory {
 public:
  virtual ~ICacheMemory() = default;
  virtual void* Allocate(size_t bytes) = 0;  // NULL on failure, never throws
  virtual void Release(void* block) = 0;
  virtual void Pause(DWORD ms) = 0;
};

ICacheMemory& DefaultCacheMemory();  // the heap and Sleep
