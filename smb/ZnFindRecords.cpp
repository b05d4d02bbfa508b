/*
 * Supplies what the entry's Layout asks for while it packs: times that start as now, and lengths
 * worked out from the names.
 */
#include "smb/ZnFindRecords.h"

ZnSMBtrans2dir_entry::ZnSMBtrans2dir_entry(unsigned short level, bool resumeKeys, bool unicode)
    : info_level_(level), resume_keys_(resumeKeys), unicode_(unicode) {
  ctime_dce_ = SMB_TIME_DCE::Now();
  atime_dce_ = SMB_TIME_DCE::Now();
  mtime_dce_ = SMB_TIME_DCE::Now();
}

bool ZnSMBtrans2dir_entry::Served(unsigned short level) { return Layout::Known(level); }

uint32_t ZnSMBtrans2dir_entry::NextOffset() { return Layout::Size(*this); }

uint32_t ZnSMBtrans2dir_entry::LongNameBytes() { return longname_.HowBig(); }

// Capped like the clipped name, so the one-byte count cannot wrap.
uint32_t ZnSMBtrans2dir_entry::ShortNameCount() { return std::min(longname_.HowBig(), kShortCountMax); }

uint32_t ZnSMBtrans2dir_entry::ShortNameBytes() { return std::min(shortname_.HowBig(), kShortNameSlot); }

uint32_t ZnSMBtrans2dir_entry::Level4Length() { return ShortNameCount() + 34; }

uint32_t ZnSMBtrans2dir_entry::NameOffset() {
  // Called for its side effect: the layout's offset mark sets name_at_.
  HowBig();
  return name_at_;
}
