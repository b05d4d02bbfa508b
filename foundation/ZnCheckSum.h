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
};
