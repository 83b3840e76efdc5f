#pragma once
#include <stdint.h>

// A half-open byte range [start, end) of the target file, as the store hands it out.
// Plain value; any thread.
struct Section {
  uint64_t start;
  uint64_t end;
};

// Orders sections by position; overlapping sections compare equal, so a lookup with a
// range finds the entry that overlaps it.
struct SectionLess {
  bool operator()(const Section& a, const Section& b) const { return a.end <= b.start; }
};

// Sizes the store and its index are built on.
const uint32_t kBlockSize = 16384;     // one bit of the index
const uint32_t kSectionSize = 524288;  // one buffer, one section, one digest block
const uint32_t kCacheBuffers = 8;
const uint32_t kCacheBytes = kCacheBuffers * kSectionSize;

// Blocks of 16 KiB that a file of this size needs; above 0xFFFFFFFF the index cannot hold it.
inline uint64_t BlockCountFor(uint64_t fileSize) {
  return (fileSize >> 14) + ((fileSize & (kBlockSize - 1)) != 0 ? 1 : 0);
}
