#pragma once
// The client's file and file-system information blocks at one trans2
// information level, laid out as the server's level records lay them out; a
// file-information block is also the data of the client's set requests.

#include <cstdint>

#include "wire/ZnSMBCFields.h"
#include "wire/ZnSMBCLevelFields.h"

// How a client trans2 string is read: its codeset, the offset that decides a
// pad byte before a 16-bit text, and a character limit (negative: none).
struct ZnSMBCStringArgs {
  uint32_t codeset;
  uint32_t offset;
  int maximum;
};

// A terminated string of the client's trans2 records: packed with its
// terminator and the offset argument 1 (no pad byte), read as the record's
// member function Args says from the bytes of the record read so far.
template <auto M, auto Args>
struct ZnSMBCTrans2String : ZnMemberField<M> {
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    return (r.*M).HowBig(1);
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    (r.*M).Write(cursor, 1);
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t consumed) {
    const ZnSMBCStringArgs a = (r.*Args)(consumed);
    return (r.*M).Read(cursor, remaining, a.codeset, a.offset, a.maximum);
  }
};

// The layout of a client record at one of several levels: a level without a
// row reads invalid, and equality takes every field, whatever the level.
template <auto LevelMember, class AllFields, class... Levels>
struct ZnSMBCLevelLayout : ZnLevelSwitch<LevelMember, Levels...> {
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining) {
    const auto level = r.*LevelMember;
    if (level > 0xFFFF || !ZnLevelSwitch<LevelMember, Levels...>::Known(static_cast<uint16_t>(level))) return false;
    return ZnLevelSwitch<LevelMember, Levels...>::Read(r, cursor, remaining);
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return AllFields::Equal(a, b);
  }
};

class ZnSMBCTrans2_FILEINFO : public ZnSMBCRecord<ZnSMBCTrans2_FILEINFO> {
  using Self = ZnSMBCTrans2_FILEINFO;
  using Name = ZnSMBCUniString<true, true>;

  ZNSMBC_MEMBER(ZnSMBCDateEncoding, old_create_date)
  ZNSMBC_MEMBER(ZnSMBCTimeEncoding, old_create_time)
  ZNSMBC_MEMBER(ZnSMBCDateEncoding, old_access_date)
  ZNSMBC_MEMBER(ZnSMBCTimeEncoding, old_access_time)
  ZNSMBC_MEMBER(ZnSMBCDateEncoding, old_change_date)
  ZNSMBC_MEMBER(ZnSMBCTimeEncoding, old_change_time)
  ZNSMBC_SCALAR(uint32_t, old_size)
  ZNSMBC_SCALAR(uint32_t, old_alloc_size)
  ZNSMBC_MEMBER(ZnSMBCFileAttributes, attribs)
  ZNSMBC_MEMBER(ZnSMBCLongTimeEncoding, create_time)
  ZNSMBC_MEMBER(ZnSMBCLongTimeEncoding, last_access_time)
  ZNSMBC_MEMBER(ZnSMBCLongTimeEncoding, last_write_time)
  ZNSMBC_MEMBER(ZnSMBCLongTimeEncoding, last_change_time)
  ZNSMBC_SCALAR(uint16_t, ea_size)
  ZNSMBC_SCALAR(uint64_t, alloc_size)
  ZNSMBC_SCALAR(uint64_t, file_size)
  ZNSMBC_SCALAR(uint32_t, number_of_links)
  ZNSMBC_SCALAR(uint8_t, delete_pending)
  ZNSMBC_SCALAR(uint8_t, is_directory)
  ZNSMBC_SCALAR(uint32_t, filename_len)
  ZNSMBC_MEMBER(Name, filename)
  ZNSMBC_SCALAR(uint64_t, index_number)
  ZNSMBC_SCALAR(uint32_t, ea_info)
  ZNSMBC_SCALAR(uint32_t, access_mask)
  ZNSMBC_SCALAR(uint64_t, current_seek_offset)
  ZNSMBC_SCALAR(uint32_t, mode)
  ZNSMBC_SCALAR(uint32_t, alignment)
  ZNSMBC_SCALAR(uint32_t, altname_len)
  ZNSMBC_MEMBER(Name, altname)
  uint32_t codeset_ = 0;
  uint32_t level_ = 0;

  // A name ends at its zero character or at the end of the block, whatever
  // its length field says.
  ZnSMBCStringArgs NameArgs(uint32_t) const { return {codeset_, 1, -1}; }

