#pragma once
// The records of the TRANS2 directory search: one found entry packed at the
// information level the client asked for, and the FIND_FIRST2 parameter
// blocks.

#include <cstdint>

#include "foundation/ZnStructUniString.h"
#include "smb/ZnInfoFields.h"

// The FIND_FIRST2 / FIND_NEXT2 information levels (CIFS names).
enum ZnFindInfoLevel : uint16_t {
  SMB_FIND_INFO_STANDARD = 0x001,
  SMB_FIND_INFO_QUERY_EA_SIZE = 0x002,
  SMB_FIND_INFO_QUERY_EAS_FROM_LIST = 0x003,
  SMB_FIND_INFO_LEVEL4 = 0x004,
  SMB_FIND_FILE_DIRECTORY_INFO = 0x101,
  SMB_FIND_FILE_FULL_DIRECTORY_INFO = 0x102,
  SMB_FIND_FILE_NAMES_INFO = 0x103,
  SMB_FIND_FILE_BOTH_DIRECTORY_INFO = 0x104,
  SMB_FIND_FILE_UNIX = 0x200,
};

// One entry of a search answer; packed only (the server writes it). Names
// are written in their own encodings; a length field counts the bytes
// written.
class ZnSMBtrans2dir_entry : public ZnSMBCRecord<ZnSMBtrans2dir_entry> {
  using Self = ZnSMBtrans2dir_entry;
  using Text = ZnStructUniStringT<terminator::none>;

  uint16_t info_level_;
  bool resume_keys_;
  bool unicode_;
  // Where the name starts in the packed entry (set by packing).
  uint32_t name_at_ = 0;

  // The entry's own size: the next entry follows it directly.
  uint32_t NextOffset();
  uint32_t LongNameBytes();
  uint32_t ShortNameCount();
  uint32_t ShortNameBytes();
  uint32_t Level4Length();

  ZNSMBC_SCALAR(uint32_t, resume_key)
  ZNSMBC_SCALAR(SMB_DATE_1980, cdate)
  ZNSMBC_SCALAR(SMB_TIME_1980, ctime)
  ZNSMBC_SCALAR(SMB_DATE_1980, adate)
  ZNSMBC_SCALAR(SMB_TIME_1980, atime)
  ZNSMBC_SCALAR(SMB_DATE_1980, mdate)
  ZNSMBC_SCALAR(SMB_TIME_1980, mtime)
  ZNSMBC_SCALAR(uint32_t, size)
  ZNSMBC_SCALAR(uint32_t, alloc_size)
  ZNSMBC_SCALAR(SMB_FILEATTRIBUTE, attr)
  ZNSMBC_MEMBER(Text, longname)
  ZNSMBC_SCALAR(uint32_t, ea_size)
  ZNSMBC_SCALAR(SMB_TIME_DCE, ctime_dce)
  ZNSMBC_SCALAR(SMB_TIME_DCE, atime_dce)
  ZNSMBC_SCALAR(SMB_TIME_DCE, mtime_dce)
  ZNSMBC_SCALAR(uint64_t, size_64)
  ZNSMBC_SCALAR(uint64_t, alloc_size_64)
  ZNSMBC_SCALAR(SMB_FILEATTRIBUTE, attr_32)
  ZNSMBC_MEMBER(Text, shortname)
  ZNSMBC_SCALAR(uint64_t, uid)
  ZNSMBC_SCALAR(uint64_t, gid)
  ZNSMBC_SCALAR(uint32_t, file_type)
  ZNSMBC_SCALAR(uint64_t, dev_major)
  ZNSMBC_SCALAR(uint64_t, dev_minor)
  ZNSMBC_SCALAR(uint64_t, unique_id)
  ZNSMBC_SCALAR(uint64_t, mode)
  ZNSMBC_SCALAR(uint64_t, link_count)
  ZNSMBC_MEMBER(Text, unixname)

 public:
  // Names of the standard levels carry a one-byte count; the 8.3 name slot
  // of level 0x104 is 24 bytes.
  static constexpr uint32_t kShortCountMax = 255;
  static constexpr uint32_t kShortNameSlot = 24;

  ZnSMBtrans2dir_entry(unsigned short level, bool resumeKeys, bool unicode);

  unsigned short Level() const { return info_level_; }
  bool ResumeKeys() const { return resume_keys_; }
  bool Unicode() const { return unicode_; }
  unsigned int Encoding() const { return longname_.Encoding(); }
  static bool Served(unsigned short level);
  // The offset of the first byte of the name in the packed entry, after any
  // count or pad byte before it (the Unix name at level 0x200).
  uint32_t NameOffset();

