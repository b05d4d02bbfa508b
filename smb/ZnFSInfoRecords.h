/*
 * Describes, as a compile-time table, which fields each information level sends and in what order.
 * The constructor stores the level, the caller fills the facts that level needs, and Layout picks
 * the matching field list by info_level_. Levels share members, so one stored value such as the
 * serial number or sector size can appear in several answers, at different widths. Lengths and
 * constants come from member functions that the table names.
 */
#pragma once
// The answer record of TRANS2 QUERY_FS_INFORMATION: one file-system
// information level packed from the volume facts. Packed only: a label or
// name is counted by a length the record computes.

#include <cstdint>

#include "foundation/ZnStructUniString.h"
#include "smb/ZnInfoFields.h"

// The file-system information levels (CIFS names).
enum ZnFSInfoLevel : uint16_t {
  SMB_INFO_ALLOCATION = 0x001,
  SMB_INFO_VOLUME = 0x002,
  SMB_QUERY_FS_LABEL_INFO = 0x101,
  SMB_QUERY_FS_VOLUME_INFO = 0x102,
  SMB_QUERY_FS_SIZE_INFO = 0x103,
  SMB_QUERY_FS_DEVICE_INFO = 0x104,
  SMB_QUERY_FS_ATTRIBUTE_INFO = 0x105,
  // Answered with a block of 84 zeros followed by the value of Word301.
  SMB_QUERY_FS_LEVEL_0x301 = 0x301,
};

class ZnSMBtrans2_fsinfo : public ZnSMBCRecord<ZnSMBtrans2_fsinfo> {
  using Self = ZnSMBtrans2_fsinfo;

  uint16_t info_level_;
  // Layout does not consult this flag; the text members carry their own encoding, as Encoding()
  // shows for the label.
  bool unicode_;

  uint32_t VolumeLabelBytes();
  uint32_t UnicodeLabelBytes();
  uint32_t NativeFSBytes();
  // A function although the value is fixed, because ZnComputed takes a member function.
  uint32_t DeviceType() { return 7; }  // a disk
  uint32_t DeviceCharacteristics() { return 0x10; }
  uint32_t Word301() { return 0x100; }

  // The allocation level sends the 32-bit unit counts and the size level the separate 64-bit ones;
  // neither is derived from the other here, so the pair for the requested level has to be set.
  ZNSMBC_SCALAR(uint32_t, file_system_id)
  ZNSMBC_SCALAR(uint32_t, sectors_per_allocation_unit)
  ZNSMBC_SCALAR(uint32_t, number_of_allocation_units)
  ZNSMBC_SCALAR(uint32_t, available_allocation_units)
  ZNSMBC_SCALAR(uint32_t, bytes_per_sector)
  ZNSMBC_SCALAR(uint32_t, volume_serial_no)
  ZNSMBC_MEMBER(ZnStructUniStringT<terminator::none>, volume_label)
  ZNSMBC_MEMBER(ZnStructUniStringT<terminator::zero>, volume_label_unicode)
  ZNSMBC_SCALAR(SMB_TIME_DCE, creation_time)
  ZNSMBC_SCALAR(uint16_t, reserved)
  ZNSMBC_SCALAR(uint64_t, total_units_64)
  ZNSMBC_SCALAR(uint64_t, free_units_64)
  ZNSMBC_SCALAR(uint32_t, fs_attributes)
  ZNSMBC_SCALAR(uint32_t, max_name_length)
  ZNSMBC_MEMBER(ZnStructUniStringT<terminator::none>, nativefs_unicode)

 public:
  // The largest value the one-byte label count can hold. The count and the clipped text both use
  // this limit and so agree: a 300-byte label is counted as 255.
  static constexpr uint32_t kLabelCountMax = 255;

  ZnSMBtrans2_fsinfo(unsigned short level, bool unicode);

  unsigned short Level() const { return info_level_; }
  bool Unicode() const { return unicode_; }
  unsigned int Encoding() const { return volume_label_.Encoding(); }
  // Static, so a level can be tested before a record is built. It asks Layout itself, which keeps
  // the answer in step with the table when a level is added.
  static bool Served(unsigned short level);

  // The allocation level is the 18-byte block clients read: its
  // bytes-per-sector field is 16 bits wide.
  using Layout = ZnLevelSwitch<
      &Self::info_level_,
      ZnLevel<SMB_INFO_ALLOCATION, ZnLE<&Self::file_system_id_>, ZnLE<&Self::sectors_per_allocation_unit_>,
              ZnLE<&Self::number_of_allocation_units_>, ZnLE<&Self::available_allocation_units_>,
              ZnSaturated<&Self::bytes_per_sector_, 2>>,
      ZnLevel<SMB_INFO_VOLUME, ZnLE<&Self::volume_serial_no_>, ZnComputed<&Self::VolumeLabelBytes, 1>,
              ZnClippedText<&Self::volume_label_, kLabelCountMax>>,
      ZnLevel<SMB_QUERY_FS_LABEL_INFO, ZnComputed<&Self::UnicodeLabelBytes, 4>,
              ZnRestText<&Self::volume_label_unicode_>>,
      ZnLevel<SMB_QUERY_FS_VOLUME_INFO, ZnLE<&Self::creation_time_>, ZnLE<&Self::volume_serial_no_>,
              ZnComputed<&Self::UnicodeLabelBytes, 4>, ZnLE<&Self::reserved_>,
              ZnRestText<&Self::volume_label_unicode_>>,
      ZnLevel<SMB_QUERY_FS_SIZE_INFO, ZnLE<&Self::total_units_64_>, ZnLE<&Self::free_units_64_>,
              ZnLE<&Self::sectors_per_allocation_unit_>, ZnLE<&Self::bytes_per_sector_>>,
      ZnLevel<SMB_QUERY_FS_DEVICE_INFO, ZnComputed<&Self::DeviceType, 4>, ZnComputed<&Self::DeviceCharacteristics, 4>>,
      ZnLevel<SMB_QUERY_FS_ATTRIBUTE_INFO, ZnLE<&Self::fs_attributes_>, ZnLE<&Self::max_name_length_>,
              ZnComputed<&Self::NativeFSBytes, 4>, ZnClippedText<&Self::nativefs_unicode_, UINT32_MAX>>,
      ZnLevel<SMB_QUERY_FS_LEVEL_0x301, ZnZeros<84>, ZnComputed<&Self::Word301, 4>>>;
};
