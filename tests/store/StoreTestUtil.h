#pragma once
#include <windows.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "httpdown/store/IdxFile.h"
#include "httpdown/store/IdxFileResult.h"
#include "tests/store/SourceBytes.h"

// The tests' own reading of the ".idx" layout, independent of the store's code.
struct ParsedIdx {
  bool headerIntact = false;  // signature, name and the size fields all present and sane
  std::wstring name;
  uint64_t fileSize = 0, downloaded = 0;
  size_t headerSize = 0;
  uint32_t total = 0, filled = 0;
  std::vector<bool> bits;  // what the block area holds; bytes past the file's end read as 0
};

inline ParsedIdx ParseIdx(const std::string& b) {
  ParsedIdx p;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
    return v;
  };
  auto u64 = [&](size_t at) {
    uint64_t v = 0;
    if (at + 8 <= b.size()) memcpy(&v, b.data() + at, 8);
    return v;
  };
  if (b.size() < 37 || u32(0) != 29 || memcmp(b.data() + 4, "VESK copywrite v=1.0 fileidx", 29))
    return p;
  const uint32_t n = u32(33);
  const size_t h = 37 + 2 * size_t(n) + 48;
  if (n > 260 || b.size() < h) return p;
  p.name.assign(reinterpret_cast<const wchar_t*>(b.data() + 37), n);
  p.fileSize = u64(37 + 2 * n + 32);
  p.downloaded = u64(37 + 2 * n + 40);
  p.headerSize = h;
  p.headerIntact = true;
  const uint64_t blocks = (p.fileSize + 16383) / 16384;
  p.total = u32(h);
  p.filled = u32(h + 4);
  p.bits.resize(static_cast<size_t>(blocks));
  for (size_t i = 0; i < p.bits.size(); ++i) {
    const size_t at = h + 8 + i / 8;
    p.bits[i] = at < b.size() && (static_cast<uint8_t>(b[at]) & (0x80 >> (i % 8))) != 0;
  }
  return p;
}

inline size_t CountBits(const std::vector<bool>& bits) {
  size_t n = 0;
  for (bool b : bits) n += b ? 1 : 0;
  return n;
}

// The bytes that the marked blocks cover (the last block may be short).
inline uint64_t MarkedBytes(const ParsedIdx& p) {
  return std::min<uint64_t>(uint64_t(CountBits(p.bits)) * 16384, p.fileSize);
}

// First marked block whose bytes differ from the source, or -1.
inline long FirstBadMarkedBlock(const ParsedIdx& p, const std::string& data, uint64_t seed) {
  for (size_t i = 0; i < p.bits.size(); ++i) {
    if (!p.bits[i]) continue;
    const uint64_t start = uint64_t(i) * 16384;
    const uint64_t end = std::min<uint64_t>(start + 16384, p.fileSize);
    if (data.size() < end) return static_cast<long>(i);
    for (uint64_t o = start; o < end; ++o)
      if (static_cast<uint8_t>(data[static_cast<size_t>(o)]) != SourceByte(seed, o))
        return static_cast<long>(i);
  }
  return -1;
}

// One download pass as a download thread does it, on the calling thread: take, fill, write
// until nothing is left, then finish. Returns the last GetSection result.
inline int FetchAll(IdxFile& store, uint64_t seed) {
  for (;;) {
    Section s;
    BYTE* buf = NULL;
    int r = store.GetSection(&s, &buf);
    if (r != kIdxOk) {
      store.Finish();
      return r;
    }
    FillSource(seed, s.start, buf, static_cast<size_t>(s.end - s.start));
    if (store.WriteSection(buf, s) != kIdxOk) store.ReturnSection(buf, s);
  }
}

inline SYSTEMTIME ServerTime(WORD year = 2024) {
  SYSTEMTIME t = {};
  t.wYear = year;
  t.wMonth = 5;
  t.wDayOfWeek = 2;
  t.wDay = 14;
  t.wHour = 10;
  t.wMinute = 30;
  return t;
}
