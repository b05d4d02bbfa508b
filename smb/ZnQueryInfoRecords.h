#pragma once
// The answer record of TRANS2 QUERY_PATH_INFORMATION and
// QUERY_FILE_INFORMATION: one information level's block, packed from the
// fields the handlers fill, or read back from a block.

#include <cstdint>

#include "foundation/ZnPacket.h"
#include "foundation/ZnStructUniString.h"
#include "smb/ZnInfoFields.h"

// The query and set information levels (CIFS names).
enum ZnFileInfoLevel : uint16_t {
  SMB_INFO_STANDARD = 0x001,
  SMB_INFO_QUERY_EA_SIZE = 0x002,
  SMB_INFO_QUERY_EAS_FROM_LIST = 0x003,
  SMB_INFO_QUERY_ALL_EAS = 0x004,
  SMB_INFO_IS_NAME_VALID = 0x006,
  SMB_QUERY_FILE_BASIC_INFO = 0x101,
  SMB_QUERY_FILE_STANDARD_INFO = 0x102,
  SMB_QUERY_FILE_EA_INFO = 0x103,
  SMB_QUERY_FILE_NAME_INFO = 0x104,
  SMB_QUERY_FILE_ALLOCATION_INFO = 0x105,
  SMB_QUERY_FILE_END_OF_FILEINFO = 0x106,
  SMB_QUERY_FILE_ALL_INFO = 0x107,
  SMB_QUERY_FILE_ALT_NAME_INFO = 0x108,
  SMB_QUERY_FILE_STREAM_INFO = 0x109,
  SMB_QUERY_FILE_COMPRESSION_INFO = 0x10B,
  SMB_QUERY_FILE_UNIX_BASIC = 0x200,
  SMB_QUERY_FILE_UNIX_LINK = 0x201,
  SMB_INFO_SET_EAS = 0x002,
  SMB_SET_FILE_BASIC_INFO = 0x101,
  SMB_SET_FILE_DISPOSITION_INFO = 0x102,
  SMB_SET_FILE_ALLOCATION_INFO = 0x103,
  SMB_SET_FILE_END_OF_FILE_INFO = 0x104,
  SMB_SET_FILE_UNIX_BASIC = 0x200,
  SMB_SET_FILE_UNIX_LINK = 0x201,
  // The NT basic information class passed through (1000 + class 4); set only.
  SMB_SET_FILE_BASIC_INFORMATION = 1004,
};

using ZnInfoString = ZnStructUniStringT<terminator::none>;

// What the query and set records share: the level and string encoding
// they are built with, the fields and level rows both carry, and the reading
// plumbing. The NT and Unix times start at the time of construction.
template <class Derived>
class ZnFileInfoRecord : public ZnSMBCRecord<Derived> {
  friend Derived;
  using Self = ZnFileInfoRecord;

  uint16_t level_;
  uint32_t encoding_;

  ZNSMBC_SCALAR(SMB_DATE_1980, creation_date)
  ZNSMBC_SCALAR(SMB_TIME_1980, creation_time)
  ZNSMBC_SCALAR(SMB_DATE_1980, access_date)
  ZNSMBC_SCALAR(SMB_TIME_1980, access_time)
  ZNSMBC_SCALAR(SMB_DATE_1980, modification_date)
  ZNSMBC_SCALAR(SMB_TIME_1980, modification_time)
  ZNSMBC_SCALAR(uint32_t, data_size)
  ZNSMBC_SCALAR(uint32_t, allocation_size)
  ZNSMBC_SCALAR(SMB_FILEATTRIBUTE, attribute)
  ZNSMBC_SCALAR(uint32_t, ea_size)
  ZNSMBC_SCALAR(uint32_t, ea_list_size)
  ZNSMBC_SCALAR(SMB_TIME_DCE, creation_dce)
  ZNSMBC_SCALAR(SMB_TIME_DCE, access_dce)
  ZNSMBC_SCALAR(SMB_TIME_DCE, modification_dce)
  ZNSMBC_SCALAR(SMB_TIME_DCE, last_write_dce)
  ZNSMBC_SCALAR(uint16_t, basic_ea_size)
  ZNSMBC_SCALAR(uint64_t, file_size)
  ZNSMBC_SCALAR(uint64_t, EndOfFile)
  ZNSMBC_SCALAR(SMB_TIME_DCE, LastStatusChange)
  ZNSMBC_SCALAR(SMB_TIME_DCE, LastAccessTime)
  ZNSMBC_SCALAR(SMB_TIME_DCE, LastModificationTime)
  ZNSMBC_SCALAR(uint64_t, Uid)
  ZNSMBC_SCALAR(uint64_t, Gid)
  ZNSMBC_SCALAR(uint32_t, Type)
  ZNSMBC_SCALAR(uint64_t, DevMajor)
  ZNSMBC_SCALAR(uint64_t, DevMinor)
  ZNSMBC_SCALAR(uint64_t, UniqueId)
  ZNSMBC_SCALAR(uint64_t, Permissions)
  ZNSMBC_SCALAR(uint64_t, NumLinks)
  ZNSMBC_MEMBER(ZnInfoString, LinkDest)

