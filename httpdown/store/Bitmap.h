#pragma once
#include <windows.h>
#include <stdint.h>

#include "httpdown/store/IFileOps.h"

// Reads and marks the block area of the mapped index in place: total count, filled count,
// then one bit per 16 KiB block, most significant bit first. The filled count is derived
// from the bits (recounted at Init, raised only when a bit goes from clear to set).
// No lock: the owner serialises every call (the index object's lock).
class Bitmap {
 public:
  // steps, when given, is told between a bit and its counter (crash tests).
  explicit Bitmap(IFileOps* steps = NULL) : m_steps(steps) {}

  // area: the block area, total count already written by the caller. Recounts the filled
  // count from the bits, since a process may have ended between a bit and its counter.
  int Init(uint8_t* area);
  // Forgets the block area; reads then answer as for a bitmap never attached.
  void Detach() {
    m_totalBit = m_filledBit = NULL;
    m_bits = NULL;
  }
  int Set(uint32_t index);  // 0, or 26 when index is outside the bitmap
  BOOL Test(uint32_t index);
  BOOL IsFull();
  uint32_t GetTotalBit();
  uint32_t GetFilledBit();

 private:
  uint32_t* m_totalBit = NULL;   // first word of the block area
  uint32_t* m_filledBit = NULL;  // second word
  uint8_t* m_bits = NULL;
  IFileOps* m_steps;
};
