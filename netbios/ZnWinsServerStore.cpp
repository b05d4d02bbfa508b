/*
 * Moves WINS entries between the live table and its dump form. Saving converts each table node to
 * a record and sets the count from the finished list. Reload and merge both parse their bytes
 * first and then feed the records through one shared loop, whose callback filters, adjusts and
 * appends them. Names already in the table win over incoming ones.
 */
#include "netbios/ZnWinsServerStore.h"

#include "foundation/ZnPacket.h"
#include "foundation/ZnSmbEncoding.h"
#include "netbios/ZnWINSDump.h"

namespace {

// The dump's entries that fill it, one at a time, in order.
template <class Take>
void EachEntry(const ZnWINSDatabaseDump& dump, Take take) {
  // A record that does not convert is skipped, while a false from the callback ends the whole
  // walk.
  for (uint32_t i = 0; i < dump.entries().Length(); ++i) {
    ZnWINSEntry entry{ZnName()};
    if (!entry.FromZnWINSEntryDump(*Member(i, dump.entries()))) continue;
    if (!take(entry)) return;
  }
}

}  // namespace

void ZnWINSStore::DumpOf(const ZnWINSEntryTable& table, ZnWINSDatabaseDump& dump) {
  ZnStructList<ZnWINSEntryDump> list;
  for (const auto& node : table.Entries()) {
    ZnWINSEntryDump record;
    node.entry.AsZnWINSEntryDump(record);
    list.Insert(record);
  }
  dump.entries(list);
  dump.SetCountFromList();
}

bool ZnWINSStore::Reload(ZnWINSEntryTable& table, const ZnPacket& bytes, uint32_t cap) {
  const unsigned char* cursor = bytes.data.Data();
  uint32_t remaining = bytes.data.Length();
  ZnWINSDatabaseDump dump;
  if (dump.Read(cursor, remaining) == 0) return false;
  EachEntry(dump, [&](const ZnWINSEntry& entry) {
    // Tested before each record because the table grows during the walk; reaching the cap still
    // counts as success.
    if (table.Size() >= cap) return false;
    // Configured names come from the profile only; the first record wins.
    if (entry.IsStatic() || entry.Addr() == nullptr || table.Holds(entry)) return true;
    table.Append(entry);
    return true;
  });
  return true;
}

bool ZnWINSStore::Merge(ZnWINSEntryTable& table, const ZnByteBuffer& response, const ZnInetAddr& partner,
                        const ZnTimeVal& now, uint32_t ttlBound, uint32_t cap, ZnUniString& partnerName) {
  const unsigned char* cursor = response.Data();
  uint32_t remaining = response.Length();
  ZnWINSSyncResponse answer;
  // Refused before partnerName or the table is touched.
  if (answer.Read(cursor, remaining) == 0 || answer.kind() != 0) return false;
  const ZnCString& name = answer.name().Value();
  partnerName =
      ZnUniString::CreateFrom(name.Data(), name.Length(), ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt);
  const ZnTimeVal latest = now + ZnTimeVal(ttlBound, 0);
  EachEntry(answer.data(), [&](ZnWINSEntry& entry) {
    if (table.Size() >= cap) return false;
    if (entry.Addr() == nullptr || table.Holds(entry)) return true;
    // A partner's own names come from it; what it copied keeps its origin.
    if (entry.syncsource.AsUint32() == 0) entry.syncsource = partner;
    // Here created is the expiry: with now 1000 and ttlBound 600, 5000 becomes 1600, 999 is
    // dropped and 1000 is kept.
    if (latest < entry.created) entry.created = latest;
    if (entry.created < now) return true;
    entry.pending.Flush();
    table.Append(entry);
    return true;
  });
  return true;
}
