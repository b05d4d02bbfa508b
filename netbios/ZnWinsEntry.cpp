/*
 * Holds a registered name with its addresses and converts it to and from the dump record.
 * AsZnWINSEntryDump and FromZnWINSEntryDump mirror each other field by field, so a field added to
 * one needs its counterpart in the other. Equality and the address helpers work on the same
 * address list.
 */
#include "netbios/ZnWinsEntry.h"

#include "foundation/ZnSmbEncoding.h"
#include "netbios/ZnWINSDump.h"

namespace {

// Every address of small lies in large.
bool Within(const ZnDList<ZnInetAddr>& small, const ZnDList<ZnInetAddr>& large) {
  for (uint32_t i = 0; i < small.Length(); ++i) {
    if (!large.IsMember(*Member(i, small))) return false;
  }
  return true;
}

}  // namespace

ZnWINSEntry::ZnWINSEntry(const ZnName& name) : ZnName(name) {}

ZnWINSEntry::ZnWINSEntry(const ZnName& name, const ZnInetAddr& address, const ZnInetAddr& from, unsigned int type,
                         bool bcast)
    : ZnName(name), nodetype(type), broadcast(bcast), source(from) {
  Addr(address);
}

ZnWINSEntry::ZnWINSEntry(const ZnName& name, const ZnDList<ZnInetAddr>& list, const ZnInetAddr& from, unsigned int type,
                         bool bcast)
    : ZnName(name), nodetype(type), addresses(list), broadcast(bcast), source(from) {}

bool ZnWINSEntry::operator==(const ZnWINSEntry& other) const {
  if (!ZnName::operator==(other)) return false;
  // Without the group flag the name alone decides. For a group the shorter address list must lie
  // within the longer: {A} equals {A, B}, while {A, C} and {A, B} differ.
  if (!group) return true;
  if (other.addresses.Length() < addresses.Length()) return Within(other.addresses, addresses);
  return Within(addresses, other.addresses);
}

ZnInetAddr* ZnWINSEntry::Addr() { return addresses.Empty() ? nullptr : Member(0, addresses); }

const ZnInetAddr* ZnWINSEntry::Addr() const { return addresses.Empty() ? nullptr : Member(0, addresses); }

void ZnWINSEntry::Addr(const ZnInetAddr& address) {
  // The new address replaces the whole list rather than joining it.
  addresses.Flush();
  addresses.Insert(address);
}

bool ZnWINSEntry::HasAddress(const ZnInetAddr& address) const { return addresses.IsMember(address); }

bool ZnWINSEntry::AsZnWINSEntryDump(ZnWINSEntryDump& dump) const {
  const ZnByteBuffer text = PrettyName().AsEncoding(ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt);
  // The dump's name field holds 15 bytes and the type has a field of its own, so a longer text is
  // cut.
  dump.name(ZnWINSName(ZnCString(text.Data(), text.Length() > 15 ? 15 : text.Length())));
  dump.type(static_cast<uint8_t>(Type()));
  dump.group(group ? 1 : 0);
  dump.broadcast(broadcast ? 1 : 0);
  // The layout gives the node type 3 bits, so 0 to 7 fit; 9 would be stored as 1.
  dump.nodetype(static_cast<uint8_t>(nodetype & 7));
  dump.time(created.Seconds());
  dump.source(source);
  dump.syncsource(syncsource);
  ZnStructList<ZnInetAddr> list;
  for (uint32_t i = 0; i < addresses.Length(); ++i) list.Insert(*Member(i, addresses));
  dump.addresses(list);
  // Must come after the list is set, since the count is taken from it.
  dump.SetCountFromList();
  return true;
}

bool ZnWINSEntry::FromZnWINSEntryDump(const ZnWINSEntryDump& dump) {
  // Checked before anything is assigned, so an invalid dump leaves this entry as it was.
  if (!dump.IsValid()) return false;
  const ZnCString& bytes = dump.name().Value();
  Name(ZnUniString::CreateFrom(bytes.Data(), bytes.Length(), ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt),
       static_cast<ZnMachine::nameType>(dump.type()));
  group = dump.group() != 0;
  broadcast = dump.broadcast() != 0;
  nodetype = dump.nodetype();
  // The dump keeps whole seconds, so a fraction in created does not survive a round trip.
  created = ZnTimeVal(dump.time(), 0);
  source = dump.source();
  syncsource = dump.syncsource();
  addresses.Flush();
  for (uint32_t i = 0; i < dump.addresses().Length(); ++i) addresses.Insert(*Member(i, dump.addresses()));
  return true;
}