  // Only the standard level aligns a Unicode name with a pad byte; levels 2
  // and 3 put the name right after its count and end it with one zero byte
  // in either encoding, which is how clients step from entry to entry.
  // Level 3 carries the length of the (empty) extended-attribute list where
  // level 2 has the EA size.
  // The mark before each name keeps where it starts, for the reply's
  // last-name offset.
  using Layout = ZnLevelSwitch<
      &Self::info_level_,
      ZnLevel<SMB_FIND_INFO_STANDARD, ZnIf<&Self::resume_keys_, ZnLE<&Self::resume_key_>>, ZnLE<&Self::cdate_>,
              ZnLE<&Self::ctime_>, ZnLE<&Self::adate_>, ZnLE<&Self::atime_>, ZnLE<&Self::mdate_>, ZnLE<&Self::mtime_>,
              ZnLE<&Self::size_>, ZnLE<&Self::alloc_size_>, ZnAttrByte<&Self::attr_>,
              ZnComputed<&Self::ShortNameCount, 1>, ZnIf<&Self::unicode_, ZnZeros<1>>, ZnOffsetMark<&Self::name_at_>,
              ZnClippedText<&Self::longname_, kShortCountMax>, ZnZeros<1>, ZnIf<&Self::unicode_, ZnZeros<1>>>,
      ZnLevel<SMB_FIND_INFO_QUERY_EA_SIZE, ZnIf<&Self::resume_keys_, ZnLE<&Self::resume_key_>>, ZnLE<&Self::cdate_>,
              ZnLE<&Self::ctime_>, ZnLE<&Self::adate_>, ZnLE<&Self::atime_>, ZnLE<&Self::mdate_>, ZnLE<&Self::mtime_>,
              ZnLE<&Self::size_>, ZnLE<&Self::alloc_size_>, ZnAttrByte<&Self::attr_>, ZnLE<&Self::ea_size_>,
              ZnComputed<&Self::ShortNameCount, 1>, ZnOffsetMark<&Self::name_at_>,
              ZnClippedText<&Self::longname_, kShortCountMax>, ZnZeros<1>>,
      ZnLevel<SMB_FIND_INFO_QUERY_EAS_FROM_LIST, ZnIf<&Self::resume_keys_, ZnLE<&Self::resume_key_>>,
              ZnLE<&Self::cdate_>, ZnLE<&Self::ctime_>, ZnLE<&Self::adate_>, ZnLE<&Self::atime_>, ZnLE<&Self::mdate_>,
              ZnLE<&Self::mtime_>, ZnLE<&Self::size_>, ZnLE<&Self::alloc_size_>, ZnAttrByte<&Self::attr_>,
              ZnLE<&Self::ea_size_>, ZnComputed<&Self::ShortNameCount, 1>, ZnOffsetMark<&Self::name_at_>,
              ZnClippedText<&Self::longname_, kShortCountMax>, ZnZeros<1>>,
      ZnLevel<SMB_FIND_INFO_LEVEL4, ZnIf<&Self::resume_keys_, ZnLE<&Self::resume_key_>>,
              ZnComputed<&Self::Level4Length, 4>, ZnLE<&Self::cdate_>, ZnLE<&Self::ctime_>, ZnLE<&Self::adate_>,
              ZnLE<&Self::atime_>, ZnLE<&Self::mdate_>, ZnLE<&Self::mtime_>, ZnLE<&Self::size_>,
              ZnLE<&Self::alloc_size_>, ZnAttrByte<&Self::attr_>, ZnZeros<6>, ZnComputed<&Self::ShortNameCount, 1>,
              ZnIf<&Self::unicode_, ZnZeros<1>>, ZnOffsetMark<&Self::name_at_>,
              ZnClippedText<&Self::longname_, kShortCountMax>, ZnZeros<1>, ZnIf<&Self::unicode_, ZnZeros<1>>>,
      ZnLevel<SMB_FIND_FILE_DIRECTORY_INFO, ZnComputed<&Self::NextOffset, 4>, ZnLE<&Self::resume_key_>,
              ZnLE<&Self::ctime_dce_>, ZnLE<&Self::atime_dce_>, ZnLE<&Self::mtime_dce_>, ZnLE<&Self::mtime_dce_>,
              ZnLE<&Self::size_64_>, ZnLE<&Self::alloc_size_64_>, ZnAttrByte<&Self::attr_32_>, ZnZeros<2>,
              ZnComputed<&Self::LongNameBytes, 4>, ZnOffsetMark<&Self::name_at_>,
              ZnClippedText<&Self::longname_, UINT32_MAX>>,
      ZnLevel<SMB_FIND_FILE_FULL_DIRECTORY_INFO, ZnComputed<&Self::NextOffset, 4>, ZnLE<&Self::resume_key_>,
              ZnLE<&Self::ctime_dce_>, ZnLE<&Self::atime_dce_>, ZnLE<&Self::mtime_dce_>, ZnLE<&Self::mtime_dce_>,
              ZnLE<&Self::size_64_>, ZnLE<&Self::alloc_size_64_>, ZnAttrByte<&Self::attr_32_>, ZnZeros<2>,
              ZnComputed<&Self::LongNameBytes, 4>, ZnLE<&Self::ea_size_>, ZnOffsetMark<&Self::name_at_>,
              ZnClippedText<&Self::longname_, UINT32_MAX>>,
      ZnLevel<SMB_FIND_FILE_NAMES_INFO, ZnComputed<&Self::NextOffset, 4>, ZnLE<&Self::resume_key_>,
              ZnComputed<&Self::LongNameBytes, 4>, ZnOffsetMark<&Self::name_at_>,
              ZnClippedText<&Self::longname_, UINT32_MAX>>,
      ZnLevel<SMB_FIND_FILE_BOTH_DIRECTORY_INFO, ZnComputed<&Self::NextOffset, 4>, ZnLE<&Self::resume_key_>,
              ZnLE<&Self::ctime_dce_>, ZnLE<&Self::atime_dce_>, ZnLE<&Self::mtime_dce_>, ZnLE<&Self::mtime_dce_>,
              ZnLE<&Self::size_64_>, ZnLE<&Self::alloc_size_64_>, ZnAttrByte<&Self::attr_32_>, ZnZeros<2>,
              ZnComputed<&Self::LongNameBytes, 4>, ZnLE<&Self::ea_size_>, ZnComputed<&Self::ShortNameBytes, 1>,
              ZnZeros<1>, ZnClippedText<&Self::shortname_, kShortNameSlot, kShortNameSlot>,
              ZnOffsetMark<&Self::name_at_>, ZnClippedText<&Self::longname_, UINT32_MAX>>,
      ZnLevel<SMB_FIND_FILE_UNIX, ZnComputed<&Self::NextOffset, 4>, ZnLE<&Self::resume_key_>, ZnLE<&Self::size_64_>,
              ZnLE<&Self::ctime_dce_>, ZnLE<&Self::atime_dce_>, ZnLE<&Self::mtime_dce_>, ZnLE<&Self::uid_>,
              ZnLE<&Self::gid_>, ZnLE<&Self::file_type_>, ZnLE<&Self::dev_major_>, ZnLE<&Self::dev_minor_>,
              ZnLE<&Self::unique_id_>, ZnLE<&Self::mode_>, ZnLE<&Self::link_count_>, ZnOffsetMark<&Self::name_at_>,
              ZnClippedText<&Self::unixname_, UINT32_MAX>>>;
};

