/*
 * Lays out transaction messages as pairs of records: the words hold counts and offsets, and the
 * data record holds the parameter and data blocks they describe. When a request is built, packing
 * the data record fixes where its blocks fall and leaves the offsets in them, so the offset words
 * can be settled only afterwards. A reply goes the other way: its words are read first, and their
 * counts and offsets, taken within the data block, then cut that block into pieces. Totals and
 * displacements let one transaction spread over several messages.
 */
#pragma once
// The records of the client's transactions: TRANSACTION and TRANSACTION2
// (same records, the trans2 subcommand in the setup), IOCTL, their secondary
// requests, and the responses whose parameter and data pieces the engine
// gathers.

#include <cstdint>

#include "wire/ZnSMBCLevelFields.h"

// A transaction block placed at the first odd offset within the data block
// at or after the end of what precedes it (an even offset from the header);
// Pack leaves that offset in the block.
template <auto M>
struct ZnOddBlock : ZnMemberField<M> {
  // Offset 0 needs one pad byte and 13 none. Odd here means even from the header, as the data
  // block itself starts at an odd distance: 32 header bytes, a count byte, whole words and a
  // two-byte count. With 14 words it starts at 63, so offset 1 lies at 64.
  static uint32_t Pad(uint32_t offset) { return (offset & 1) != 0 ? 0 : 1; }
  template <class R>
  static uint32_t Size(R& r, uint32_t offset) {
    // The pad is counted even when the block is empty, just as Write steps over it, so size and
    // written bytes agree.
    return Pad(offset) + (r.*M).HowBig();
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t offset) {
    // At offset 14 the cursor moves one byte on, and the block records offset 15, marks it as
    // known and then writes itself there.
    cursor += Pad(offset);
    (r.*M).offset = offset + Pad(offset);
    (r.*M).offsetKnown = 1;
    (r.*M).Write(cursor);
  }
};

// A block whose byte count a member function of the record computes from
// the bytes of the record read so far; a negative count fails the record.
template <auto M, auto Count>
struct ZnTakeBlock : ZnRestBlockField<M> {
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t consumed) {
    // The count is signed and 64 bits wide, so every 32-bit length fits and -1 stays free to mean
    // failure.
    const int64_t n = (r.*Count)(consumed);
    if (n < 0) return false;
    // The cast loses nothing for the count functions in this file, whose results stay within 32
    // bits. A zero result from the block's Read fails the record.
    return (r.*M).Read(cursor, remaining, static_cast<uint32_t>(n)) != 0;
  }
};

// The fixed part is 28 bytes, 14 words, and the setup words follow. The setup count is not stored
// but worked out from the setup block: a two-byte trans2 subcommand gives 1 and a word count of
// 15.
class ZnSMBCTrans_ReqWords : public ZnSMBCRecord<ZnSMBCTrans_ReqWords, ZnSMBCWords> {
  using Self = ZnSMBCTrans_ReqWords;
  // The totals cover the whole transaction, while params and datas count the bytes in this
  // message. They are smaller than the totals when secondary requests carry the rest.
  ZNSMBC_SCALAR(uint16_t, totalparams)
  ZNSMBC_SCALAR(uint16_t, totaldata)
  ZNSMBC_SCALAR(uint16_t, maxparams)
  ZNSMBC_SCALAR(uint16_t, maxdatas)
  ZNSMBC_SCALAR(uint8_t, maxsetups)
  ZNSMBC_SCALAR(uint8_t, disconnect)
  ZNSMBC_SCALAR(uint8_t, no_response)
  ZNSMBC_SCALAR(uint32_t, timeout)
  ZNSMBC_SCALAR(uint16_t, params)
  ZNSMBC_SCALAR(uint16_t, paramoffset)
  ZNSMBC_SCALAR(uint16_t, datas)
  ZNSMBC_SCALAR(uint16_t, dataoffset)
  ZNSMBC_MEMBER(ZnSMBCPacket, setup)

