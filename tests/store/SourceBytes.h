#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

// The bytes of an in-memory "server" file: a function of seed and offset, so the crash helper
// and the tests agree without sharing a buffer. Never long runs of zeros, so an unwritten
// block of the pre-sized data file cannot pass for downloaded data.
inline uint8_t SourceByte(uint64_t seed, uint64_t offset) {
  uint64_t z = seed * 0x9E3779B97F4A7C15ull + (offset >> 3) + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<uint8_t>((z >> ((offset & 7) * 8)) | 1);
}

inline void FillSource(uint64_t seed, uint64_t offset, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = SourceByte(seed, offset + i);
}

inline std::string SourceString(uint64_t seed, uint64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  FillSource(seed, 0, reinterpret_cast<uint8_t*>(&s[0]), s.size());
  return s;
}
