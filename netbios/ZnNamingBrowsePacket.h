/*
 * Describes browser messages as types: each record names its members in wire order in Layout, and
 * reading and packing follow that list. The opcode or kind byte stands first and Body after it,
 * because Body's Visit looks at the byte already held to choose the fields that follow. Where a
 * message carries a list, its count comes before it, and Count, MakeEntry and ReadEntry tie the
 * list's number to its count, entry type and entry reader. A sender sets the opcode, fills the
 * members and lists, calls SetCountsFromLists and then packs.
 */
#pragma once
// The browser messages carried by mailslot writes: announcements, elections,
// backup lists and the product's own opcodes, all in one record whose opcode
// decides which fields are on the wire. Numbers are little-endian.

#include <cstdint>

#include "foundation/ZnStructPaddedString.h"
#include "netbios/ZnNBTField.h"

// A 16-byte name field: at most 15 bytes of text and a zero on write; read up
// to the first zero byte, taking the field whole (or what is left of it).
using ZnBrowseName = ZnStructPaddedString<terminator::zero, 16, 0>;
// Text ended by one zero byte.
using ZnBrowseString = ZnStructPaddedString<terminator::zero, 0, 0>;

// One entry of mlist_, with the same fields whatever its kind. The zero-ended comment comes last
// and varies in length, so the start of the next entry is known only once this one has been read.
class ZnNamingBrowsePacketQLNMember : public ZnSMBCRecord<ZnNamingBrowsePacketQLNMember> {
  ZNSMBC_SCALAR(uint8_t, kind)
  ZNSMBC_MEMBER(ZnInetAddr, member_ip)
  ZNSMBC_SCALAR(uint32_t, first_value)
  ZNSMBC_SCALAR(uint32_t, second_value)
  ZNSMBC_MEMBER(ZnBrowseName, server_name)
  ZNSMBC_MEMBER(ZnBrowseString, comment)

 public:
  ZNSMBC_READERS(ZnNamingBrowsePacketQLNMember)
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);

  using M = ZnNamingBrowsePacketQLNMember;
  using Layout = ZnSMBCFields<ZnSelfChecked<ZnF<&M::kind_>>, ZnNBTAddrField<&M::member_ip_>, ZnF<&M::first_value_>,
                              ZnF<&M::second_value_>, ZnF<&M::server_name_>, ZnF<&M::comment_>>;
};

// Kind 0 carries two addresses and six numbers; any other kind is the kind
// byte alone.
class ZnNamingBrowsePacketQLNServer : public ZnSMBCRecord<ZnNamingBrowsePacketQLNServer> {
  ZNSMBC_SCALAR(uint8_t, kind)
  ZNSMBC_MEMBER(ZnInetAddr, ipaddress)
  ZNSMBC_MEMBER(ZnInetAddr, mysource)
  ZNSMBC_SCALAR(uint32_t, value32)
  ZNSMBC_SCALAR(uint8_t, value8)
  ZNSMBC_SCALAR(uint16_t, value16_1)
  ZNSMBC_SCALAR(uint16_t, value16_2)
  ZNSMBC_SCALAR(uint16_t, value16_3)
  ZNSMBC_SCALAR(uint16_t, value16_4)

 public:
  ZNSMBC_READERS(ZnNamingBrowsePacketQLNServer)
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);

  // Layout needs no more than the name of Body here; the definition follows the class, once all
  // the members it points to are declared.
  struct Body;
  using Layout = ZnSMBCFields<ZnSelfChecked<ZnF<&ZnNamingBrowsePacketQLNServer::kind_>>, Body>;
};

struct ZnNamingBrowsePacketQLNServer::Body : ZnNBTSwitch<Body> {
  using S = ZnNamingBrowsePacketQLNServer;
  using Full =
      ZnSMBCFields<ZnNBTAddrField<&S::ipaddress_>, ZnNBTAddrField<&S::mysource_>, ZnF<&S::value32_>, ZnF<&S::value8_>,
                   ZnF<&S::value16_1_>, ZnF<&S::value16_2_>, ZnF<&S::value16_3_>, ZnF<&S::value16_4_>>;
  using All = Full;
  // Turns the run-time kind into a compile-time field list: f is called with the chosen list as
  // its template argument, and its result is handed back. Both calls must therefore return the
  // same type, or the auto return type does not compile.
  template <class F>
  static auto Visit(const S& s, F&& f) {
    if (s.kind_ == 0) return f.template operator()<Full>();
    return f.template operator()<ZnSMBCFields<>>();
  }
};

