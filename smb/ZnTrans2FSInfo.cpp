// TRANS2 QUERY_FS_INFORMATION: the volume behind the share.

#include "smb/ZnConnectionTree.h"
#include "smb/ZnFSInfoRecords.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnTrans2Support.h"

namespace {

// Only a flag of exactly 1 sets its bit: flag1 and flag2 at 1 with the others at 0 give 0x10 |
// 0x01 | 0x02 = 0x13.
uint32_t Attributes(const ZnConnectionTree::VolumeInfo& info) {
  uint32_t attributes = 0x10;  // the volume keeps Unicode names
  if (info.flag1 == 1) attributes |= 0x01;
  if (info.flag2 == 1) attributes |= 0x02;
  if (info.flag3 == 1) attributes |= 0x04;
  if (info.flag4 == 1) attributes |= 0x08;
  return attributes;
}

}  // namespace

unsigned int ZnConnectionTree::smbtrans2qfsinfo(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_UINT16 level) {
  // The level is checked first, so an unknown one is refused before the user is switched or the
  // volume is asked.
  if (!ZnSMBtrans2_fsinfo::Served(level)) {
    request.SetError(ZnSMBErr::ERRDOS_ERRunknownlevel);
    return 1;
  }
  if (SetUserContext(request) != 0) return 1;
  VolumeInfo info;
  ZnTimeVal now;
  now.now();
  // Presets the creation time, so the present time is answered if GetVolumeInfo leaves these two
  // members alone.
  info.creationSeconds = now.Seconds();
  info.creationMicroseconds = now.Micro();
  const uint32_t error = GetVolumeInfo(request, info);
  if (error != 0) {
    request.SetError(error);
    return 1;
  }

  // The fields are filled whatever the level is; the level given here selects which of them the
  // record writes.
  ZnSMBtrans2_fsinfo record(level, request.Unicode());
  record.file_system_id(info.serial);
  record.sectors_per_allocation_unit(info.sectorsPerUnit);
  record.number_of_allocation_units(info.totalUnits);
  record.available_allocation_units(info.freeUnits);
  record.bytes_per_sector(info.bytesPerSector);
  record.volume_serial_no(info.serial);
  const ZnUniString label = VolumeLabel();
  // The same label goes in twice, for different levels: in the request's encoding without a
  // terminator, and as zero-terminated UTF-16LE.
  record.volume_label(ZnStructUniStringT<terminator::none>(label, request.EncPacket()));
  record.volume_label_unicode(ZnStructUniStringT<terminator::zero>(label, kUTF16LE));
  record.creation_time(SMB_TIME_DCE(ZnTimeVal(info.creationSeconds, info.creationMicroseconds)));
  record.reserved(0);
  record.total_units_64(info.totalUnits);
  record.free_units_64(info.freeUnits);
  record.fs_attributes(Attributes(info));
  record.max_name_length(info.maximumNameLength);
  record.nativefs_unicode(ZnStructUniStringT<terminator::none>(GetVolumeFSType(), kUTF16LE));

  // Stays empty: this answer carries its result in the data block alone.
  ZnTrans2Buffer parameters;
  ZnTrans2Buffer data;
  if (!ZnTrans2Support::Append(data, record)) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnomem);
    return 1;
  }
  return ZnTrans2Support::Send(*this, request, common, parameters, data);
}