  uint32_t SetupCount() const { return setup_.HowBig() >> 1; }

 public:
  using Layout =
      ZnSMBCFields<ZnF<&Self::totalparams_>, ZnF<&Self::totaldata_>, ZnF<&Self::maxparams_>, ZnF<&Self::maxdatas_>,
                   ZnF<&Self::maxsetups_>, ZnReserved<1>,
                   ZnBitWord<2, ZnBit<&Self::disconnect_, 1>, ZnBit<&Self::no_response_, 1>, ZnBitPad<6>, ZnBitPad<8>>,
                   ZnF<&Self::timeout_>, ZnReserved<2>, ZnF<&Self::params_>, ZnF<&Self::paramoffset_>,
                   ZnF<&Self::datas_>, ZnF<&Self::dataoffset_>, ZnComputed<&Self::SetupCount, 1>, ZnReserved<1>,
                   ZnF<&Self::setup_>>;
};

// The transaction name (a pipe name), then the parameter and data blocks at
// odd offsets within the data block.
class ZnSMBCTrans_ReqData : public ZnSMBCRecord<ZnSMBCTrans_ReqData> {
  using Self = ZnSMBCTrans_ReqData;
  using Name = ZnSMBCUniString<true, true>;
  // The parameter block's offset depends on the packed length of the name, and the data block's on
  // both before it, so a change to either moves what follows.
  ZNSMBC_MEMBER(Name, name)
  ZNSMBC_MEMBER(ZnSMBCTransPacket, params)
  ZNSMBC_MEMBER(ZnSMBCTransPacket, data)
  uint32_t codeset_ = 0;

 public:
  ZnSMBCTrans_ReqData() : name_(kUTF16LE) {}
  // A delegating constructor cannot initialize members as well, so the codeset is assigned in the
  // body. The name stays set up as UTF-16LE.
  explicit ZnSMBCTrans_ReqData(uint32_t codeset) : ZnSMBCTrans_ReqData() { codeset_ = codeset; }
  uint32_t Codeset() const { return codeset_; }
  using Layout = ZnSMBCFields<ZnF<&Self::name_>, ZnOddBlock<&Self::params_>, ZnOddBlock<&Self::data_>>;
};

// Carries a further piece of a transaction already begun. The displacements say where it belongs:
// if 600 of 1000 data bytes went out first, this one has totaldata 1000, datas 400 and datadisp
// 600.
class ZnSMBCTranss_ReqWords : public ZnSMBCRecord<ZnSMBCTranss_ReqWords, ZnSMBCWords> {
  using Self = ZnSMBCTranss_ReqWords;
  ZNSMBC_SCALAR(uint16_t, totalparams)
  ZNSMBC_SCALAR(uint16_t, totaldata)
  ZNSMBC_SCALAR(uint16_t, params)
  ZNSMBC_SCALAR(uint16_t, paramoffset)
  ZNSMBC_SCALAR(uint16_t, paramdisp)
  ZNSMBC_SCALAR(uint16_t, datas)
  ZNSMBC_SCALAR(uint16_t, dataoffset)
  ZNSMBC_SCALAR(uint16_t, datadisp)
  ZNSMBC_SCALAR(uint16_t, fid)
  bool withFid_ = false;

 public:
  // Without the flag the fid is left out and the record has 8 words; with it, 9.
  ZnSMBCTranss_ReqWords() = default;
  // With the flag the TRANSACTION2_SECONDARY form, which carries the fid.
  explicit ZnSMBCTranss_ReqWords(bool withFid) : withFid_(withFid) {}
  using Layout = ZnSMBCFields<ZnF<&Self::totalparams_>, ZnF<&Self::totaldata_>, ZnF<&Self::params_>,
                              ZnF<&Self::paramoffset_>, ZnF<&Self::paramdisp_>, ZnF<&Self::datas_>,
                              ZnF<&Self::dataoffset_>, ZnF<&Self::datadisp_>, ZnIf<&Self::withFid_, ZnF<&Self::fid_>>>;
};

