#pragma once
#include <stdint.h>

// RFC 1321 MD5 over bytes in memory. Static calls on a caller-owned context: one context
// per digest, never shared between threads.

// One digest being computed: RFC 1321 state, bit count and input buffer, then the result.
struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];  // bits hashed, low word first
  uint8_t buffer[64];
  uint8_t digest[16];  // filled by Final
};

class MD5 {
 public:
  static void Init(Md5Context* context);
  static void Update(Md5Context* context, const uint8_t* data, uint32_t length);
  // Leaves the digest in context->digest and wipes the state, count and buffer.
  static void Final(Md5Context* context);
  // The digest of one buffer, for callers that have it whole.
  static void Digest(const uint8_t* data, uint32_t length, uint8_t out[16]);

  static void Transform(uint32_t state[4], const uint8_t block[64]);
  static void Decode(uint32_t* out, const uint8_t* in, uint32_t length);
  static void Encode(uint8_t* out, const uint32_t* in, uint32_t length);
};