// The FIND_FIRST2 request's parameter block.
class ZnSMBtrans2findfirst_params : public ZnSMBCRecord<ZnSMBtrans2findfirst_params> {
  using Self = ZnSMBtrans2findfirst_params;
  // Zero-terminated UTF-16LE, in place (the block is aligned).
  struct FileName : ZnSMBCUniString<false, true> {
    FileName() : ZnSMBCUniString<false, true>(kUTF16LE) {}
  };

  ZNSMBC_SCALAR(uint16_t, attribs)
  ZNSMBC_SCALAR(uint16_t, count)
  ZNSMBC_SCALAR(uint8_t, close_after_this)
  ZNSMBC_SCALAR(uint8_t, close_if_end)
  ZNSMBC_SCALAR(uint8_t, want_resume_keys)
  ZNSMBC_SCALAR(uint16_t, infolevel)
  ZNSMBC_MEMBER(FileName, filename)

 public:
  ZNSMBC_READERS(ZnSMBtrans2findfirst_params)

  using Layout = ZnSMBCFields<ZnF<&Self::attribs_>, ZnF<&Self::count_>,
                              ZnBitWord<2, ZnBit<&Self::close_after_this_, 1>, ZnBit<&Self::close_if_end_, 1>,
                                        ZnBit<&Self::want_resume_keys_, 1>, ZnBitPad<5>, ZnBitPad<8>>,
                              ZnF<&Self::infolevel_>, ZnReserved<4>, ZnStringField<&Self::filename_>>;
};

// The FIND_FIRST2 answer's parameter block.
class ZnSMBtrans2findfirst_rparams : public ZnSMBCRecord<ZnSMBtrans2findfirst_rparams> {
  using Self = ZnSMBtrans2findfirst_rparams;

  ZNSMBC_SCALAR(uint16_t, sid)
  ZNSMBC_SCALAR(uint16_t, count)
  ZNSMBC_SCALAR(uint16_t, end_of_search)
  ZNSMBC_SCALAR(uint16_t, ea_error_offset)
  ZNSMBC_SCALAR(uint16_t, last_name_offset)

 public:
  ZNSMBC_READERS(ZnSMBtrans2findfirst_rparams)

  using Layout = ZnSMBCFields<ZnF<&Self::sid_>, ZnF<&Self::count_>, ZnF<&Self::end_of_search_>,
                              ZnF<&Self::ea_error_offset_>, ZnF<&Self::last_name_offset_>>;
};
