// The WINS server's section of the name server's diagnostic report.

#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/ZnOStream.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameServerReport.h"
#include "netbios/ZnReplicationWINS.h"
#include "netbios/ZnWinsEntryTable.h"
#include "netbios/ZnWinsServer.h"

namespace {

ZnUniString Text(const char* text) { return ZnUniString(text); }

void ReplicationLines(ZnOStream& out, const std::vector<std::unique_ptr<ZnWINSReplication>>& replications) {
  if (replications.empty()) {
    out << Text(" |- No current replications.\n");
    return;
  }
  for (const auto& r : replications) {
    out << Text(" |- ") << ZnReportAddress(r->partner) << Text("\n");
    // These three lines depend on the partner's name alone: while it is empty, the system and
    // Lanman texts are left out too.
    if (r->partnerName.Length() != 0) {
      out << Text(" |   |- ") << r->partnerName << Text("\n");
      out << Text(" |   |- ") << r->OS() << Text("\n");
      out << Text(" |   |- ") << r->Lanman() << Text("\n");
    }
    // A time of zero means that no failure has been recorded.
    if (r->lastFailure.Seconds() != 0 || r->lastFailure.Micro() != 0)
      out << Text(" |   |- Last replication failed at ") << r->lastFailure << Text("\n");
    out << Text(" |   |- Next replication at ") << r->NextRun() << Text("\n");
    out << Text(" |\n");
  }
}

// Prints from the general to the special and returns as soon as the remaining lines do not apply
// to the entry.
void Entry(ZnOStream& out, const ZnWINSEntry& entry, const ZnTimeVal& now) {
  // Exactly one address is needed before Addr() is dereferenced; an empty list takes the other
  // branch, where the loop prints nothing.
  if (entry.addresses.Length() == 1) {
    out << Text(" |   |- ") << ZnReportAddress(*entry.Addr()) << Text("\n");
  } else {
    out << Text(" |   |- Multi-homed node\n");
    ZnDListIterator<ZnInetAddr> it(const_cast<ZnDList<ZnInetAddr>&>(entry.addresses));
    while (it++) out << Text(" |   |   |- ") << ZnReportAddress(*it.Current()) << Text("\n");
  }
  if (entry.source.AsUint32() == 0) {
    out << Text(" |   |   |- Static entry.\n");
    return;
  }
  if (entry.broadcast) out << Text(" |   |   |- Registered by broadcast.\n");
  // The registering host is named only when it is not among the entry's own addresses.
  if (!entry.HasAddress(entry.source))
    out << Text(" |   |   |- Registered by ") << ZnReportAddress(entry.source) << Text("\n");
  // The expiry lines below are for entries synchronised from a partner; one registered directly
  // ends here.
  if (entry.syncsource.AsUint32() == 0) return;
  out << Text(" |   |   |- Last synchronised from ") << ZnReportAddress(entry.syncsource) << Text("\n");
  // Strict, as in Expire: an entry due exactly now is not yet called expired. One that is past its
  // time can still be listed until the next pass removes it.
  if (entry.created < now) {
    out << Text(" |   |   |- Expired.\n");
    return;
  }
  // Seconds are turned into hours, so 7200 seconds left reads as 2 hours.
  out << Text(" |   |   |- Expires at ") << entry.created << Text(" (in ")
      << (ZnReportElapsedSeconds(now, entry.created) / 3600) << Text(" hours)\n");
}

}  // namespace

void ZnWinsServer::Dump(ZnOStream& out) {
  ZnReportHeading(out, "WINS Server Status");
  if (!Config().wins_server_run) {
    out << Text("Not running as a WINS server.\n");
    return;
  }
  out << Text("WINS Replications.\n");
  ReplicationLines(out, replications);
  out << Text("WINS Database.\n");
  const ZnWINSEntryTable::List& entries = database.Entries();
  if (entries.empty()) {
    out << Text(" |- No names registered.\n");
    return;
  }
  // Entries of one name text and type share a block; a big database is
  // grouped in one pass instead of comparing every entry with every other.
  std::vector<std::vector<const ZnWINSEntry*>> blocks;
  std::unordered_map<std::string, size_t> blockOf;
  for (const ZnWINSEntryTable::Node& node : entries) {
    // blocks.size() is the index the next block will get, so a new key points at the block added
    // just below. Keys A, B, A give A block 0 and B block 1, and the third entry joins block 0.
    const auto [at, added] = blockOf.try_emplace(ZnWINSEntryTable::Key(node.entry), blocks.size());
    if (added) blocks.emplace_back();
    // The pointers lead into list nodes, which stay in place because nothing changes the database
    // while the report is written.
    blocks[at->second].push_back(&node.entry);
  }
  for (const auto& block : blocks) {
    // A block is created together with its first entry, so front() exists. The heading takes that
    // entry's group flag, as the key does not include it.
    const ZnWINSEntry& first = *block.front();
    out << Text(" |- ") << first.PrettiestName() << Text("\n");
    out << Text(first.group ? " |   |- Group\n" : " |   |- Unique\n");
    for (const ZnWINSEntry* entry : block) Entry(out, *entry, Now());
  }
}
