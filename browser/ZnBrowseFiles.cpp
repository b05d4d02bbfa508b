/*
 * Converts browse members and workgroups to dump entries and back, and guards the files that hold
 * them. Entries are built first, appended to a list up to a size limit, then written under a name
 * that counts against the cap on distinct files. Reading reverses the conversion and drops entries
 * that have expired.
 */
#include "browser/ZnBrowseFiles.h"

#include <algorithm>

#include "browser/ZnElection.h"
#include "browser/ZnBrowseLog.h"
#include "foundation/ZnSmbEncoding.h"

const ZnUniString ZnBrowseFiles::kAllWorkgroups("all_the_workgroups");

ZnCString ZnBrowseBytes(const ZnUniString& text) {
  ZnByteBuffer bytes = text.AsEncoding(ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt);
  return ZnCString(bytes.Data(), bytes.Length());
}

ZnUniString ZnBrowseText(const ZnCString& bytes) {
  return ZnUniString::CreateFrom(bytes.Data(), bytes.Length(), ZnSmbEncoding::netbiosname,
                                 ZnSmbEncoding::netbiosnameopt);
}

ZnUniString ZnBrowseComment(const ZnCString& bytes) {
  // Four bytes hold any one character of the encodings in use, so the cut
  // never splits one of the characters kept.
  const uint32_t length = std::min<uint32_t>(bytes.Length(), 4 * kBrowseCommentLimit);
  // At most 4 * 47 = 188 bytes are converted, however long the input; the text is then cut to 47
  // characters.
  ZnUniString text =
      ZnUniString::CreateFrom(bytes.Data(), length, ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt);
  if (text.Length() > kBrowseCommentLimit) text.Truncate(kBrowseCommentLimit);
  return text;
}

int ZnBrowseFiles::Write(const ZnUniString& name, ZnBrowseListDump& list, BrowseListType type) {
  // Without a directory the file would land in the root directory.
  if (name.Length() == 0 || directory_.Length() == 0) return 0;
  std::u16string key = ZnBrowseKeyText(name);
  // The suffix makes a server list and a workgroup list of the same name count as two files.
  key.push_back(type == kBrowseServers ? u'S' : u'W');
  // A name already in the set skips the cap, so existing files can still be refreshed when no new
  // ones are admitted.
  if (written_.count(key) == 0) {
    if (written_.size() >= cap_) {
      if (!capLogged_) {
        capLogged_ = true;
        ZnBrowseLogCap("browse-list files", name);
      }
      return 0;
    }
    // Recorded before the write, so a name keeps its place in the cap even if writing fails.
    written_.insert(key);
  }
  return BrowseListOut(directory_, name, list, type);
}

bool ZnBrowseFiles::Append(ZnBrowseListDump& list, const ZnBrowseEntryDump& e) {
  if (list.entries().Length() >= kMaxFileEntries) {
    if (!entriesLogged_) {
      // The flag belongs to this object, not to the list, so only the first full list is logged.
      entriesLogged_ = true;
      ZnBrowseLogCap("entries of a browse-list file", ZnBrowseText(e.name().Value()));
    }
    return false;
  }
  list.entries().Insert(e);
  return true;
}

ZnBrowseEntryDump ZnBrowseFiles::ServerEntry(const ZnBrowseMember& m) {
  ZnBrowseEntryDump e;
  e.name(ZnBrowseDumpText(ZnBrowseBytes(m.serverName)));
  e.comment(ZnBrowseDumpText(ZnBrowseBytes(m.comment)));
  e.type(m.serverType);
  e.expiry(m.expiry.Seconds());
  e.ipaddress(m.address);
  // Server entries store the subnet's address here, while workgroup entries store a prefix length
  // in the same field.
  e.subnet(m.subnet.address);
  return e;
}

ZnBrowseEntryDump ZnBrowseFiles::WorkgroupEntry(const ZnUniString& name, const ZnBrowseSubnet& subnet,
                                                uint32_t expirySeconds, bool ubiquitous) {
  ZnBrowseEntryDump e;
  e.name(ZnBrowseDumpText(ZnBrowseBytes(name)));
  e.type(ubiquitous ? kUbiquitousWorkgroupEntryType : kWorkgroupEntryType);
  e.expiry(expirySeconds);
  e.ipaddress(ZnInetAddr(subnet.address));
  e.subnet(ZnElection::PrefixLength(subnet.netmask));
  return e;
}

// Appends to out without clearing it. A true result may add nothing, when every entry has expired;
// on false, out is untouched.
bool ZnBrowseFiles::ReadServers(const ZnUniString& name, const ZnTimeVal& now, std::vector<ZnBrowseMember>& out) const {
  ZnBrowseListDump list;
  if (!BrowseListIn(directory_, name, list, kBrowseServers, kReadTries)) return false;
  ZnDListIterator<ZnBrowseEntryDump> it(list.entries());
  while (it++) {
    const ZnBrowseEntryDump& e = *it.Current();
    const ZnTimeVal expiry(e.expiry(), 0);
    // An entry expiring exactly at now is already dropped.
    if (!(now < expiry)) continue;
    ZnBrowseMember m;
    m.expiry = expiry;
    m.serverName = ZnBrowseText(e.name().Value());
    m.comment = ZnBrowseComment(e.comment().Value());
    m.serverType = e.type();
    m.address = e.ipaddress();
    out.push_back(m);
  }
  return true;
}

bool ZnBrowseFiles::ReadWorkgroups(const ZnTimeVal& now, std::vector<SavedWorkgroup>& out) const {
  ZnBrowseListDump list;
  if (!BrowseListIn(directory_, kAllWorkgroups, list, kBrowseWorkgroups, kReadTries)) return false;
  ZnDListIterator<ZnBrowseEntryDump> it(list.entries());
  while (it++) {
    const ZnBrowseEntryDump& e = *it.Current();
    const ZnTimeVal expiry(e.expiry(), 0);
    // Only the low 8 bits count: 0x118 reads as 24. Values 33 to 255 are skipped below, before a
    // netmask is made from them.
    const uint32_t prefix = e.subnet() & 0xFF;
    if (!(now < expiry) || prefix > 32) continue;
    SavedWorkgroup w;
    w.name = ZnBrowseText(e.name().Value());
    w.subnet = ZnBrowseSubnet{e.ipaddress().AsUint32(), ZnElection::NetmaskOf(prefix)};
    w.expiry = expiry;
    w.ubiquitous = (e.type() & kServerTypeWeakMember) != 0;
    out.push_back(w);
  }
  return true;
}
