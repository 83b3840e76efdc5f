/*
 * Keeps one bit per block inside memory the caller has mapped, so changing a bit or counter
 * changes the index itself. Init attaches to the area and rebuilds the filled count from the bits;
 * Set then keeps the two in step. While nothing is attached the total reads as 0, so Set and Test
 * refuse every index before touching m_bits.
 */
#include "httpdown/store/Bitmap.h"

#include <string.h>

#include "httpdown/store/IdxFileResult.h"
#include "httpdown/store/StoreLog.h"

namespace {

// Index 10 is bit 2 of byte 1, so its mask is 0x20.
uint8_t Mask(uint32_t index) {
  return static_cast<uint8_t>(0x80u >> (index & 7));
}

unsigned PopCount(uint8_t b) {
  return static_cast<unsigned>(__builtin_popcount(b));
}

// The counters sit right behind a header of any length, so they may be unaligned.
uint32_t Load32(const uint32_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void Store32(uint32_t* p, uint32_t v) {
  memcpy(p, &v, 4);
}

}  // namespace

// The area must hold 8 bytes plus one bit per block, rounded up to whole bytes.
int Bitmap::Init(uint8_t* area) {
  m_totalBit = reinterpret_cast<uint32_t*>(area);
  m_filledBit = reinterpret_cast<uint32_t*>(area + 4);
  m_bits = area + 8;

  const uint32_t total = Load32(m_totalBit);
  uint32_t filled = 0;
  // With 10 blocks, byte 0 is counted whole and only bits 8 and 9 are tested one by one.
  const uint32_t wholeBytes = total >> 3;
  for (uint32_t i = 0; i < wholeBytes; ++i) filled += PopCount(m_bits[i]);
  // Bits past the last block do not count, whatever the last byte holds.
  for (uint32_t i = wholeBytes << 3; i < total; ++i)
    if (m_bits[i >> 3] & Mask(i)) ++filled;
  Store32(m_filledBit, filled);

  STORE_LOGW(LOG_INFO, L" %u lines. Bitmap init. totalbit: %u, filled: %u", total, filled);
  return kIdxOk;
}

int Bitmap::Set(uint32_t index) {
  uint32_t total = GetTotalBit();
  if (index >= total) {
    LogA(LOG_ERROR, "Bitmap::Set(idx=%lu), idx error, must less than total(%lu).",
         static_cast<unsigned long>(index), static_cast<unsigned long>(GetTotalBit()));
    return kIdxFailed;
  }
  uint8_t& byte = m_bits[index >> 3];
  if (byte & Mask(index)) return kIdxOk;  // already on disk: counted when it was set
  // Bit before counter: a stop in between leaves the count one low, which the recount in Init
  // repairs.
  byte |= Mask(index);
  if (m_steps != NULL) m_steps->Passed(StoreStep::kBitSet);
  Store32(m_filledBit, Load32(m_filledBit) + 1);
  return kIdxOk;
}

BOOL Bitmap::Test(uint32_t index) {
  uint32_t total = GetTotalBit();
  if (index >= total) {
    LogA(LOG_ERROR, "Bitmap::Test(idx=%lu), idx error, must less than total(%lu).",
         static_cast<unsigned long>(index), static_cast<unsigned long>(GetTotalBit()));
    return FALSE;
  }
  return (m_bits[index >> 3] & Mask(index)) != 0 ? TRUE : FALSE;
}

// A bitmap of 0 blocks counts as full; a detached one does not.
BOOL Bitmap::IsFull() {
  if (m_filledBit == NULL || m_totalBit == NULL) {
    LogA(LOG_ERROR, "Bitmap::IsFull error, m_filledBit = 0x%08x, m_totalBit = 0x%08x",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_filledBit)),
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_totalBit)));
    return FALSE;
  }
  return Load32(m_filledBit) == Load32(m_totalBit) ? TRUE : FALSE;
}

uint32_t Bitmap::GetTotalBit() {
  if (m_totalBit == NULL) {
    LogA(LOG_ERROR, "Bitmap::GetTotalBit, m_totalBit == NULL");
    return 0;
  }
  return Load32(m_totalBit);
}

uint32_t Bitmap::GetFilledBit() {
  if (m_filledBit == NULL) {
    LogA(LOG_ERROR, "Bitmap::GetFilledBit, m_filledBit == NULL");
    return 0;
  }
  return Load32(m_filledBit);
}