// One zero pad byte, the parameter block at 1, the data block at the next
// odd offset: the data records of the secondary and IOCTL requests.
template <class Derived>
class ZnSMBCTransBlocks : public ZnSMBCRecord<Derived> {
  // The members are private to this base, and friendship lets the derived record reach them.
  friend Derived;
  using Self = ZnSMBCTransBlocks;
  // With 5 parameter bytes the block fills offsets 1 to 5, offset 6 is padding and the data starts
  // at 7. With no parameter bytes both blocks get offset 1.
  ZNSMBC_MEMBER(ZnSMBCTransPacket, params)
  ZNSMBC_MEMBER(ZnSMBCTransPacket, data)

 public:
  using Layout = ZnSMBCFields<ZnOddBlock<&Self::params_>, ZnOddBlock<&Self::data_>>;
};

// Adds nothing of its own; the layout comes from the base, and a separate type is needed because
// the base takes the derived class as its parameter.
class ZnSMBCTranss_ReqData : public ZnSMBCTransBlocks<ZnSMBCTranss_ReqData> {};

class ZnSMBCIoctl_ReqData : public ZnSMBCTransBlocks<ZnSMBCIoctl_ReqData> {
  // This value is not in the layout, so it is not packed; it only travels with the record for
  // Kept() to return.
  uint32_t kept_ = 0;

 public:
  ZnSMBCIoctl_ReqData() = default;
  explicit ZnSMBCIoctl_ReqData(uint32_t kept) : kept_(kept) {}
  uint32_t Kept() const { return kept_; }
};

class ZnSMBCIoctls_ReqData : public ZnSMBCTransBlocks<ZnSMBCIoctls_ReqData> {};

class ZnSMBCTranss_RespWords : public ZnSMBCRecord<ZnSMBCTranss_RespWords, ZnSMBCWords> {
  using Self = ZnSMBCTranss_RespWords;
  // The fixed part is 20 bytes, 10 words. The setups count must stay ahead of setup_ in the
  // layout, because SetupBytes doubles it to get the block's length: a count of 1 takes two bytes
  // and 0 takes none.
  ZNSMBC_SCALAR(uint16_t, totalparams)
  ZNSMBC_SCALAR(uint16_t, totaldata)
  ZNSMBC_SCALAR(uint16_t, params)
  ZNSMBC_SCALAR(uint16_t, paramoffset)
  ZNSMBC_SCALAR(uint16_t, paramdisp)
  ZNSMBC_SCALAR(uint16_t, datas)
  ZNSMBC_SCALAR(uint16_t, dataoffset)
  ZNSMBC_SCALAR(uint16_t, datadisp)
  ZNSMBC_SCALAR(uint8_t, setups)
  ZNSMBC_MEMBER(ZnSMBCPacket, setup)

  int64_t SetupBytes(uint32_t) const { return 2 * int64_t{setups_}; }

 public:
  ZNSMBC_READERS(ZnSMBCTranss_RespWords)
  using Layout = ZnSMBCFields<ZnF<&Self::totalparams_>, ZnF<&Self::totaldata_>, ZnReserved<2>, ZnF<&Self::params_>,
                              ZnF<&Self::paramoffset_>, ZnF<&Self::paramdisp_>, ZnF<&Self::datas_>,
                              ZnF<&Self::dataoffset_>, ZnF<&Self::datadisp_>, ZnF<&Self::setups_>, ZnReserved<1>,
                              ZnTakeBlock<&Self::setup_, &Self::SetupBytes>>;
};

