/*
 * Checks the MD5 code against known digests, then drives the store in digest mode, where a ".md5"
 * file beside the target lists one MD5 per 512 KiB block. DigestFileOf and SourceString build that
 * file and the matching "server" bytes from one seed, so data filled with the same seed passes and
 * a single changed bit fails. The Md5Mode tests go through IdxFile in the order a download does:
 * Init, GetSection, WriteSection, with ReturnSection after a refused write.
 */
#include "httpdown/store/MD5.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "httpdown/store/IdxFile.h"
#include "httpdown/store/IdxFileResult.h"
#include "httpdown/store/Md5File.h"
#include "tests/store/StoreTestUtil.h"
#include "tests/support/DigestFile.h"
#include "tests/support/TempDir.h"

namespace {

std::string Hex(const uint8_t* d) {
  // 32 digits plus the terminator that sprintf writes after the last pair.
  char out[33];
  for (int i = 0; i < 16; ++i) sprintf(out + 2 * i, "%02x", d[i]);
  return std::string(out, 32);
}

std::string Md5Hex(const std::string& s) {
  uint8_t d[16];
  MD5::Digest(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()), d);
  return Hex(d);
}

TEST(MD5, MatchesTheRfcTestSuite) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Md5Hex(c.in), c.want) << '"' << c.in << '"';
}

TEST(MD5, PiecewiseUpdatesGiveTheWholeDigestAndFinalWipesTheState) {
  const std::string data = SourceString(3, 1000);
  // The sizes sit around the 64-byte MD5 block and the 56-byte padding limit, so the context's
  // buffer is left empty, partly full and just overrun between updates.
  for (uint32_t piece : {1u, 55u, 56u, 63u, 64u, 65u, 999u}) {
    Md5Context c;
    MD5::Init(&c);
    // The last piece is cut to what remains: with 999 the two updates are 999 bytes and 1 byte.
    for (uint32_t at = 0; at < data.size(); at += piece)
      MD5::Update(&c, reinterpret_cast<const uint8_t*>(data.data()) + at,
                  std::min<uint32_t>(piece, static_cast<uint32_t>(data.size()) - at));
    MD5::Final(&c);
    EXPECT_EQ(Hex(c.digest), Md5Hex(data)) << piece;
    Md5Context zero;
    memset(&zero, 0, sizeof(zero));
    // One comparison runs over three members, so it relies on state, count and buffer lying next
    // to each other in that order in Md5Context.
    EXPECT_EQ(memcmp(c.state, zero.state, sizeof(c.state) + sizeof(c.count) + sizeof(c.buffer)), 0);
  }
}

// A digest file for the source of seed and size; the changes make it invalid on purpose.
struct DigestFileShape {
  uint64_t size;
  uint32_t blockKiB = 512;
  int lengthDelta = 0;
  long flipAt = -1;
};

// The changes come after the digests are computed, so a flipped bit no longer agrees with the
// trailing digest. The flip is applied before the length change and flipAt must lie inside the
// full file.
std::string MakeDigestFile(uint64_t seed, const DigestFileShape& shape) {
  std::string b = DigestFileOf(SourceString(seed, shape.size), shape.blockKiB);
  if (shape.flipAt >= 0) b[shape.flipAt] ^= 1;
  if (shape.lengthDelta > 0) b.append(shape.lengthDelta, 'x');
  if (shape.lengthDelta < 0) b.resize(b.size() + shape.lengthDelta);
  return b;
}

class Md5Mode : public ::testing::Test {
 protected:
  std::wstring Data() const { return m_dir.File(L"game.bin"); }
  std::wstring Digests() const { return Data() + L".md5"; }
  int Init(IdxFile& f, uint64_t serverSize) {
    SYSTEMTIME t = ServerTime();
    // TRUE selects digest mode; the resume test passes FALSE here for a plain download.
    return f.Init(Data().c_str(), &t, serverSize, TRUE);
  }
  TempDir m_dir;
};

