#pragma once
#include <stdint.h>

// One 512 KiB buffer of the cache: its size and its first byte. Plain value; the owner's
// lock guards the buffer it names.
struct CacheBlock {
  uint32_t size;
  uint8_t* ptr;
};
