/*
 * Saves browse lists to files, one per workgroup and list type, and loads them back. Both
 * directions derive the path from the same function, so they must agree on its escaping. The
 * list's record image is the file content, and a loaded image counts only if it decodes as valid.
 */
#include "netbios/ZnBrowseList.h"

#include "config/generated/logevents.h"
#include "foundation/ZnFileDump.h"
#include "foundation/ZnPacket.h"

// Resets the fields first, so that input ending early cannot leave values from a previous read.
uint32_t ZnBrowseEntryDump::Read(const unsigned char*& cursor, uint32_t& remaining) {
  name_ = ZnBrowseDumpText();
  comment_ = ZnBrowseDumpText();
  ipaddress_ = ZnInetAddr();
  type_ = expiry_ = subnet_ = 0;
  Dirty();
  return ZnSMBCRecord::Read(cursor, remaining);
}

uint32_t ZnBrowseListDump::Read(const unsigned char*& cursor, uint32_t& remaining) {
  count_ = 0;
  reached_ = 0;
  Dirty();
  const uint32_t ok = ZnSMBCRecord::Read(cursor, remaining);
  // If reached_ is still 0, the read did not get as far as the entries, and old ones would
  // otherwise survive.
  if (reached_ == 0) entries_.Flush();
  return ok;
}

void ZnBrowseListDump::SetCountFromList() { count(entries_.Length()); }

ZnUniString BrowseListFileName(const ZnUniString& directory, const ZnUniString& workgroup, BrowseListType type) {
  static const char kHex[] = "0123456789ABCDEF";
  ZnUniString path = directory;
  path.Append('/');
  for (uint32_t i = 0; i < workgroup.Length(); ++i) {
    const uint16_t c = workgroup.CharAt(i);
    // Keeps a workgroup name from adding path levels or a leading dot: A/B becomes A%2FB. Escaping
    // % too keeps different names apart. These characters are all below 256, so two hex digits are
    // enough.
    if (c == 0 || c == '/' || c == '\\' || c == '%' || (i == 0 && c == '.')) {
      path.Append('%');
      path.Append(static_cast<uint16_t>(kHex[c >> 4]));
      path.Append(static_cast<uint16_t>(kHex[c & 0xF]));
    } else {
      path.Append(c);
    }
  }
  return path + ZnUniString(type == kBrowseServers ? ".serverlist" : ".wgrouplist");
}

int BrowseListOut(const ZnUniString& directory, const ZnUniString& workgroup, ZnBrowseListDump& list,
                  BrowseListType type) {
  if (workgroup.Length() == 0) return 0;
  const ZnUniString file = BrowseListFileName(directory, workgroup, type);
  // Must come before Where and HowBig, or the image would carry an outdated count.
  list.SetCountFromList();
  if (!ZnFileDump(file).Dump(list.Where(), list.HowBig())) {
    Log9286(file);
    return 0;
  }
  return 1;
}

int BrowseListIn(const ZnUniString& directory, const ZnUniString& workgroup, ZnBrowseListDump& list,
                 BrowseListType type, unsigned int attempts) {
  if (workgroup.Length() == 0) return 0;
  ZnFileDump file(BrowseListFileName(directory, workgroup, type));
  ZnPacket bytes;
  bool read = false;
  // Stops at the first success; with attempts at 0 nothing is read and the result is 0.
  for (unsigned int i = 0; i < attempts && !read; ++i) read = file.Undump(bytes);
  if (!read) return 0;
  // From here the caller's list is replaced even if the bytes prove invalid; a failed read leaves
  // it untouched.
  list = ZnBrowseListDump(bytes);
  return list.IsValid() ? 1 : 0;
}