TEST_F(Md5Mode, DigestFileIsCheckedWhole) {
  struct Case {
    const char* name;
    DigestFileShape shape;
    bool valid;
    // 12 header bytes, 16 per started block and 16 for the trailing digest: 524289 bytes make two
    // blocks, so 12 + 32 + 16 = 60. In that file offset 40 falls in the second block's digest
    // (28-43); with one block, 43 is the last byte of the trailing digest.
    size_t length;
  } cases[] = {
      {"empty target", {0}, true, 28},
      {"one block", {524288}, true, 44},
      {"one byte more", {524289}, true, 60},
      {"256 KiB blocks", {524288, 256}, false, 0},
      {"1024 KiB blocks", {524288, 1024}, false, 0},
      {"0 KiB blocks", {524288, 0}, false, 0},
      {"one byte longer", {524288, 512, 1}, false, 0},
      {"one byte shorter", {524288, 512, -1}, false, 0},
      {"size byte changed", {524288, 512, 0, 0}, false, 0},
      {"digest byte changed", {524289, 512, 0, 40}, false, 0},
      {"trailing digest changed", {524288, 512, 0, 43}, false, 0},
  };
  for (const Case& c : cases) {
    const std::string file = MakeDigestFile(1, c.shape);
    if (c.valid) {
      EXPECT_EQ(file.size(), c.length) << c.name;
    }
    WriteFileBytes(Digests(), file);
    EXPECT_EQ(CheckMd5File(Digests().c_str()), c.valid ? TRUE : FALSE) << c.name;
    IdxFile f;
    EXPECT_EQ(Init(f, c.shape.size), c.valid ? kIdxCreated : kIdxMd5Bad) << c.name;
    if (!c.valid) {
      EXPECT_FALSE(FileExists(Data() + L".idx")) << c.name;  // nothing touched
    }
    // Closed and deleted so that the next case starts without a data file or index to resume from;
    // the digest file is simply overwritten.
    f.Close();
    DeleteFileW(Data().c_str());
    DeleteFileW((Data() + L".idx").c_str());
  }
}

TEST_F(Md5Mode, MissingDigestFileAnswers4) {
  IdxFile f;
  EXPECT_EQ(Init(f, 100), kIdxMd5Missing);
  EXPECT_FALSE(CheckMd5File(Digests().c_str()));
}

TEST_F(Md5Mode, SizeComesFromTheDigestFileAndEverySectionIsChecked) {
  // Two full digest blocks and a third of only 777 bytes.
  const uint64_t size = 2 * 524288 + 777;
  WriteFileBytes(Digests(), MakeDigestFile(9, {size}));
  IdxFile f;
  ASSERT_EQ(Init(f, 12345), kIdxCreated);  // the server's size is not used
  EXPECT_EQ(f.GetFileSize(), size);
  Section s;
  BYTE* buf = NULL;
  ASSERT_EQ(f.GetSection(&s, &buf), kIdxOk);
  FillSource(9, s.start, buf, size_t(s.end - s.start));
  buf[1000] ^= 0x10;  // one byte differs from the server copy
  EXPECT_EQ(f.WriteSection(buf, s), kIdxMd5Bad);
  // A refused write leaves the section with the caller; handing it back is what lets the next
  // GetSection give out the same range.
  f.ReturnSection(buf, s);
  Section again;
  ASSERT_EQ(f.GetSection(&again, &buf), kIdxOk);
  EXPECT_EQ(again.start, s.start);
  EXPECT_EQ(again.end, s.end);
  FillSource(9, again.start, buf, size_t(again.end - again.start));
  EXPECT_EQ(f.WriteSection(buf, again), kIdxOk);
  EXPECT_EQ(FetchAll(f, 9), kIdxAllInFlight);  // the short last section passes its check
  EXPECT_TRUE(f.IsFull());
  f.Close();
  EXPECT_EQ(ReadFileBytes(Data()), SourceString(9, size));
}

TEST_F(Md5Mode, ResumeWithPartOfADigestBlockMarkedCanStillFinish) {
  // A download in plain mode leaves 1.5 MiB marked; patch the bits so that blocks 0-39 are
  // set (part of the second digest block), as a crash between two bits can leave them.
  const uint64_t size = 3 * 524288;
  WriteFileBytes(Digests(), MakeDigestFile(5, {size}));
  {
    IdxFile f;
    SYSTEMTIME t = ServerTime();
    ASSERT_EQ(f.Init(Data().c_str(), &t, size, FALSE), kIdxCreated);
    FetchAll(f, 5);
  }
  std::string idx = ReadFileBytes(Data() + L".idx");
  // The bits start after the header and two 4-byte counters.
  const size_t bits = ParseIdx(idx).headerSize + 8;
  // 1.5 MiB is 96 blocks of 16 KiB, hence 12 bytes of bits. Only the bits change, so the 40 blocks
  // expected after the resume have to come from counting them.
  for (size_t i = 0; i < 12; ++i) idx[bits + i] = i < 5 ? char(0xFF) : 0;  // blocks 0-39
  WriteFileBytes(Data() + L".idx", idx);

  IdxFile f;
  ASSERT_EQ(Init(f, size), kIdxResumed);
  EXPECT_EQ(f.GetDownloadedSize(), 40u * 16384);
  Section s;
  BYTE* buf = NULL;
  ASSERT_EQ(f.GetSection(&s, &buf), kIdxOk);
  EXPECT_EQ(s.start, 524288u);  // the whole second digest block, not [640K, 1M)
  EXPECT_EQ(s.end, 2 * 524288u);
  // Without this the section would stay in flight and FetchAll could not complete the file.
  f.ReturnSection(buf, s);
  FetchAll(f, 5);
  EXPECT_TRUE(f.IsFull());
}

}  // namespace
