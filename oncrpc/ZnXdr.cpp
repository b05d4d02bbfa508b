/*
 * Reads and writes XDR strings and opaques as a length word, the bytes, and zero padding up to a
 * multiple of four. Both value classes go through the same two static functions and differ in what
 * they keep: text decoded as Latin-1, or the bytes. A failed read clears the valid flag and leaves
 * the cursor and the old value as they were.
 */
#include "oncrpc/ZnXdr.h"

#include <cstring>

bool ZnXdrOpaque::Take(const unsigned char*& cursor, uint32_t& remaining, const unsigned char*& bytes, uint32_t& n) {
  if (remaining < 4) return false;
  const uint32_t length = static_cast<uint32_t>(zn_record_detail::Load<ZnByteOrder::network>(cursor, 4));
  // 64-bit sum: a length near 2^32 must not wrap round and pass.
  const uint64_t wanted = uint64_t{length} + Pad(length);
  // At least 4 bytes remain here, so the subtraction cannot wrap. With 12 remaining, length 5
  // needs 5 + 3 = 8 and just passes.
  if (wanted > remaining - 4) return false;
  bytes = cursor + 4;
  n = length;
  cursor += 4 + wanted;
  remaining -= static_cast<uint32_t>(4 + wanted);
  return true;
}

void ZnXdrOpaque::Put(unsigned char*& cursor, const unsigned char* bytes, uint32_t n) {
  zn_record_detail::Store<ZnByteOrder::network>(cursor, n, 4);
  cursor += 4;
  // memcpy requires valid pointers even for a zero count.
  if (n != 0) std::memcpy(cursor, bytes, n);
  cursor += n;
  const uint32_t pad = Pad(n);
  std::memset(cursor, 0, pad);
  cursor += pad;
}

uint32_t ZnRPCString::Read(const unsigned char*& cursor, uint32_t& remaining) {
  const unsigned char* bytes = nullptr;
  uint32_t n = 0;
  valid_ = ZnXdrOpaque::Take(cursor, remaining, bytes, n) ? 1 : 0;
  if (valid_ != 0) value_ = ZnUniString::CreateFrom(bytes, n, kLatin1, 0);
  return valid_;
}

ZnByteBuffer ZnRPCString::Bytes() const { return value_.AsEncoding(kLatin1, 0); }

void ZnRPCString::Write(unsigned char*& cursor) const {
  const ZnByteBuffer bytes = Bytes();
  ZnXdrOpaque::Put(cursor, bytes.Data(), bytes.Length());
}

uint32_t ZnRPCString::HowBig() const {
  const uint32_t n = Bytes().Length();
  return 4 + n + ZnXdrOpaque::Pad(n);
}

uint32_t ZnRPCByteBuffer::Read(const unsigned char*& cursor, uint32_t& remaining) {
  const unsigned char* bytes = nullptr;
  uint32_t n = 0;
  valid_ = ZnXdrOpaque::Take(cursor, remaining, bytes, n) ? 1 : 0;
  if (valid_ != 0) value_ = ZnByteBuffer(bytes, n);
  return valid_;
}

void ZnRPCByteBuffer::Write(unsigned char*& cursor) const { ZnXdrOpaque::Put(cursor, value_.Data(), value_.Length()); }
