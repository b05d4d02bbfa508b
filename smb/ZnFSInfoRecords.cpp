/*
 * Supplies the lengths that the record's layout writes ahead of its text fields, and stamps the
 * creation time at construction.
 */
#include "smb/ZnFSInfoRecords.h"

#include <algorithm>

ZnSMBtrans2_fsinfo::ZnSMBtrans2_fsinfo(unsigned short level, bool unicode) : info_level_(level), unicode_(unicode) {
  creation_time_ = SMB_TIME_DCE::Now();
}

bool ZnSMBtrans2_fsinfo::Served(unsigned short level) { return Layout::Known(level); }

uint32_t ZnSMBtrans2_fsinfo::VolumeLabelBytes() { return std::min(volume_label_.HowBig(), kLabelCountMax); }

uint32_t ZnSMBtrans2_fsinfo::UnicodeLabelBytes() {
  const uint32_t n = volume_label_unicode_.HowBig();
  const uint32_t terminator = volume_label_unicode_.CharLength();
  // The count leaves out the terminator: 10 bytes with a 2-byte terminator give 8. The comparison
  // keeps the unsigned subtraction from wrapping.
  return n > terminator ? n - terminator : 0;
}

uint32_t ZnSMBtrans2_fsinfo::NativeFSBytes() { return nativefs_unicode_.HowBig(); }