 public:
  static constexpr uint32_t kStandard = 1, kBasic = 0x101, kSize = 0x102, kName = 0x104, kAll = 0x107, kAltName = 0x108;

  ZnSMBCTrans2_FILEINFO() : filename_(kUTF16LE), altname_(kUTF16LE) {}
  ZnSMBCTrans2_FILEINFO(uint32_t codeset, uint32_t level) : ZnSMBCTrans2_FILEINFO() {
    codeset_ = codeset;
    level_ = level;
  }
  ZnSMBCTrans2_FILEINFO(const ZnPacket& block, uint32_t codeset, uint32_t level)
      : ZnSMBCTrans2_FILEINFO(codeset, level) {
    ReadBlock(block);
  }
  ZnSMBCTrans2_FILEINFO(const unsigned char*& cursor, uint32_t& remaining, uint32_t codeset, uint32_t level)
      : ZnSMBCTrans2_FILEINFO(codeset, level) {
    Read(cursor, remaining);
  }
  // Builds the members only: without a level there is nothing to read.
  ZnSMBCTrans2_FILEINFO(const unsigned char*&, uint32_t&) : ZnSMBCTrans2_FILEINFO() {}

  using ZnSMBCRecord::Read;
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t codeset, uint32_t level) {
    codeset_ = codeset;
    level_ = level;
    return Read(cursor, remaining);
  }
  uint32_t Codeset() const { return codeset_; }
  uint32_t Level() const { return level_; }

  // Level 0x107 is the all-information block the server builds: the fields
  // that have no place in it (index number, access mask, position, mode,
  // alignment) are neither read nor packed.
  using Layout = ZnSMBCLevelLayout<
      &Self::level_,
      ZnSMBCFields<ZnF<&Self::old_create_date_>, ZnF<&Self::old_create_time_>, ZnF<&Self::old_access_date_>,
                   ZnF<&Self::old_access_time_>, ZnF<&Self::old_change_date_>, ZnF<&Self::old_change_time_>,
                   ZnF<&Self::old_size_>, ZnF<&Self::old_alloc_size_>, ZnF<&Self::attribs_>, ZnF<&Self::create_time_>,
                   ZnF<&Self::last_access_time_>, ZnF<&Self::last_write_time_>, ZnF<&Self::last_change_time_>,
                   ZnF<&Self::ea_size_>, ZnF<&Self::alloc_size_>, ZnF<&Self::file_size_>, ZnF<&Self::number_of_links_>,
                   ZnF<&Self::delete_pending_>, ZnF<&Self::is_directory_>, ZnF<&Self::filename_len_>,
                   ZnF<&Self::filename_>, ZnF<&Self::index_number_>, ZnF<&Self::ea_info_>, ZnF<&Self::access_mask_>,
                   ZnF<&Self::current_seek_offset_>, ZnF<&Self::mode_>, ZnF<&Self::alignment_>,
                   ZnF<&Self::altname_len_>, ZnF<&Self::altname_>>,
      ZnLevel<kStandard, ZnF<&Self::old_create_date_>, ZnF<&Self::old_create_time_>, ZnF<&Self::old_access_date_>,
              ZnF<&Self::old_access_time_>, ZnF<&Self::old_change_date_>, ZnF<&Self::old_change_time_>,
              ZnF<&Self::old_size_>, ZnF<&Self::old_alloc_size_>, ZnF<&Self::attribs_>>,
      ZnLevel<kBasic, ZnF<&Self::create_time_>, ZnF<&Self::last_access_time_>, ZnF<&Self::last_write_time_>,
              ZnF<&Self::last_change_time_>, ZnF<&Self::attribs_>, ZnF<&Self::ea_size_>>,
      ZnLevel<kSize, ZnF<&Self::alloc_size_>, ZnF<&Self::file_size_>, ZnF<&Self::number_of_links_>,
              ZnF<&Self::delete_pending_>, ZnF<&Self::is_directory_>>,
      ZnLevel<kName, ZnF<&Self::filename_len_>, ZnSMBCTrans2String<&Self::filename_, &Self::NameArgs>>,
      ZnLevel<kAll, ZnF<&Self::create_time_>, ZnF<&Self::last_access_time_>, ZnF<&Self::last_write_time_>,
              ZnF<&Self::last_change_time_>, ZnF<&Self::attribs_>, ZnF<&Self::ea_size_>, ZnReserved<4>,
              ZnF<&Self::alloc_size_>, ZnF<&Self::file_size_>, ZnF<&Self::number_of_links_>,
              ZnF<&Self::delete_pending_>, ZnF<&Self::is_directory_>, ZnReserved<2>, ZnF<&Self::ea_info_>,
              ZnF<&Self::filename_len_>, ZnSMBCTrans2String<&Self::filename_, &Self::NameArgs>>,
      ZnLevel<kAltName, ZnF<&Self::altname_len_>, ZnSMBCTrans2String<&Self::altname_, &Self::NameArgs>>>;
};

