#pragma once
// The NDR strings and byte blocks shared by the MS-RPC services: the four
// conformant varying UTF-16 strings, the string header of a deferred body,
// the header followed by a referent word, and the small byte block of
// challenges, credentials and keys.

#include <cstdint>

#include "foundation/ZnPacket.h"
#include "msrpc/ZnNDRField.h"

// The layout the four string records share: max count, offset (0 on the
// wire, required 0 on Read), actual count, then the characters; the counts
// are written as set and bound what Read takes.
template <class Derived, bool Terminated, bool Padded>
class ZnNDRString : public ZnSMBCRecord<Derived> {
  ZNSMBC_SCALAR(uint32_t, max_count)
  ZNSMBC_SCALAR(uint32_t, actual_count)
  ZNSMBC_MEMBER(ZnUniString, string)

 public:
  ZnNDRString() = default;
  // The text's encoding: UTF-16LE, always.
  unsigned int Encoding() const { return kUTF16LE; }

  using Layout = ZnSMBCFields<ZnF<&ZnNDRString::max_count_>, ZnReserved<4, true>, ZnF<&ZnNDRString::actual_count_>,
                              ZnNDRChars<&ZnNDRString::string_, &ZnNDRString::actual_count_, Terminated, Padded>>;
};

#define ZN_NDR_STRING(Name, Terminated, Padded)                                          \
  class Name : public ZnNDRString<Name, Terminated, Padded> {                            \
   public:                                                                               \
    Name() = default;                                                                    \
    Name(const unsigned char*& cursor, uint32_t& remaining) { Read(cursor, remaining); } \
    explicit Name(const ZnPacket& block) { ReadBlock(block); }                           \
  };

// Zero-terminated; two alignment bytes after an odd actual count.
ZN_NDR_STRING(NTUnistr2, true, true)
ZN_NDR_STRING(NTUnistr2nopad, true, false)
// Unterminated: the characters only.
ZN_NDR_STRING(Unistr2, false, true)
ZN_NDR_STRING(Unistr2nopad, false, false)

#undef ZN_NDR_STRING

// The header of a string whose body follows later in the stub.
class Unihdr : public ZnSMBCRecord<Unihdr> {
  ZNSMBC_SCALAR(uint16_t, length)
  ZNSMBC_SCALAR(uint16_t, size)
  ZNSMBC_SCALAR(uint32_t, referent)

 public:
  ZNSMBC_READERS(Unihdr)
  using Layout = ZnSMBCFields<ZnF<&Unihdr::length_>, ZnF<&Unihdr::size_>, ZnF<&Unihdr::referent_>>;
};

// A string header followed by a word that is always 2.
class Unihdr2 : public ZnSMBCRecord<Unihdr2> {
  ZNSMBC_MEMBER(Unihdr, unihdr)

 public:
  ZNSMBC_READERS(Unihdr2)
  using Layout = ZnSMBCFields<ZnF<&Unihdr2::unihdr_>, ZnSelfChecked<ZnConstWord<2, 4>>>;
};

// A byte block of the records: challenges, credentials, session keys.
class ZnMSRPCByteBuffer : public ZnPacket {
 public:
  using ZnPacket::Read;
  // The little-endian u32 at the byte offset; 0 beyond the block.
  uint32_t AsUint32(uint32_t offset) const;
  // Eight bytes: a, then b, each a little-endian u32.
  void CreateFrom(uint32_t a, uint32_t b);
};
