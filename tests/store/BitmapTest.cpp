#include "httpdown/store/Bitmap.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "httpdown/store/IdxFileResult.h"

namespace {

// A block area as the index holds it: total, filled, then the bits.
struct Area {
  explicit Area(uint32_t total, uint32_t storedFilled = 0) : bytes(8 + (total + 7) / 8 + 1, 0) {
    memcpy(&bytes[0], &total, 4);
    memcpy(&bytes[4], &storedFilled, 4);
  }
  uint8_t* data() { return bytes.data(); }
  uint32_t Filled() const {
    uint32_t v;
    memcpy(&v, &bytes[4], 4);
    return v;
  }
  std::vector<uint8_t> bytes;
};

TEST(Bitmap, EmptyFileIsFullAtOnce) {
  Area a(0);
  Bitmap b;
  b.Init(a.data());
  EXPECT_TRUE(b.IsFull());
  EXPECT_EQ(b.Set(0), kIdxFailed);
}

TEST(Bitmap, MarksMostSignificantBitFirstAndOnlyInRange) {
  Area a(10);
  Bitmap b;
  b.Init(a.data());
  EXPECT_EQ(b.Set(0), kIdxOk);
  EXPECT_EQ(b.Set(9), kIdxOk);  // total - 1
  EXPECT_EQ(a.bytes[8], 0x80);
  EXPECT_EQ(a.bytes[9], 0x40);
  std::vector<uint8_t> before = a.bytes;
  EXPECT_EQ(b.Set(10), kIdxFailed);
  EXPECT_EQ(a.bytes, before);  // nothing changes outside the bitmap
  EXPECT_FALSE(b.Test(10));
  EXPECT_TRUE(b.Test(9));
  EXPECT_FALSE(b.Test(8));
  EXPECT_EQ(b.GetFilledBit(), 2u);
}

TEST(Bitmap, SettingAMarkedBlockAgainDoesNotCountItTwice) {
  Area a(3);
  Bitmap b;
  b.Init(a.data());
  b.Set(1);
  b.Set(1);
  b.Set(0);
  EXPECT_EQ(b.GetFilledBit(), 2u);
  EXPECT_FALSE(b.IsFull());  // a double count would reach 3 and claim block 2
  b.Set(2);
  EXPECT_TRUE(b.IsFull());
}

TEST(Bitmap, InitRecountsTheCounterFromTheBits) {
  struct Case {
    const char* name;
    uint32_t storedFilled;
  } cases[] = {{"counter behind its bits", 1}, {"counter ahead of its bits", 9}};
  for (const Case& c : cases) {
    Area a(9, c.storedFilled);
    a.bytes[8] = 0xA1;  // blocks 0, 2 and 7
    a.bytes[9] = 0xFF;  // block 8, and seven bits past the end that do not count
    Bitmap b;
    b.Init(a.data());
    EXPECT_EQ(b.GetFilledBit(), 4u) << c.name;
    EXPECT_EQ(a.Filled(), 4u) << c.name;  // written back in place, same layout
  }
}

TEST(Bitmap, DetachedBitmapReadsZeroAndIsNeverFull) {
  Bitmap b;
  EXPECT_EQ(b.GetTotalBit(), 0u);
  EXPECT_EQ(b.GetFilledBit(), 0u);
  EXPECT_FALSE(b.IsFull());
  EXPECT_FALSE(b.Test(0));
  EXPECT_EQ(b.Set(0), kIdxFailed);
}

}  // namespace