 public:
  using ZnSMBCRecord<Derived>::Read;
  // Takes the level and the encoding, then reads.
  uint32_t Read(const unsigned char*& cursor, unsigned int& remaining, unsigned short level, unsigned int encoding) {
    level_ = level;
    encoding_ = encoding;
    this->Dirty();
    return this->Read(cursor, remaining);
  }

  unsigned short Level() const { return level_; }
  unsigned int Encoding() const { return encoding_; }

 protected:
  // An empty record of the level; strings are read in the encoding.
  ZnFileInfoRecord(unsigned short level, unsigned int encoding) : level_(level), encoding_(encoding) {
    // Each time is taken anew, as each would be stamped by its own clock read.
    creation_dce_ = SMB_TIME_DCE::Now();
    access_dce_ = SMB_TIME_DCE::Now();
    modification_dce_ = SMB_TIME_DCE::Now();
    last_write_dce_ = SMB_TIME_DCE::Now();
    LastStatusChange_ = SMB_TIME_DCE::Now();
    LastAccessTime_ = SMB_TIME_DCE::Now();
    LastModificationTime_ = SMB_TIME_DCE::Now();
  }

  // The level rows both records carry.
  using Standard =
      ZnLevel<SMB_INFO_STANDARD, ZnLE<&Self::creation_date_>, ZnLE<&Self::creation_time_>, ZnLE<&Self::access_date_>,
              ZnLE<&Self::access_time_>, ZnLE<&Self::modification_date_>, ZnLE<&Self::modification_time_>,
              ZnLE<&Self::data_size_>, ZnLE<&Self::allocation_size_>, ZnAttrByte<&Self::attribute_>>;
  using EaSize = ZnLevel<SMB_INFO_QUERY_EA_SIZE, ZnLE<&Self::creation_date_>, ZnLE<&Self::creation_time_>,
                         ZnLE<&Self::access_date_>, ZnLE<&Self::access_time_>, ZnLE<&Self::modification_date_>,
                         ZnLE<&Self::modification_time_>, ZnLE<&Self::data_size_>, ZnLE<&Self::allocation_size_>,
                         ZnAttrByte<&Self::attribute_>, ZnLE<&Self::ea_size_>>;
  using AllEas = ZnLevel<SMB_INFO_QUERY_ALL_EAS, ZnLE<&Self::ea_list_size_>>;
  template <uint16_t N>
  using Basic = ZnLevel<N, ZnLE<&Self::creation_dce_>, ZnLE<&Self::access_dce_>, ZnLE<&Self::modification_dce_>,
                        ZnLE<&Self::last_write_dce_>, ZnAttrByte<&Self::attribute_>, ZnLE<&Self::basic_ea_size_>>;
  template <uint16_t N>
  using UnixBasic = ZnLevel<N, ZnLE<&Self::EndOfFile_>, ZnLE<&Self::LastStatusChange_>, ZnLE<&Self::LastAccessTime_>,
                            ZnLE<&Self::LastModificationTime_>, ZnLE<&Self::Uid_>, ZnLE<&Self::Gid_>,
                            ZnLE<&Self::Type_>, ZnLE<&Self::DevMajor_>, ZnLE<&Self::DevMinor_>, ZnLE<&Self::UniqueId_>,
                            ZnLE<&Self::Permissions_>, ZnLE<&Self::NumLinks_>>;
  template <uint16_t N>
  using UnixLink = ZnLevel<N, ZnRestText<&Self::LinkDest_>>;
};

// The constructors of a record over ZnFileInfoRecord: empty, reading the
// level's block from the start of a packet, or reading it at the cursor.
#define ZN_FILEINFO_READERS(Name)                                                                          \
  Name(unsigned short level, unsigned int encoding) : ZnFileInfoRecord<Name>(level, encoding) {}           \
  Name(const ZnPacket& packet, unsigned short level, unsigned int encoding)                                \
      : ZnFileInfoRecord<Name>(level, encoding) {                                                          \
    this->ReadBlock(packet);                                                                               \
  }                                                                                                        \
  Name(const unsigned char*& cursor, unsigned int& remaining, unsigned short level, unsigned int encoding) \
      : ZnFileInfoRecord<Name>(level, encoding) {                                                          \
    this->Read(cursor, remaining);                                                                         \
  }

