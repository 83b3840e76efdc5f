#pragma once
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "httpdown/store/MD5.h"

// The ".md5" digest file of content: u64 size, u32 block size in KiB, one MD5 per 512 KiB
// block, then the MD5 of everything before it. blockKiB is only what the header says.
inline std::string DigestFileOf(const std::string& content, uint32_t blockKiB = 512) {
  const uint64_t size = content.size();
  std::string b(12, '\0');
  memcpy(&b[0], &size, 8);
  memcpy(&b[8], &blockKiB, 4);
  for (uint64_t at = 0; at < size; at += 524288) {
    uint8_t d[16];
    MD5::Digest(reinterpret_cast<const uint8_t*>(content.data()) + at,
                static_cast<uint32_t>(std::min<uint64_t>(524288, size - at)), d);
    b.append(reinterpret_cast<char*>(d), 16);
  }
  uint8_t all[16];
  MD5::Digest(reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()), all);
  b.append(reinterpret_cast<char*>(all), 16);
  return b;
}
