// The master browser section of the name server's report.
#include "browser/ZnBrowseReport.h"
#include "browser/ZnMasterBrowser.h"
#include "browser/ZnMasterBrowserCore.h"
#include "foundation/ZnOStream.h"

namespace {

// Ends the line itself, so further details about the workgroup must go on lines of their own, with
// a deeper prefix.
void Label(ZnOStream& out, const char* prefix, const ZnBrowseGroup& w) {
  out << ZnUniString(prefix) << ZnBrowseGroupLabel(w) << ZnUniString("\n");
}

// A heading, one line per workgroup and the closing bar; nothing when empty.
void GroupBlock(ZnOStream& out, const char* heading, const ZnBrowseGroupList& list) {
  // Without this an empty list would still print its heading and bar.
  if (list.Empty()) return;
  out << ZnUniString(heading);
  for (const ZnBrowseGroup& w : list.Items()) Label(out, " |- ", w);
  out << ZnUniString(" |\n");
}

// The member lines of w; false when it has none.
bool Members(ZnOStream& out, const ZnMemberIndex& members, const ZnBrowseGroup& w, const ZnTimeVal& now) {
  const std::vector<const ZnBrowseMember*> group = members.Group(w.name, w.subnet);
  for (const ZnBrowseMember* m : group) {
    out << ZnUniString(" |   |- ") << m->serverName << ZnUniString("\n");
    // An empty comment would otherwise leave a bare branch in the tree.
    if (m->comment.Length() != 0) out << ZnUniString(" |   |   |- ") << m->comment << ZnUniString("\n");
    ZnBrowseExpiryLine(out, " |   |   |- ", m->expiry, now);
    if (m->Weak()) out << ZnUniString(" |   |   |- Weak member.\n");
    out << ZnUniString(" |   |   |- Announced by ") << m->address.AsString(false) << ZnUniString("\n");
  }
  // The mastered loop uses this to print a "No members." line; the other loop ignores it.
  return !group.empty();
}

}  // namespace

void ZnMasterBrowser::Dump(ZnOStream& out) { core_.Dump(out); }

// Works on const state, so reporting removes nothing, not even entries whose time has passed.
void ZnMasterBrowserCore::Dump(ZnOStream& out) const {
  // Read once, so that losses and expiry lines are all measured against the same instant.
  const ZnTimeVal now = port_.Now();
  out << ZnUniString("\n\n== Master Browser Status\n\n");
  GroupBlock(out, "On-going elections\n", elections);
  GroupBlock(out, "Bad elections\n", badElections);

  // A loss is remembered while its time lies after now; this block has no
  // closing bar.
  bool lostHeading = false;
  for (const ZnBrowseGroup& w : lostElections.Items()) {
    // The comparison is strict: with now at 100, a stamp of 101 is printed, while 100 or 99 is
    // skipped.
    if (!(now < w.stamp)) continue;
    // The heading waits for the first entry that passes the test, because a list holding only old
    // losses must print nothing. GroupBlock tests just for an empty list, so it can't do this.
    if (!lostHeading) out << ZnUniString("Recently lost elections\n");
    lostHeading = true;
    Label(out, " |- ", w);
  }

  out << ZnUniString(masterWorkgroups.Empty() ? "Master browser for no workgroups\n"
                                              : "Master browser for these workgroups\n");
  for (const ZnBrowseGroup& w : masterWorkgroups.Items()) {
    Label(out, " |- ", w);
    if (domains.Has(w)) out << ZnUniString(" |   |- Domain.\n");
    if (w.ubiquitous) out << ZnUniString(" |   |- Temporary, marked for deletion.\n");
    // The call writes the member lines as well as testing for them, so it must run for each
    // mastered workgroup.
    if (!Members(out, members, w, now)) out << ZnUniString(" |   |- No members.\n");
  }
  // Printed even when no workgroup is mastered, unlike the bar in GroupBlock.
  out << ZnUniString(" |\n");

  out << ZnUniString(otherWorkgroups.Empty() ? "No other workgroups\n" : "Other workgroups\n");
  for (const ZnBrowseGroup& w : otherWorkgroups.Items()) {
    Label(out, " |- ", w);
    if (domains.Has(w)) out << ZnUniString(" |   |- Domain.\n");
    ZnBrowseExpiryLine(out, " |   |- ", w.stamp, now);
    // The result is dropped, so a workgroup without members shows just its own lines.
    Members(out, members, w, now);
  }
  out << ZnUniString(" |\n");
}