class ZnSMBtrans2_queryfileinfo : public ZnFileInfoRecord<ZnSMBtrans2_queryfileinfo> {
  using Self = ZnSMBtrans2_queryfileinfo;

  ZNSMBC_SCALAR(uint64_t, alloc_size)
  ZNSMBC_SCALAR(uint32_t, number_of_links)
  ZNSMBC_SCALAR(uint8_t, delete_pending)
  ZNSMBC_SCALAR(uint8_t, is_directory)
  ZNSMBC_SCALAR(uint32_t, filename_len)
  ZNSMBC_MEMBER(ZnInfoString, name)
  ZNSMBC_SCALAR(uint64_t, allocation_info)
  ZNSMBC_SCALAR(uint64_t, index_number)
  ZNSMBC_SCALAR(uint32_t, ea_info)
  ZNSMBC_SCALAR(uint32_t, access_mask)
  ZNSMBC_SCALAR(uint64_t, current_seek_offset)
  ZNSMBC_SCALAR(uint32_t, mode)
  ZNSMBC_SCALAR(uint32_t, alignment)
  ZNSMBC_SCALAR(uint32_t, altname_len)
  ZNSMBC_MEMBER(ZnInfoString, alternate_name)
  ZNSMBC_SCALAR(uint32_t, next_entry_offset)

 public:
  ZN_FILEINFO_READERS(ZnSMBtrans2_queryfileinfo)

  // The standard level carries the 2 bytes of padding after the directory
  // flag that clients insist on (smbclient refuses a 22-byte block). The
  // all-information level is laid out as clients and decoders read it: the
  // basic and standard parts padded (4 bytes after the attributes, 2 after
  // the directory flag), then the EA size and the name; the index, access,
  // position, mode and alignment fields have no place in it.
  using Layout = ZnLevelSwitch<
      &Self::level_, Standard, EaSize, ZnLevel<SMB_INFO_QUERY_EAS_FROM_LIST, ZnLE<&Self::ea_list_size_>>, AllEas,
      Basic<SMB_QUERY_FILE_BASIC_INFO>,
      ZnLevel<SMB_QUERY_FILE_STANDARD_INFO, ZnLE<&Self::alloc_size_>, ZnLE<&Self::file_size_>,
              ZnLE<&Self::number_of_links_>, ZnLE<&Self::delete_pending_>, ZnLE<&Self::is_directory_>, ZnZeros<2>>,
      ZnLevel<SMB_QUERY_FILE_EA_INFO, ZnLE<&Self::ea_list_size_>>,
      ZnLevel<SMB_QUERY_FILE_NAME_INFO, ZnLE<&Self::filename_len_>, ZnCountedText<&Self::name_, &Self::filename_len_>>,
      ZnLevel<SMB_QUERY_FILE_ALLOCATION_INFO, ZnLE<&Self::allocation_info_>>,
      ZnLevel<SMB_QUERY_FILE_END_OF_FILEINFO, ZnLE<&Self::file_size_>>,
      ZnLevel<SMB_QUERY_FILE_ALL_INFO, ZnLE<&Self::creation_dce_>, ZnLE<&Self::access_dce_>,
              ZnLE<&Self::modification_dce_>, ZnLE<&Self::last_write_dce_>, ZnAttrByte<&Self::attribute_>,
              ZnLE<&Self::basic_ea_size_>, ZnZeros<4>, ZnLE<&Self::alloc_size_>, ZnLE<&Self::file_size_>,
              ZnLE<&Self::number_of_links_>, ZnLE<&Self::delete_pending_>, ZnLE<&Self::is_directory_>, ZnZeros<2>,
              ZnLE<&Self::ea_info_>, ZnLE<&Self::filename_len_>, ZnCountedText<&Self::name_, &Self::filename_len_>>,
      ZnLevel<SMB_QUERY_FILE_ALT_NAME_INFO, ZnLE<&Self::altname_len_>,
              ZnCountedText<&Self::alternate_name_, &Self::altname_len_>>,
      ZnLevel<SMB_QUERY_FILE_STREAM_INFO, ZnLE<&Self::next_entry_offset_>, ZnLE<&Self::filename_len_>,
              ZnLE<&Self::file_size_>, ZnLE<&Self::alloc_size_>, ZnCountedText<&Self::name_, &Self::filename_len_>>,
      UnixBasic<SMB_QUERY_FILE_UNIX_BASIC>, UnixLink<SMB_QUERY_FILE_UNIX_LINK>>;
};