// The bytes per sector of the allocation level: four bytes as qlnd sends
// them, or the two of the standard layout that smbd sends; packed in four.
template <auto M>
struct ZnSMBCSectorBytes : ZnScalarField<M, 4> {
  static constexpr uint32_t kFixed = 0;
  static constexpr bool kPlain = false;
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    const uint32_t width = remaining >= 4 ? 4 : 2;
    if (remaining < width) return false;
    r.*M = static_cast<uint32_t>(zn_smbc_detail::Load(cursor, width));
    cursor += width;
    remaining -= width;
    return true;
  }
};

class ZnSMBCTrans2_FSINFO : public ZnSMBCRecord<ZnSMBCTrans2_FSINFO> {
  using Self = ZnSMBCTrans2_FSINFO;
  using Name = ZnSMBCUniString<true, true>;

  ZNSMBC_SCALAR(uint32_t, file_system_id)
  ZNSMBC_SCALAR(uint32_t, sectors_per_allocation_unit)
  ZNSMBC_SCALAR(uint32_t, number_of_allocation_units)
  ZNSMBC_SCALAR(uint32_t, available_allocation_units)
  ZNSMBC_SCALAR(uint32_t, bytes_per_sector)
  ZNSMBC_SCALAR(uint32_t, volume_serial_no)
  ZNSMBC_SCALAR(uint8_t, label_length)
  ZNSMBC_MEMBER(Name, label)
  uint32_t codeset_ = 0;
  uint32_t level_ = 0;

  // label_length counts characters; the label also ends at the block's end.
  ZnSMBCStringArgs LabelArgs(uint32_t) const { return {codeset_, 1, label_length_}; }

 public:
  static constexpr uint32_t kAllocation = 1, kVolume = 2;

  ZnSMBCTrans2_FSINFO() : label_(kUTF16LE) {}
  ZnSMBCTrans2_FSINFO(uint32_t codeset, uint32_t level) : ZnSMBCTrans2_FSINFO() {
    codeset_ = codeset;
    level_ = level;
  }
  ZnSMBCTrans2_FSINFO(const ZnPacket& block, uint32_t codeset, uint32_t level) : ZnSMBCTrans2_FSINFO(codeset, level) {
    ReadBlock(block);
  }
  ZnSMBCTrans2_FSINFO(const unsigned char*& cursor, uint32_t& remaining, uint32_t codeset, uint32_t level)
      : ZnSMBCTrans2_FSINFO(codeset, level) {
    Read(cursor, remaining);
  }
  ZnSMBCTrans2_FSINFO(const unsigned char*&, uint32_t&) : ZnSMBCTrans2_FSINFO() {}

  using ZnSMBCRecord::Read;
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t codeset, uint32_t level) {
    codeset_ = codeset;
    level_ = level;
    return Read(cursor, remaining);
  }
  uint32_t Codeset() const { return codeset_; }
  uint32_t Level() const { return level_; }

  using Layout =
      ZnSMBCLevelLayout<&Self::level_,
                        ZnSMBCFields<ZnF<&Self::file_system_id_>, ZnF<&Self::sectors_per_allocation_unit_>,
                                     ZnF<&Self::number_of_allocation_units_>, ZnF<&Self::available_allocation_units_>,
                                     ZnF<&Self::bytes_per_sector_>, ZnF<&Self::volume_serial_no_>,
                                     ZnF<&Self::label_length_>, ZnF<&Self::label_>>,
                        ZnLevel<kAllocation, ZnF<&Self::file_system_id_>, ZnF<&Self::sectors_per_allocation_unit_>,
                                ZnF<&Self::number_of_allocation_units_>, ZnF<&Self::available_allocation_units_>,
                                ZnSMBCSectorBytes<&Self::bytes_per_sector_>>,
                        ZnLevel<kVolume, ZnF<&Self::volume_serial_no_>, ZnF<&Self::label_length_>,
                                ZnSMBCTrans2String<&Self::label_, &Self::LabelArgs>>>;
};