// The eight counts, offsets and displacements of the IOCTL secondary
// request and of the IOCTL response.
template <class Derived>
class ZnSMBCIoctlCounts : public ZnSMBCRecord<Derived, ZnSMBCWords> {
  friend Derived;
  using Self = ZnSMBCIoctlCounts;
  // Sixteen bytes, 8 words. Unlike the transaction response there are no reserved bytes and no
  // setup words, so the two cannot share a layout.
  ZNSMBC_SCALAR(uint16_t, totalparams)
  ZNSMBC_SCALAR(uint16_t, totaldata)
  ZNSMBC_SCALAR(uint16_t, params)
  ZNSMBC_SCALAR(uint16_t, paramoffset)
  ZNSMBC_SCALAR(uint16_t, paramdisp)
  ZNSMBC_SCALAR(uint16_t, datas)
  ZNSMBC_SCALAR(uint16_t, dataoffset)
  ZNSMBC_SCALAR(uint16_t, datadisp)

 public:
  using Layout =
      ZnSMBCFields<ZnF<&Self::totalparams_>, ZnF<&Self::totaldata_>, ZnF<&Self::params_>, ZnF<&Self::paramoffset_>,
                   ZnF<&Self::paramdisp_>, ZnF<&Self::datas_>, ZnF<&Self::dataoffset_>, ZnF<&Self::datadisp_>>;
};

class ZnSMBCIoctls_ReqWords : public ZnSMBCIoctlCounts<ZnSMBCIoctls_ReqWords> {};

// Differs from the request type in having the reading constructors.
class ZnSMBCIoctls_RespWords : public ZnSMBCIoctlCounts<ZnSMBCIoctls_RespWords> {
 public:
  ZNSMBC_READERS(ZnSMBCIoctls_RespWords)
};

class ZnSMBCIoctl_ReqWords : public ZnSMBCRecord<ZnSMBCIoctl_ReqWords, ZnSMBCWords> {
  using Self = ZnSMBCIoctl_ReqWords;
  // Fourteen words. The fid, category and function stand in the words themselves, so no setup
  // block is needed. The counts and offsets describe the blocks of ZnSMBCIoctl_ReqData.
  ZNSMBC_SCALAR(uint16_t, fid)
  ZNSMBC_SCALAR(uint16_t, category)
  ZNSMBC_SCALAR(uint16_t, function)
  ZNSMBC_SCALAR(uint16_t, totalparams)
  ZNSMBC_SCALAR(uint16_t, totaldata)
  ZNSMBC_SCALAR(uint16_t, maxparams)
  ZNSMBC_SCALAR(uint16_t, maxdatas)
  ZNSMBC_SCALAR(uint32_t, timeout)
  ZNSMBC_SCALAR(uint16_t, params)
  ZNSMBC_SCALAR(uint16_t, paramoffset)
  ZNSMBC_SCALAR(uint16_t, datas)
  ZNSMBC_SCALAR(uint16_t, dataoffset)

 public:
  using Layout = ZnSMBCFields<ZnF<&Self::fid_>, ZnF<&Self::category_>, ZnF<&Self::function_>, ZnF<&Self::totalparams_>,
                              ZnF<&Self::totaldata_>, ZnF<&Self::maxparams_>, ZnF<&Self::maxdatas_>,
                              ZnF<&Self::timeout_>, ZnReserved<2>, ZnF<&Self::params_>, ZnF<&Self::paramoffset_>,
                              ZnF<&Self::datas_>, ZnF<&Self::dataoffset_>>;
};

// A response's data block cut at the parameter and data offsets (within the
// data block) and counts the response words gave.
template <class Derived>
class ZnSMBCTransPieces : public ZnSMBCRecord<Derived> {
  friend Derived;
  using Self = ZnSMBCTransPieces;
  // The gaps are kept as blocks of their own so that the four pieces join up without holes. With
  // parameters at 1 for 5 bytes and data at 7 for 4, they take 1, 5, 1 and 4 bytes.
  ZNSMBC_MEMBER(ZnSMBCPacket, pad1)
  ZNSMBC_MEMBER(ZnSMBCPacket, params)
  ZNSMBC_MEMBER(ZnSMBCPacket, pad2)
  ZNSMBC_MEMBER(ZnSMBCPacket, data)
  uint32_t paramOffset_ = 0;
  uint32_t paramCount_ = 0;
  uint32_t dataOffset_ = 0;
  uint32_t dataCount_ = 0;

