/*
 * Reads browser messages into records that may be reused, and derives wire counts from list
 * lengths before packing. The packet resets its members by hand, where the two entry types use a
 * shared helper.
 */
#include "netbios/ZnNamingBrowsePacket.h"

uint32_t ZnNamingBrowsePacketQLNMember::Read(const unsigned char*& cursor, uint32_t& remaining) {
  return zn_nbt_detail::ReadAfresh(*this, cursor, remaining);
}

uint32_t ZnNamingBrowsePacketQLNServer::Read(const unsigned char*& cursor, uint32_t& remaining) {
  return zn_nbt_detail::ReadAfresh(*this, cursor, remaining);
}

uint32_t ZnNamingBrowsePacket::Read(const unsigned char*& cursor, uint32_t& remaining) {
  opcode_ = update_count_ = os_major_ = os_minor_ = request_flags_ = election_version_ = 0;
  request_count_ = backup_count_ = product_flag_ = member_count_ = 0;
  periodicity_ = server_type_ = criteria_ = uptime_ = request_token_ = backup_token_ = group_extra_ = 0;
  browser_version_ = signature_ = entry_count_ = product_value_ = 0;
  name_ = workgroup_name_ = ZnBrowseName();
  comment_ = reply_system_name_ = masterbrowser_name_ = backup_servers_ = ZnBrowseString();
  dest_ip_ = sender_ip_ = sender_subnetmask_ = sender_broadcast_ = ZnInetAddr();
  reached_ = 0;
  Dirty();
  const uint32_t ok = ZnSMBCRecord::Read(cursor, remaining);
  // Bit n of reached_ stands for the list numbered n in the layouts. A bit still clear after the
  // read means that list was not reached, so its old entries are dropped here, even when the read
  // failed.
  if ((reached_ & 1) == 0) addresses_.Flush();
  if ((reached_ & 2) == 0) mlist_.Flush();
  if ((reached_ & 4) == 0) qlnservers_.Flush();
  return ok;
}

// The clamp keeps the narrowing cast from wrapping: 300 members give 255, not 44. Opcodes without
// a case leave both counts as they were.
void ZnNamingBrowsePacket::SetCountsFromLists() {
  switch (opcode_) {
    case kAddressList:
      entry_count(static_cast<uint16_t>(addresses_.Length() > 0xFFFF ? 0xFFFF : addresses_.Length()));
      break;
    case kServerList:
      entry_count(static_cast<uint16_t>(qlnservers_.Length() > 0xFFFF ? 0xFFFF : qlnservers_.Length()));
      break;
    case kMemberList: member_count(static_cast<uint8_t>(mlist_.Length() > 0xFF ? 0xFF : mlist_.Length())); break;
  }
}
