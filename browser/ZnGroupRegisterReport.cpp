// The group registration section of the name server's report.
#include "browser/ZnBrowseReport.h"
#include "browser/ZnGroupRegister.h"
#include "browser/ZnGroupRegisterCore.h"
#include "foundation/ZnOStream.h"
#include "netbios/ZnName.h"

void ZnGroupRegister::Dump(ZnOStream& out) { core_.Dump(out); }

// Prints a tree: under each member workgroup its located master browsers, then our names in it,
// and last the ubiquitous names. It only reads, so nothing is expired here; a master past its
// stamp is still listed until a later AnnounceTurn drops it.
void ZnGroupRegisterCore::Dump(ZnOStream& out) const {
  out << ZnUniString("\n\n== Group Registration Status\n\n");
  if (!memberWorkgroups.Empty()) out << ZnUniString("Member of these workgroups\n");
  for (const ZnBrowseGroup& w : memberWorkgroups.Items()) {
    out << ZnUniString(" |- ") << ZnBrowseGroupLabel(w) << ZnUniString("\n");
    bool located = false;
    for (const MasterBrowser& m : masterBrowsers) {
      if (!m.workgroup.SameAs(w)) continue;
      located = true;
      out << ZnUniString(" |   |- Located Master Browser.\n");
      if (m.serverName.Length() != 0) out << ZnUniString(" |   |   |- ") << m.serverName << ZnUniString("\n");
      if (m.comment.Length() != 0) out << ZnUniString(" |   |   |- ") << m.comment << ZnUniString("\n");
      // For a master browser the stamp is the expiry, so it is shown against the port's current
      // time.
      ZnBrowseExpiryLine(out, " |   |   |- ", m.workgroup.stamp, port_.Now());
    }
    if (!located) out << ZnUniString(" |   |- Not yet located Master Browser.\n");
    out << ZnUniString(" |   |- Member under the following names.\n");
    for (const NameStruct& m : memberships) {
      if (!m.workgroup.SameAs(w)) continue;
      out << ZnUniString(" |   |   |- ") << ZnName(m.name, ZnMachine::kServer, false).PrettyName() << ZnUniString("\n");
      out << ZnUniString(" |   |   |   |- ") << m.comment << ZnUniString("\n");
      if (m.joinedAll) out << ZnUniString(" |   |   |   |- Joined (all)\n");
    }
    out << ZnUniString(" |\n");
  }
  if (!ubiquitousNames.empty()) out << ZnUniString("Names joining every workgroup\n");
  // These names appear even when no workgroup has been found for them yet; those that did join
  // also stand in the tree above, marked "Joined (all)".
  for (const UbiquitousName& u : ubiquitousNames) {
    out << ZnUniString(" |- ") << ZnName(u.name, ZnMachine::kServer, false).PrettiestName() << ZnUniString("\n");
  }
}
