#pragma once
// The parameter blocks of the TRANS2 OPEN2 and CREATE_DIRECTORY answers, and
// the OPEN2 request's parameter block.

#include <cstdint>

#include "smb/ZnInfoFields.h"

// The file type, device state and action words of an open's answer.
using SMB_ADDITIONALTYPE = ZnSMBScalar<uint16_t, struct SMB_ADDITIONALTYPE_tag>;
using SMB_IPCSTATE = ZnSMBScalar<uint16_t, struct SMB_IPCSTATE_tag>;
using SMB_ACTIONTAKEN = ZnSMBScalar<uint16_t, struct SMB_ACTIONTAKEN_tag>;

// The OPEN2 answer: always the whole 30-byte block, which clients read
// whatever they asked for; the file's facts (flags bit 0) and the
// extended-attribute length (bit 3) are zeros unless asked for.
class ZnSMBtrans2_openinfo : public ZnSMBCRecord<ZnSMBtrans2_openinfo> {
  using Self = ZnSMBtrans2_openinfo;

  bool additional_;
  bool eaLength_;

  ZNSMBC_SCALAR(uint16_t, fid)
  ZNSMBC_SCALAR(SMB_FILEATTRIBUTE, attribute)
  ZNSMBC_SCALAR(SMB_TIME_1970, lastmodification)
  ZNSMBC_SCALAR(uint32_t, data_size)
  ZNSMBC_SCALAR(SMB_FILEMODE, access_allowed)
  ZNSMBC_SCALAR(SMB_ADDITIONALTYPE, type)
  ZNSMBC_SCALAR(SMB_IPCSTATE, state)
  ZNSMBC_SCALAR(SMB_ACTIONTAKEN, action_taken)
  ZNSMBC_SCALAR(uint32_t, unique_id)
  ZNSMBC_SCALAR(uint16_t, ea_error_offset)
  ZNSMBC_SCALAR(uint32_t, ea_length)

 public:
  static constexpr uint16_t kAdditional = 0x0001;
  static constexpr uint16_t kEALength = 0x0008;

  explicit ZnSMBtrans2_openinfo(unsigned short flags)
      : additional_((flags & kAdditional) != 0), eaLength_((flags & kEALength) != 0), flags_(flags) {}
  unsigned short Flags() const { return flags_; }

  template <class D>
  using Additional = ZnIfElseZeros<&Self::additional_, D>;
  using Layout = ZnSMBCFields<ZnLE<&Self::fid_>, Additional<ZnAttrByte<&Self::attribute_>>,
                              Additional<ZnLE<&Self::lastmodification_>>, Additional<ZnLE<&Self::data_size_>>,
                              Additional<ZnLE<&Self::access_allowed_>>, Additional<ZnLE<&Self::type_>>,
                              Additional<ZnLE<&Self::state_>>, ZnLE<&Self::action_taken_>, ZnLE<&Self::unique_id_>,
                              ZnLE<&Self::ea_error_offset_>, ZnIfElseZeros<&Self::eaLength_, ZnLE<&Self::ea_length_>>>;

 private:
  unsigned short flags_;
};

// The CREATE_DIRECTORY answer.
class ZnSMBtrans2_mkdirinfo : public ZnSMBCRecord<ZnSMBtrans2_mkdirinfo> {
  ZNSMBC_SCALAR(uint16_t, ea_error_offset)

 public:
  using Layout = ZnSMBCFields<ZnF<&ZnSMBtrans2_mkdirinfo::ea_error_offset_>>;
};

// The OPEN2 request's parameter block, up to the allocation size (the
// reserved words and the name are not read).
class ZnSMBtrans2open_params : public ZnSMBCRecord<ZnSMBtrans2open_params> {
  using Self = ZnSMBtrans2open_params;

  ZNSMBC_SCALAR(uint8_t, flag_additional)
  ZNSMBC_SCALAR(uint8_t, flag_exclusive_oplock)
  ZNSMBC_SCALAR(uint8_t, flag_batch_oplock)
  ZNSMBC_SCALAR(uint8_t, flag_ea_length)
  ZNSMBC_SCALAR(uint16_t, access_mode)
  ZNSMBC_SCALAR(uint16_t, search_attributes)
  ZNSMBC_SCALAR(uint16_t, file_attributes)
  ZNSMBC_SCALAR(uint32_t, creation_time)
  ZNSMBC_SCALAR(uint16_t, open_function)
  ZNSMBC_SCALAR(uint32_t, allocation_size)

 public:
  ZNSMBC_READERS(ZnSMBtrans2open_params)
  // The flags word as the four bits it carries.
  unsigned short Flags() const {
    return static_cast<unsigned short>(flag_additional_ | flag_exclusive_oplock_ << 1 | flag_batch_oplock_ << 2 |
                                       flag_ea_length_ << 3);
  }

  using Layout = ZnSMBCFields<
      ZnBitWord<2, ZnBit<&Self::flag_additional_, 1>, ZnBit<&Self::flag_exclusive_oplock_, 1>,
                ZnBit<&Self::flag_batch_oplock_, 1>, ZnBit<&Self::flag_ea_length_, 1>, ZnBitPad<4>, ZnBitPad<8>>,
      ZnF<&Self::access_mode_>, ZnF<&Self::search_attributes_>, ZnF<&Self::file_attributes_>,
      ZnF<&Self::creation_time_>, ZnF<&Self::open_function_>, ZnF<&Self::allocation_size_>>;
};

// The OPEN2 answer as made from a request record: the open-info layout (the
// whole block always) with the attributes as a whole 16-bit word.
class ZnSMBtrans2open_rparams : public ZnSMBCRecord<ZnSMBtrans2open_rparams> {
  using Self = ZnSMBtrans2open_rparams;

  bool additional_;
  bool eaLength_;

  ZNSMBC_SCALAR(uint16_t, fid)
  ZNSMBC_SCALAR(uint16_t, file_attributes)
  ZNSMBC_SCALAR(uint32_t, creation_time)
  ZNSMBC_SCALAR(uint32_t, file_data_size)
  ZNSMBC_SCALAR(uint16_t, access_mode)
  ZNSMBC_SCALAR(uint16_t, resource_type)
  ZNSMBC_SCALAR(uint16_t, nm_pipe_status)
  ZNSMBC_SCALAR(uint16_t, action_taken)
  ZNSMBC_SCALAR(uint32_t, unique_id)
  ZNSMBC_SCALAR(uint16_t, extended_attribute_error_offset)
  ZNSMBC_SCALAR(uint32_t, extended_attribute_length)

 public:
  explicit ZnSMBtrans2open_rparams(const ZnSMBtrans2open_params& request)
      : additional_(request.flag_additional() != 0), eaLength_(request.flag_ea_length() != 0) {}

  template <class D>
  using Additional = ZnIfElseZeros<&Self::additional_, D>;
  using Layout = ZnSMBCFields<ZnLE<&Self::fid_>, Additional<ZnLE<&Self::file_attributes_>>,
                              Additional<ZnLE<&Self::creation_time_>>, Additional<ZnLE<&Self::file_data_size_>>,
                              Additional<ZnLE<&Self::access_mode_>>, Additional<ZnLE<&Self::resource_type_>>,
                              Additional<ZnLE<&Self::nm_pipe_status_>>, ZnLE<&Self::action_taken_>,
                              ZnLE<&Self::unique_id_>, ZnLE<&Self::extended_attribute_error_offset_>,
                              ZnIfElseZeros<&Self::eaLength_, ZnLE<&Self::extended_attribute_length_>>>;
};
