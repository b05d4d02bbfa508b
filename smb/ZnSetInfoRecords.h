#pragma once
// The request record of TRANS2 SET_PATH_INFORMATION and SET_FILE_INFORMATION
// (one information level read from the request's data block) and the
// two-byte parameter block of their answer.

#include <cstdint>

#include "foundation/ZnPacket.h"
#include "smb/ZnQueryInfoRecords.h"

class ZnSMBtrans2_setfileinfo : public ZnFileInfoRecord<ZnSMBtrans2_setfileinfo> {
  using Self = ZnSMBtrans2_setfileinfo;

  ZNSMBC_SCALAR(uint32_t, disposition)
  ZNSMBC_SCALAR(uint64_t, allocation)

 public:
  ZN_FILEINFO_READERS(ZnSMBtrans2_setfileinfo)

  // The basic level passed through to the NT information class: the four
  // times of the basic level, then a 32-bit attribute word whose first byte
  // holds the DOS attributes, and four reserved bytes.
  using PassedThroughBasic =
      ZnLevel<SMB_SET_FILE_BASIC_INFORMATION, ZnLE<&Self::creation_dce_>, ZnLE<&Self::access_dce_>,
              ZnLE<&Self::modification_dce_>, ZnLE<&Self::last_write_dce_>, ZnAttrByte<&Self::attribute_>, ZnZeros<6>>;

  // Level 2 sets extended attributes: its block is an EA list, of which the
  // list's length comes first. The disposition level carries the one
  // DeletePending byte that clients send (a longer block is read by its
  // first byte). The allocation level carries the 64-bit allocation size.
  using Layout = ZnLevelSwitch<&Self::level_, Standard, ZnLevel<SMB_INFO_SET_EAS, ZnLE<&Self::ea_list_size_>>, AllEas,
                               Basic<SMB_SET_FILE_BASIC_INFO>, PassedThroughBasic,
                               ZnLevel<SMB_SET_FILE_DISPOSITION_INFO, ZnLE<&Self::disposition_, 1>>,
                               ZnLevel<SMB_SET_FILE_ALLOCATION_INFO, ZnLE<&Self::allocation_>>,
                               ZnLevel<SMB_SET_FILE_END_OF_FILE_INFO, ZnLE<&Self::file_size_>>,
                               UnixBasic<SMB_SET_FILE_UNIX_BASIC>, UnixLink<SMB_SET_FILE_UNIX_LINK>>;
};

class ZnSMBtrans2_setfileinforesp : public ZnSMBCRecord<ZnSMBtrans2_setfileinforesp> {
  ZNSMBC_SCALAR(uint16_t, ea_error_offset)

 public:
  using Layout = ZnSMBCFields<ZnF<&ZnSMBtrans2_setfileinforesp::ea_error_offset_>>;
};
