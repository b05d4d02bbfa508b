#pragma once
// The SMB header the client writes in front of every request, the decoder
// that takes a received message apart, and the small records for an empty
// words block, an empty byte area, one parameter word and an AndX block that
// chains nothing.

#include <cstdint>

#include "foundation/ZnPacket.h"
#include "wire/ZnSMBCRecord.h"

// The 32-byte header. Bytes 5-8 always carry the error class, a reserved
// byte and the error code: the client never asks for 32-bit status codes.
class ZnSMBCHeader : public ZnSMBCRecord<ZnSMBCHeader> {
  ZNSMBC_SCALAR(uint8_t, command)
  ZNSMBC_SCALAR(uint32_t, nterror)
  ZNSMBC_SCALAR(uint8_t, errclass)
  ZNSMBC_SCALAR(uint16_t, errcode)
  ZNSMBC_SCALAR(uint8_t, flag_caseinsensitive)
  ZNSMBC_SCALAR(uint8_t, flag_canonicalised)
  ZNSMBC_SCALAR(uint8_t, flag_oplock)
  ZNSMBC_SCALAR(uint8_t, flag_oplock_notify)
  ZNSMBC_SCALAR(uint8_t, flag_response)
  ZNSMBC_SCALAR(uint8_t, flag_longfilenames)
  ZNSMBC_SCALAR(uint8_t, flag_exattributes)
  ZNSMBC_SCALAR(uint8_t, flag_dfs)
  ZNSMBC_SCALAR(uint8_t, flag_nterror)
  ZNSMBC_SCALAR(uint8_t, flag_unicode)
  ZNSMBC_SCALAR(uint16_t, tid)
  ZNSMBC_SCALAR(uint16_t, pid)
  ZNSMBC_SCALAR(uint16_t, uid)
  ZNSMBC_SCALAR(uint16_t, mid)

 public:
  static constexpr uint32_t kSize = 32;
  ZNSMBC_READERS(ZnSMBCHeader)
  using H = ZnSMBCHeader;
  using Layout = ZnSMBCFields<
      ZnConst<0xFF>, ZnConst<0x53>, ZnConst<0x4D>, ZnConst<0x42>, ZnF<&H::command_>, ZnUnwired<&H::nterror_>,
      ZnF<&H::errclass_>, ZnReserved<1>, ZnF<&H::errcode_>, ZnRunBreak,
      ZnBitWord<1, ZnBitPad<3>, ZnBit<&H::flag_caseinsensitive_, 1>, ZnBit<&H::flag_canonicalised_, 1>,
                ZnBit<&H::flag_oplock_, 1>, ZnBit<&H::flag_oplock_notify_, 1>, ZnBit<&H::flag_response_, 1>>,
      ZnBitWord<2, ZnBit<&H::flag_longfilenames_, 1>, ZnBit<&H::flag_exattributes_, 1>, ZnBitPad<8>, ZnBitPad<2>,
                ZnBit<&H::flag_dfs_, 1>, ZnBitPad<1>, ZnBit<&H::flag_nterror_, 1>, ZnBit<&H::flag_unicode_, 1>>,
      ZnReserved<12>, ZnF<&H::tid_>, ZnF<&H::pid_>, ZnF<&H::uid_>, ZnF<&H::mid_>>;
};

// No parameter words.
class ZnSMBCNoWords : public ZnSMBCRecord<ZnSMBCNoWords, ZnSMBCWords> {
 public:
  ZNSMBC_READERS(ZnSMBCNoWords)
  using Layout = ZnSMBCFields<>;
};

// No byte area.
class ZnSMBCNoData : public ZnSMBCRecord<ZnSMBCNoData> {
 public:
  ZNSMBC_READERS(ZnSMBCNoData)
  using Layout = ZnSMBCFields<>;
};

// A single parameter word.
class ZnSMBCWord : public ZnSMBCRecord<ZnSMBCWord, ZnSMBCWords> {
  ZNSMBC_SCALAR(uint16_t, word)

 public:
  ZNSMBC_READERS(ZnSMBCWord)
  using Layout = ZnSMBCFields<ZnF<&ZnSMBCWord::word_>>;
};

// The AndX block of a command that chains nothing: 0xFF, 0, offset 0. A
// reply that names a further command, or a non-zero reserved byte, fails it.
class ZnSMBCNoChainedCommand : public ZnSMBCRecord<ZnSMBCNoChainedCommand> {
 public:
  ZNSMBC_READERS(ZnSMBCNoChainedCommand)
  using Layout = ZnSMBCFields<ZnConst<0xFF>, ZnConst<0x00>, ZnReserved<2>>;
};

// A received message split into header, parameter words and byte area. Bytes
// after the byte area (a chained block, trailing bytes) are left unread.
class ZnSMBCDecode : public ZnPacket {
 public:
  ZnSMBCDecode() = default;
  ZnSMBCDecode(const unsigned char*& cursor, uint32_t& remaining) { Read(cursor, remaining); }
  explicit ZnSMBCDecode(const ZnPacket& block);

  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);

  const ZnSMBCHeader& header() const { return header_; }
  ZnSMBCHeader& header() { return header_; }
  void header(const ZnSMBCHeader& h) {
    header_ = h;
    dirty_ = 1;
  }
  uint8_t wordcount() const { return wordcount_; }
  const ZnSMBCWords& words() const { return words_; }
  void words(const ZnSMBCWords& w) {
    words_ = w;
    dirty_ = 1;
  }
  uint16_t bytecount() const { return bytecount_; }
  const ZnSMBCPacket& data() const { return data_; }
  void data(const ZnSMBCPacket& d) {
    data_ = d;
    dirty_ = 1;
  }

  // The counts are recomputed from the blocks, so the image is a well-formed
  // message whatever was set.
  void Pack();
  unsigned char* Where();
  uint32_t HowBig();

  bool IsValid() const { return valid_ != 0; }
  bool IsValid(bool v) {
    valid_ = v ? 1 : 0;
    return v;
  }
  bool operator==(const ZnSMBCDecode& other) const;

 private:
  ZnSMBCHeader header_;
  uint8_t wordcount_ = 0;
  ZnSMBCWords words_;
  uint16_t bytecount_ = 0;
  ZnSMBCPacket data_;
  uint32_t valid_ = 1;
  uint32_t dirty_ = 1;
};
