#pragma once
// The browse-list dump files through which the master browser hands its
// server and workgroup lists to the session processes: the entry and list
// records, the one mapping of a workgroup to its file name, and the writer
// and reader of the files. Little-endian numbers, addresses in network order.

#include <cstdint>

#include "foundation/ZnStructPaddedString.h"
#include "foundation/ZnUniString.h"
#include "netbios/ZnNBTField.h"

// A zero-terminated 8-bit text of free length, in the NetBIOS-name encoding.
using ZnBrowseDumpText = ZnStructPaddedString<terminator::zero, 0, 0>;

class ZnBrowseEntryDump : public ZnSMBCRecord<ZnBrowseEntryDump> {
  ZNSMBC_MEMBER(ZnBrowseDumpText, name)
  ZNSMBC_MEMBER(ZnBrowseDumpText, comment)
  ZNSMBC_MEMBER(ZnInetAddr, ipaddress)
  // The announced server-type bits.
  ZNSMBC_SCALAR(uint32_t, type)
  // When the entry lapses, whole seconds since 1970 UTC.
  ZNSMBC_SCALAR(uint32_t, expiry)
  // Server lists: the broadcast address of the entry's subnet (first octet
  // in the top byte); workgroup lists: the netmask's leading one bits.
  ZNSMBC_SCALAR(uint32_t, subnet)

 public:
  ZNSMBC_READERS(ZnBrowseEntryDump)
  // Every field goes back to its default first.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);

  using E = ZnBrowseEntryDump;
  using Layout = ZnSMBCFields<ZnF<&E::name_>, ZnF<&E::comment_>, ZnNBTAddrField<&E::ipaddress_>, ZnF<&E::type_>,
                              ZnF<&E::expiry_>, ZnReserved<4>, ZnF<&E::subnet_>>;
};

class ZnBrowseListDump : public ZnSMBCRecord<ZnBrowseListDump> {
  ZNSMBC_SCALAR(uint32_t, count)
  ZNSMBC_MEMBER(ZnStructList<ZnBrowseEntryDump>, entries)

 public:
  ZNSMBC_READERS(ZnBrowseListDump)
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);
  // What every writer does before packing: count from the entry list.
  void SetCountFromList();

  // Layout plumbing.
  uint32_t reached_ = 0;
  template <uint32_t Bit>
  uint32_t Count() const {
    return count_;
  }
  template <uint32_t Bit>
  ZnBrowseEntryDump MakeEntry() const {
    return ZnBrowseEntryDump();
  }
  template <uint32_t Bit>
  bool ReadEntry(ZnBrowseEntryDump& e, const unsigned char*& cursor, uint32_t& remaining) {
    return e.Read(cursor, remaining) != 0;
  }
  using Layout =
      ZnSMBCFields<ZnSelfChecked<ZnF<&ZnBrowseListDump::count_>>, ZnNBTListField<&ZnBrowseListDump::entries_, 0>>;
};

// 0: the servers of a workgroup (".serverlist"); anything else: the
// workgroups (".wgrouplist").
using BrowseListType = uint32_t;
inline constexpr BrowseListType kBrowseServers = 0;
inline constexpr BrowseListType kBrowseWorkgroups = 1;

// The file of a workgroup's list: directory, "/", the workgroup with '/',
// '\', NUL, '%' and a leading '.' written as %XX, and the list's ending, so
// that no name a client or the network gives leaves the directory. Writer
// and readers both name files through it.
ZnUniString BrowseListFileName(const ZnUniString& directory, const ZnUniString& workgroup, BrowseListType type);

// Writes the list (its count set from its entries) as the workgroup's file;
// 1 when written. An empty workgroup writes nothing.
int BrowseListOut(const ZnUniString& directory, const ZnUniString& workgroup, ZnBrowseListDump& list,
                  BrowseListType type);
// Reads the workgroup's file into the list, trying up to `attempts` times
// while the writer rewrites it; 1 when a valid list was read. When no read
// succeeds the list is left as it was; when the bytes do not parse it holds
// what was read, so use it only after 1.
int BrowseListIn(const ZnUniString& directory, const ZnUniString& workgroup, ZnBrowseListDump& list,
                 BrowseListType type, unsigned int attempts);
