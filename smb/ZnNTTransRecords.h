/*
 * Describes the wire images of the NT commands as packed records. Each Layout lists the fields in
 * wire order with no padding between them, so changing a width or the order moves every later
 * field. Data runs both ways: smbnttrans reads NTTransNotifyChange out of the setup words, while
 * smbntcreatex fills ZnNTCreateAndX_RespWords and copies its bytes into the reply.
 */
#pragma once
// The records of the NT dialect's commands: the NT_TRANSACT NOTIFY_CHANGE
// setup words, the NT_TRANSACT CREATE parameter blocks, and the reply words
// of NT_CREATE_ANDX.

#include <cstdint>

#include "smb/ZnInfoFields.h"

// NT_TRANSACT NOTIFY_CHANGE setup words.
class NTTransNotifyChange : public ZnSMBCRecord<NTTransNotifyChange> {
  using Self = NTTransNotifyChange;

  // The fields take 4 + 2 + 1 + 1 = 8 bytes, exactly the four setup words that smbnttrans gathers.
  ZNSMBC_SCALAR(uint32_t, completion_filter)
  ZNSMBC_SCALAR(uint16_t, fid)
  ZNSMBC_SCALAR(uint8_t, watch_tree)
  ZNSMBC_SCALAR(uint8_t, reserved)

 public:
  // smbnttrans builds the record over a cursor and a byte count, then tests IsValid(). Three setup
  // words give only 6 of the 8 bytes, and the request is refused with kInvalidParameter.
  ZNSMBC_READERS(NTTransNotifyChange)

  using Layout =
      ZnSMBCFields<ZnF<&Self::completion_filter_>, ZnF<&Self::fid_>, ZnF<&Self::watch_tree_>, ZnF<&Self::reserved_>>;
};

// NT_TRANSACT CREATE parameter block.
class NTTransCreate : public ZnSMBCRecord<NTTransCreate> {
  using Self = NTTransCreate;
  // Zero-terminated UTF-16LE, in place (the block is aligned).
  struct Name : ZnSMBCUniString<false, true> {
    Name() : ZnSMBCUniString<false, true>(kUTF16LE) {}
  };

  // Thirteen 32-bit fields, the security flags byte and one reserved byte come to 54, so the name
  // starts at an even offset, as 16-bit characters need. The allocation size travels as two
  // halves, low half first.
  ZNSMBC_SCALAR(uint32_t, flags)  // the low 16 bits are used
  ZNSMBC_SCALAR(uint32_t, root_fid)
  ZNSMBC_SCALAR(uint32_t, desired_access)
  ZNSMBC_SCALAR(uint32_t, allocation_size_low)
  ZNSMBC_SCALAR(uint32_t, allocation_size_high)
  ZNSMBC_SCALAR(uint32_t, file_attributes)  // the low 16 bits are used
  ZNSMBC_SCALAR(uint32_t, share_access)
  ZNSMBC_SCALAR(uint32_t, create_disposition)
  ZNSMBC_SCALAR(uint32_t, create_options)
  ZNSMBC_SCALAR(uint32_t, security_descriptor_length)
  ZNSMBC_SCALAR(uint32_t, ea_length)
  ZNSMBC_SCALAR(uint32_t, name_length)
  ZNSMBC_SCALAR(uint32_t, impersonation_level)
  ZNSMBC_SCALAR(uint8_t, security_flags)
  ZNSMBC_MEMBER(Name, name)

 public:
  ZNSMBC_READERS(NTTransCreate)

  using Layout = ZnSMBCFields<ZnF<&Self::flags_>, ZnF<&Self::root_fid_>, ZnF<&Self::desired_access_>,
                              ZnF<&Self::allocation_size_low_>, ZnF<&Self::allocation_size_high_>,
                              ZnF<&Self::file_attributes_>, ZnF<&Self::share_access_>, ZnF<&Self::create_disposition_>,
                              ZnF<&Self::create_options_>, ZnF<&Self::security_descriptor_length_>,
                              ZnF<&Self::ea_length_>, ZnF<&Self::name_length_>, ZnF<&Self::impersonation_level_>,
                              ZnF<&Self::security_flags_>, ZnReserved<1>, ZnStringField<&Self::name_>>;
};

// NT_TRANSACT CREATE answer parameters (69 bytes); the NT_CREATE_ANDX reply
// words carry the same fields behind their AndX header.
class NTTransCreate_Response : public ZnSMBCRecord<NTTransCreate_Response> {
  using Self = NTTransCreate_Response;

