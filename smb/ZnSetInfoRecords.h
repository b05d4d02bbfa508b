#pragma once
// The request record of TRANS2 SET_PATH_INFORMATION and SET_FILE_INFORMATION
// (one information level read from the request's data block) and the
// two-byte parameter block of their answer.

#include <cstdint>

#include "foundation/ZnPacket.h"
#include "smb/ZnQueryInfoRecords.h"

class ZnSMBtrans2_setfileinfo : public ZnSMBCRecord<ZnSMBtrans2_setfileinfo> {
  using Self = ZnSMBtrans2_setfileinfo;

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
  ZNSMBC_SCALAR(uint32_t, disposition)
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
  ZnSMBtrans2_setfileinfo(unsigned short level, unsigned int encoding);
  ZnSMBtrans2_setfileinfo(const ZnPacket& packet, unsigned short level, unsigned int encoding);
  ZnSMBtrans2_setfileinfo(const unsigned char*& cursor, unsigned int& remaining, unsigned short level,
                          unsigned int encoding);

  using ZnSMBCRecord::Read;
  uint32_t Read(const unsigned char*& cursor, unsigned int& remaining, unsigned short level, unsigned int encoding);

  unsigned short Level() const { return level_; }
  unsigned int Encoding() const { return encoding_; }

  // The disposition level carries the one DeletePending byte that clients
  // send (a longer block is read by its first byte).
  using Layout = ZnLevelSwitch<
      &Self::level_,
      ZnLevel<SMB_INFO_STANDARD, ZnLE<&Self::creation_date_>, ZnLE<&Self::creation_time_>, ZnLE<&Self::access_date_>,
              ZnLE<&Self::access_time_>, ZnLE<&Self::modification_date_>, ZnLE<&Self::modification_time_>,
              ZnLE<&Self::data_size_>, ZnLE<&Self::allocation_size_>, ZnAttrByte<&Self::attribute_>>,
      ZnLevel<SMB_INFO_QUERY_EA_SIZE, ZnLE<&Self::creation_date_>, ZnLE<&Self::creation_time_>,
              ZnLE<&Self::access_date_>, ZnLE<&Self::access_time_>, ZnLE<&Self::modification_date_>,
              ZnLE<&Self::modification_time_>, ZnLE<&Self::data_size_>, ZnLE<&Self::allocation_size_>,
              ZnAttrByte<&Self::attribute_>, ZnLE<&Self::ea_size_>>,
      ZnLevel<SMB_INFO_QUERY_ALL_EAS, ZnLE<&Self::ea_list_size_>>,
      ZnLevel<SMB_SET_FILE_BASIC_INFO, ZnLE<&Self::creation_dce_>, ZnLE<&Self::access_dce_>,
              ZnLE<&Self::modification_dce_>, ZnLE<&Self::last_write_dce_>, ZnAttrByte<&Self::attribute_>,
              ZnLE<&Self::basic_ea_size_>>,
      ZnLevel<SMB_SET_FILE_DISPOSITION_INFO, ZnLE<&Self::disposition_, 1>>,
      ZnLevel<SMB_SET_FILE_ALLOCATION_INFO, ZnLE<&Self::ea_list_size_>>,
      ZnLevel<SMB_SET_FILE_END_OF_FILE_INFO, ZnLE<&Self::file_size_>>,
      ZnLevel<SMB_SET_FILE_UNIX_BASIC, ZnLE<&Self::EndOfFile_>, ZnLE<&Self::LastStatusChange_>,
              ZnLE<&Self::LastAccessTime_>, ZnLE<&Self::LastModificationTime_>, ZnLE<&Self::Uid_>, ZnLE<&Self::Gid_>,
              ZnLE<&Self::Type_>, ZnLE<&Self::DevMajor_>, ZnLE<&Self::DevMinor_>, ZnLE<&Self::UniqueId_>,
              ZnLE<&Self::Permissions_>, ZnLE<&Self::NumLinks_>>,
      ZnLevel<SMB_SET_FILE_UNIX_LINK, ZnRestText<&Self::LinkDest_>>>;

private:
  void Defaults();
};

class ZnSMBtrans2_setfileinforesp : public ZnSMBCRecord<ZnSMBtrans2_setfileinforesp> {
  ZNSMBC_SCALAR(uint16_t, ea_error_offset)

public:
  using Layout = ZnSMBCFields<ZnF<&ZnSMBtrans2_setfileinforesp::ea_error_offset_>>;
};
