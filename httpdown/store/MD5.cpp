/*
 * Computes MD5 incrementally: Init loads the starting state, Update runs each full 64-byte block
 * through Transform, and Final pads the rest and writes the digest. Between calls the context
 * carries the chaining state, the bit count and the input tail that does not yet fill a block.
 * Final wipes everything but the digest, so a context needs Init before it hashes again.
 */
#include "httpdown/store/MD5.h"

#include <string.h>

namespace {

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
  return (x & y) | (~x & z);
}
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
  return (x & z) | (y & ~z);
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
  return x ^ y ^ z;
}
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
  return y ^ (x | ~z);
}
// n must be 1 to 31, since a shift by 32 is undefined; kShift stays within 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// Shift amounts per round and step, and the sine table T[i] = floor(2^32 * |sin(i + 1)|).
const int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

const uint8_t kPadding[64] = {0x80};

}  // namespace

void MD5::Init(Md5Context* c) {
  c->count[0] = c->count[1] = 0;
  c->state[0] = 0x67452301;
  c->state[1] = 0xefcdab89;
  c->state[2] = 0x98badcfe;
  c->state[3] = 0x10325476;
  memset(c->buffer, 0, sizeof(c->buffer));
  memset(c->digest, 0, sizeof(c->digest));
}

void MD5::Update(Md5Context* c, const uint8_t* data, uint32_t length) {
  // The buffer's fill level is derived from the bit count: after 70 bytes count[0] is 560, and 560
  // >> 3 = 70 leaves index 6.
  uint32_t index = (c->count[0] >> 3) & 0x3F;
  const uint32_t bits = length << 3;
  c->count[0] += bits;
  // A sum that wrapped is smaller than what was added, which is the carry into the high word.
  if (c->count[0] < bits) ++c->count[1];
  c->count[1] += length >> 29;

  const uint32_t partLen = 64 - index;
  uint32_t i = 0;
  if (length >= partLen) {
    memcpy(&c->buffer[index], data, partLen);
    Transform(c->state, c->buffer);
    for (i = partLen; i + 63 < length; i += 64) Transform(c->state, &data[i]);
    index = 0;
  }
  memcpy(&c->buffer[index], &data[i], length - i);
}

void MD5::Final(Md5Context* c) {
  uint8_t bits[8];
  // Taken before padding, because the Update calls below count the padding too.
  Encode(bits, c->count, 8);
  const uint32_t index = (c->count[0] >> 3) & 0x3F;
  // Pads with 1 to 64 bytes so that the 8 length bytes end exactly on a block: index 3 takes 53 (3
  // + 53 + 8 = 64), index 60 takes 60 (128 in all).
  const uint32_t padLen = index < 56 ? 56 - index : 120 - index;
  Update(c, kPadding, padLen);
  Update(c, bits, 8);
  Encode(c->digest, c->state, 16);
  memset(c->state, 0, sizeof(c->state));
  memset(c->count, 0, sizeof(c->count));
  memset(c->buffer, 0, sizeof(c->buffer));
}

void MD5::Digest(const uint8_t* data, uint32_t length, uint8_t out[16]) {
  Md5Context c;
  Init(&c);
  Update(&c, data, length);
  Final(&c);
  memcpy(out, c.digest, 16);
}

void MD5::Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  Decode(x, block, 64);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i >> 4;
    uint32_t f;
    int k;
    switch (round) {
      case 0:
        f = F(b, c, d);
        k = i;
        break;
      case 1:
        f = G(b, c, d);
        k = (5 * i + 1) & 15;
        break;
      case 2:
        f = H(b, c, d);
        k = (3 * i + 5) & 15;
        break;
      default:
        f = I(b, c, d);
        k = (7 * i) & 15;
        break;
    }
    // Shifts the four words by one role per step. The order matters: d is saved first, and b moves
    // to c before b changes, while a still holds its old value.
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + x[k] + kT[i], kShift[round][i & 3]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  memset(x, 0, sizeof(x));
}

void MD5::Decode(uint32_t* out, const uint8_t* in, uint32_t length) {
  // Assembles words byte by byte, low byte first, so host byte order and the alignment of the
  // input do not matter. length counts bytes and must be a multiple of 4.
  for (uint32_t i = 0, j = 0; j < length; ++i, j += 4)
    out[i] = static_cast<uint32_t>(in[j]) | (static_cast<uint32_t>(in[j + 1]) << 8) |
             (static_cast<uint32_t>(in[j + 2]) << 16) | (static_cast<uint32_t>(in[j + 3]) << 24);
}

void MD5::Encode(uint8_t* out, const uint32_t* in, uint32_t length) {
  for (uint32_t i = 0, j = 0; j < length; ++i, j += 4) {
    out[j] = static_cast<uint8_t>(in[i]);
    out[j + 1] = static_cast<uint8_t>(in[i] >> 8);
    out[j + 2] = static_cast<uint8_t>(in[i] >> 16);
    out[j + 3] = static_cast<uint8_t>(in[i] >> 24);
  }
}