  // Without parameters their offset is ignored and nothing is skipped, whatever value came with
  // the zero count.
  int64_t Pad1Bytes(uint32_t) const { return paramCount_ != 0 ? paramOffset_ : 0; }
  int64_t ParamBytes(uint32_t) const { return paramCount_; }
  // The gap is measured from the end of the bytes already read. After 6 bytes a data offset of 8
  // skips 2 and an offset of 6 skips none.
  int64_t Pad2Bytes(uint32_t consumed) const {
    if (dataCount_ == 0) return 0;
    // Data that would start before the end of the parameters gives -1, which fails the record; the
    // parameters must come first and the pieces may not overlap.
    return dataOffset_ < consumed ? -1 : int64_t{dataOffset_} - consumed;
  }
  int64_t DataBytes(uint32_t) const { return dataCount_; }

  // Must run before a read, since the count functions of the layout work from these four values.
  void Keep(uint32_t paramOffset, uint32_t paramCount, uint32_t dataOffset, uint32_t dataCount) {
    paramOffset_ = paramOffset;
    paramCount_ = paramCount;
    dataOffset_ = dataOffset;
    dataCount_ = dataCount;
  }

  // Both constructors are private, so a record of this kind is made through its derived class,
  // which is a friend.
  ZnSMBCTransPieces() = default;
  ZnSMBCTransPieces(uint32_t paramOffset, uint32_t paramCount, uint32_t dataOffset, uint32_t dataCount) {
    Keep(paramOffset, paramCount, dataOffset, dataCount);
  }

 public:
  // The overload below would hide the base's Read, so the two-argument form is declared again
  // here. It uses the offsets and counts last kept.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining) {
    return ZnSMBCRecord<Derived>::Read(cursor, remaining);
  }
  // Each offset comes before its count. All four have the same type, so swapped arguments would
  // compile and cut the block wrongly.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t paramOffset, uint32_t paramCount,
                uint32_t dataOffset, uint32_t dataCount) {
    Keep(paramOffset, paramCount, dataOffset, dataCount);
    return Read(cursor, remaining);
  }

  using Layout =
      ZnSMBCFields<ZnTakeBlock<&Self::pad1_, &Self::Pad1Bytes>, ZnTakeBlock<&Self::params_, &Self::ParamBytes>,
                   ZnTakeBlock<&Self::pad2_, &Self::Pad2Bytes>, ZnTakeBlock<&Self::data_, &Self::DataBytes>>;
};

// Constructors are not inherited, so each derived record gets its set from here. Those that read
// drop the result of the read, and the caller has to ask the record itself whether it succeeded.
#define ZNSMBC_TRANS_PIECES(Name)                                                                              \
  Name() = default;                                                                                            \
  Name(uint32_t po, uint32_t pc, uint32_t dof, uint32_t dc) : ZnSMBCTransPieces<Name>(po, pc, dof, dc) {}      \
  Name(const unsigned char*& cursor, uint32_t& remaining, uint32_t po, uint32_t pc, uint32_t dof, uint32_t dc) \
      : Name(po, pc, dof, dc) {                                                                                \
    this->Read(cursor, remaining);                                                                             \
  }                                                                                                            \
  Name(const ZnPacket& block, uint32_t po, uint32_t pc, uint32_t dof, uint32_t dc) : Name(po, pc, dof, dc) {   \
    this->ReadBlock(block);                                                                                    \
  }

class ZnSMBCTranss_RespData : public ZnSMBCTransPieces<ZnSMBCTranss_RespData> {
 public:
  ZNSMBC_TRANS_PIECES(ZnSMBCTranss_RespData)
};

class ZnSMBCIoctls_RespData : public ZnSMBCTransPieces<ZnSMBCIoctls_RespData> {
 public:
  ZNSMBC_TRANS_PIECES(ZnSMBCIoctls_RespData)
};

#undef ZNSMBC_TRANS_PIECES
