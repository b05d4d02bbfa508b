#pragma once
// The CRC of the POSIX cksum utility, without its final complement, over byte
// buffers and strings; used for compact names and hash keys.

#include <cstdint>

class ZnByteBuffer;
class ZnUniString;

class ZnCheckSum {
 public:
  ZnCheckSum() = delete;

  // 0 for an empty buffer.
  static uint32_t Sum(const ZnByteBuffer& bytes);
  // "." gives 1, ".." gives 2; any other string gives a value of 3 or more.
  static uint32_t Sum(const ZnUniString& text);
  // As Sum, over the lower-case form of every character.
  static uint32_t SumCaseless(const ZnUniString& text);
  // A 64-bit finaliser: every input bit affects every output bit, so that
  // neighbouring numbers (devices, inodes) give far-apart results.
  static uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
};