class ZnNamingBrowsePacket : public ZnSMBCRecord<ZnNamingBrowsePacket> {
 public:
  // The values up to 0x0F are the standard browser protocol's opcodes; those from 0x21 on are the
  // product's own. A new opcode also needs a case in Body's Visit, and one in SetCountsFromLists
  // if it carries a list.
  enum : uint8_t {
    kHostAnnouncement = 0x01,
    kAnnouncementRequest = 0x02,
    kElectionRequest = 0x08,
    kBackupListRequest = 0x09,
    kBackupListResponse = 0x0A,
    kWorkgroupAnnouncement = 0x0C,
    kLocalMasterAnnouncement = 0x0F,
    kAddressList = 0x21,
    kProductFlag = 0x22,
    kSubnetAnnouncement = 0x23,
    kMemberList = 0x24,
    kProductValue = 0x25,
    kServerList = 0x26,
    kBroadcastAnnouncement = 0x27,
  };

 private:
  // One set of members serves all opcodes, and several share a member: periodicity_ is on the wire
  // in announcements, workgroup announcements and subnet announcements alike. A member that the
  // current opcode's field list does not name is neither sent nor filled from the wire.
  ZNSMBC_SCALAR(uint8_t, opcode)
  ZNSMBC_SCALAR(uint8_t, update_count)
  ZNSMBC_SCALAR(uint32_t, periodicity)
  ZNSMBC_MEMBER(ZnBrowseName, name)
  ZNSMBC_SCALAR(uint8_t, os_major)
  ZNSMBC_SCALAR(uint8_t, os_minor)
  ZNSMBC_SCALAR(uint32_t, server_type)
  ZNSMBC_SCALAR(uint16_t, browser_version)
  ZNSMBC_SCALAR(uint16_t, signature)
  ZNSMBC_MEMBER(ZnBrowseString, comment)
  ZNSMBC_SCALAR(uint8_t, request_flags)
  ZNSMBC_MEMBER(ZnBrowseString, reply_system_name)
  ZNSMBC_SCALAR(uint8_t, election_version)
  ZNSMBC_SCALAR(uint32_t, criteria)
  ZNSMBC_SCALAR(uint32_t, uptime)
  ZNSMBC_MEMBER(ZnBrowseString, masterbrowser_name)
  ZNSMBC_SCALAR(uint8_t, request_count)
  ZNSMBC_SCALAR(uint32_t, request_token)
  ZNSMBC_SCALAR(uint8_t, backup_count)
  ZNSMBC_SCALAR(uint32_t, backup_token)
  ZNSMBC_MEMBER(ZnBrowseString, backup_servers)
  ZNSMBC_MEMBER(ZnBrowseName, workgroup_name)
  ZNSMBC_SCALAR(uint32_t, group_extra)
  ZNSMBC_SCALAR(uint16_t, entry_count)
  ZNSMBC_MEMBER(ZnStructList<ZnInetAddr>, addresses)
  ZNSMBC_SCALAR(uint8_t, product_flag)
  ZNSMBC_MEMBER(ZnInetAddr, dest_ip)
  ZNSMBC_MEMBER(ZnInetAddr, sender_ip)
  ZNSMBC_MEMBER(ZnInetAddr, sender_subnetmask)
  ZNSMBC_SCALAR(uint8_t, member_count)
  ZNSMBC_MEMBER(ZnStructList<ZnNamingBrowsePacketQLNMember>, mlist)
  ZNSMBC_SCALAR(uint16_t, product_value)
  ZNSMBC_MEMBER(ZnInetAddr, sender_broadcast)
  ZNSMBC_MEMBER(ZnStructList<ZnNamingBrowsePacketQLNServer>, qlnservers)

 public:
  ZNSMBC_READERS(ZnNamingBrowsePacket)
  // Every field goes back to its default first (lists keep their storage),
  // so nothing of an earlier message survives the read.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);