  // The reserved byte puts fid at offset 2 and create_action at 4. The sizes add up to 12 bytes
  // before the times, 32 for the times, 20 for attributes and sizes and 5 at the end, 69 in all.
  ZNSMBC_SCALAR(uint8_t, oplock_level)
  ZNSMBC_SCALAR(uint8_t, reserved)
  ZNSMBC_SCALAR(uint16_t, fid)
  ZNSMBC_SCALAR(uint32_t, create_action)
  ZNSMBC_SCALAR(uint32_t, ea_error_offset)
  ZNSMBC_SCALAR(uint64_t, creation_time)
  ZNSMBC_SCALAR(uint64_t, last_access_time)
  ZNSMBC_SCALAR(uint64_t, last_write_time)
  ZNSMBC_SCALAR(uint64_t, change_time)
  ZNSMBC_SCALAR(uint32_t, file_attributes)
  ZNSMBC_SCALAR(uint64_t, allocation_size)
  ZNSMBC_SCALAR(uint64_t, end_of_file)
  ZNSMBC_SCALAR(uint16_t, file_type)
  ZNSMBC_SCALAR(uint16_t, device_state)
  ZNSMBC_SCALAR(uint8_t, directory)

 public:
  ZNSMBC_READERS(NTTransCreate_Response)

  using Layout = ZnSMBCFields<ZnF<&Self::oplock_level_>, ZnF<&Self::reserved_>, ZnF<&Self::fid_>,
                              ZnF<&Self::create_action_>, ZnF<&Self::ea_error_offset_>, ZnF<&Self::creation_time_>,
                              ZnF<&Self::last_access_time_>, ZnF<&Self::last_write_time_>, ZnF<&Self::change_time_>,
                              ZnF<&Self::file_attributes_>, ZnF<&Self::allocation_size_>, ZnF<&Self::end_of_file_>,
                              ZnF<&Self::file_type_>, ZnF<&Self::device_state_>, ZnF<&Self::directory_>>;
};

// The NT_CREATE_ANDX reply words after the AndX header (64 bytes).
class ZnNTCreateAndX_RespWords : public ZnSMBCRecord<ZnNTCreateAndX_RespWords> {
  using Self = ZnNTCreateAndX_RespWords;

  // Leaves out the reserved byte and ea_error_offset of NTTransCreate_Response, 5 bytes in all,
  // hence 64 instead of 69. So fid sits at the odd offset 1 and creation_time at 7, and the fields
  // do not line up with reply words.
  ZNSMBC_SCALAR(uint8_t, oplock_level)
  ZNSMBC_SCALAR(uint16_t, fid)
  ZNSMBC_SCALAR(uint32_t, create_action)
  ZNSMBC_SCALAR(uint64_t, creation_time)
  ZNSMBC_SCALAR(uint64_t, last_access_time)
  ZNSMBC_SCALAR(uint64_t, last_write_time)
  ZNSMBC_SCALAR(uint64_t, change_time)
  ZNSMBC_SCALAR(uint32_t, file_attributes)
  ZNSMBC_SCALAR(uint64_t, allocation_size)
  ZNSMBC_SCALAR(uint64_t, end_of_file)
  ZNSMBC_SCALAR(uint16_t, file_type)
  ZNSMBC_SCALAR(uint16_t, device_state)
  ZNSMBC_SCALAR(uint8_t, directory)

 public:
  // smbntcreatex copies the packed image two bytes at a time into reply words 2 to 33, behind the
  // two AndX words. With oplock level 1 and fid 0x1234 the image starts 01 34 12, so word 2 is
  // 0x3401. The size must stay even, since that loop would drop a last odd byte.
  ZNSMBC_READERS(ZnNTCreateAndX_RespWords)

  using Layout =
      ZnSMBCFields<ZnF<&Self::oplock_level_>, ZnF<&Self::fid_>, ZnF<&Self::create_action_>, ZnF<&Self::creation_time_>,
                   ZnF<&Self::last_access_time_>, ZnF<&Self::last_write_time_>, ZnF<&Self::change_time_>,
                   ZnF<&Self::file_attributes_>, ZnF<&Self::allocation_size_>, ZnF<&Self::end_of_file_>,
                   ZnF<&Self::file_type_>, ZnF<&Self::device_state_>, ZnF<&Self::directory_>>;
};