  // What every sender calls before packing: entry_count and member_count
  // from the list sizes, for the opcodes that carry them (Pack writes the
  // counts as held).
  void SetCountsFromLists();

  // Layout plumbing.
  uint32_t reached_ = 0;
  // Here Bit is the list's number, not a mask: 0 is addresses_, 1 is mlist_, 2 is qlnservers_.
  // Lists 0 and 2 can share entry_count_ because no opcode carries both.
  template <uint32_t Bit>
  uint32_t Count() const {
    if constexpr (Bit == 1) return member_count_;
    return entry_count_;
  }
  // An empty entry of the type that list number Bit holds. The return type differs per number,
  // which works only because if constexpr discards the other returns; a plain if would give auto
  // conflicting types.
  template <uint32_t Bit>
  auto MakeEntry() const {
    if constexpr (Bit == 0) return ZnInetAddr();
    if constexpr (Bit == 1) return ZnNamingBrowsePacketQLNMember();
    if constexpr (Bit == 2) return ZnNamingBrowsePacketQLNServer();
  }
  // The entry's own type decides how it is read, so Bit plays no part here. Read's nonzero result
  // means success and becomes true.
  template <uint32_t Bit, class T>
  bool ReadEntry(T& e, const unsigned char*& cursor, uint32_t& remaining) {
    return e.Read(cursor, remaining) != 0;
  }
  struct Body;
  using Layout = ZnSMBCFields<ZnSelfChecked<ZnF<&ZnNamingBrowsePacket::opcode_>>, Body>;
};

// Holds one field list per message shape, and the order inside each list is the order on the wire,
// so moving a field changes the format. The numbers given to the list fields must agree with
// Count, MakeEntry and the reached_ bits tested in Read: list 2 goes with mask 4. A member added
// to the packet belongs in All too, or equality overlooks it.
struct ZnNamingBrowsePacket::Body : ZnNBTSwitch<Body> {
  using P = ZnNamingBrowsePacket;
  using Announcement = ZnSMBCFields<ZnF<&P::update_count_>, ZnF<&P::periodicity_>, ZnF<&P::name_>, ZnF<&P::os_major_>,
                                    ZnF<&P::os_minor_>, ZnF<&P::server_type_>, ZnF<&P::browser_version_>,
                                    ZnF<&P::signature_>, ZnF<&P::comment_>>;
  using AnnouncementRequest = ZnSMBCFields<ZnF<&P::request_flags_>, ZnF<&P::reply_system_name_>>;
  using Election = ZnSMBCFields<ZnF<&P::election_version_>, ZnF<&P::criteria_>, ZnF<&P::uptime_>, ZnReserved<4>,
                                ZnF<&P::masterbrowser_name_>>;
  using BackupRequest = ZnSMBCFields<ZnF<&P::request_count_>, ZnF<&P::request_token_>>;
  using BackupResponse = ZnSMBCFields<ZnF<&P::backup_count_>, ZnF<&P::backup_token_>, ZnF<&P::backup_servers_>>;
  using Workgroup =
      ZnSMBCFields<ZnF<&P::update_count_>, ZnF<&P::periodicity_>, ZnF<&P::workgroup_name_>, ZnF<&P::os_major_>,
                   ZnF<&P::os_minor_>, ZnF<&P::server_type_>, ZnF<&P::group_extra_>, ZnF<&P::masterbrowser_name_>>;
  using AddressList = ZnSMBCFields<ZnF<&P::entry_count_>, ZnNBTListField<&P::addresses_, 0>>;
  using ProductFlag = ZnSMBCFields<ZnSelfChecked<ZnF<&P::product_flag_>>, ZnNBTAddrField<&P::dest_ip_>,
                                   ZnNBTAddrField<&P::sender_ip_>, ZnF<&P::workgroup_name_>>;
  using Subnet = ZnSMBCFields<ZnNBTAddrField<&P::dest_ip_>, ZnNBTAddrField<&P::sender_ip_>,
                              ZnNBTAddrField<&P::sender_subnetmask_>, ZnF<&P::periodicity_>, ZnF<&P::workgroup_name_>>;
  using Members = ZnSMBCFields<ZnNBTAddrField<&P::dest_ip_>, ZnNBTAddrField<&P::sender_ip_>, ZnF<&P::workgroup_name_>,
                               ZnF<&P::member_count_>, ZnNBTListField<&P::mlist_, 1>>;
  using Value = ZnSMBCFields<ZnNBTAddrField<&P::dest_ip_>, ZnNBTAddrField<&P::sender_ip_>, ZnF<&P::product_value_>>;
  using Servers = ZnSMBCFields<ZnF<&P::entry_count_>, ZnNBTListField<&P::qlnservers_, 2>>;
  using Broadcast =
      ZnSMBCFields<ZnNBTAddrField<&P::dest_ip_>, ZnNBTAddrField<&P::sender_ip_>, ZnNBTAddrField<&P::sender_broadcast_>>;
  // Every member, for equality whatever the opcode.
  using All =
      ZnSMBCFields<ZnF<&P::update_count_>, ZnF<&P::periodicity_>, ZnF<&P::name_>, ZnF<&P::os_major_>,
                   ZnF<&P::os_minor_>, ZnF<&P::server_type_>, ZnF<&P::browser_version_>, ZnF<&P::signature_>,
                   ZnF<&P::comment_>, ZnF<&P::request_flags_>, ZnF<&P::reply_system_name_>, ZnF<&P::election_version_>,
                   ZnF<&P::criteria_>, ZnF<&P::uptime_>, ZnF<&P::masterbrowser_name_>, ZnF<&P::request_count_>,
                   ZnF<&P::request_token_>, ZnF<&P::backup_count_>, ZnF<&P::backup_token_>, ZnF<&P::backup_servers_>,
                   ZnF<&P::workgroup_name_>, ZnF<&P::group_extra_>, ZnF<&P::entry_count_>,
                   ZnNBTListField<&P::addresses_, 0>, ZnF<&P::product_flag_>, ZnNBTAddrField<&P::dest_ip_>,
                   ZnNBTAddrField<&P::sender_ip_>, ZnNBTAddrField<&P::sender_subnetmask_>, ZnF<&P::member_count_>,
                   ZnNBTListField<&P::mlist_, 1>, ZnF<&P::product_value_>, ZnNBTAddrField<&P::sender_broadcast_>,
                   ZnNBTListField<&P::qlnservers_, 2>>;

  // Chooses by opcode_, so the opcode must be set before packing and read before the body;
  // Layout's order sees to the latter. As every case returns f's result, f has to give the same
  // type for every field list.
  template <class F>
  static auto Visit(const P& p, F&& f) {
    switch (p.opcode_) {
      // Both announcements have the same shape and differ on the wire only in the opcode byte.
      case kHostAnnouncement:
      case kLocalMasterAnnouncement: return f.template operator()<Announcement>();
      case kAnnouncementRequest: return f.template operator()<AnnouncementRequest>();
      case kElectionRequest: return f.template operator()<Election>();
      case kBackupListRequest: return f.template operator()<BackupRequest>();
      case kBackupListResponse: return f.template operator()<BackupResponse>();
      // Runs parallel to Announcement: group_extra_ takes the 32 bits that browser_version_ and
      // signature_ fill there with 16 each, and masterbrowser_name_ stands where the comment would
      // be.
      case kWorkgroupAnnouncement: return f.template operator()<Workgroup>();
      case kAddressList: return f.template operator()<AddressList>();
      case kProductFlag: return f.template operator()<ProductFlag>();
      case kSubnetAnnouncement: return f.template operator()<Subnet>();
      // The count is a single byte here, so one message announces at most 255 members, against
      // 65535 entries for the two lists counted by entry_count_.
      case kMemberList: return f.template operator()<Members>();
      case kProductValue: return f.template operator()<Value>();
      case kServerList: return f.template operator()<Servers>();
      case kBroadcastAnnouncement: return f.template operator()<Broadcast>();
    }
    // An opcode without a case, such as 0x0B, has no body fields: the opcode byte is all that the
    // layout covers, and a read leaves the other members at their defaults.
    return f.template operator()<ZnSMBCFields<>>();
  }
};
