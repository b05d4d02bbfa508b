#pragma once
// The browse-list files of the naming directory as the master browser sees
// them: the entries it makes of members and workgroups, the writer that
// caps how many distinct files the network can make it create, and the
// readers of its saved lists.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "browser/ZnBrowseIndex.h"
#include "foundation/ZnCString.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "netbios/ZnBrowseList.h"

// Browse texts to and from the bytes of the NetBIOS-name encoding.
ZnCString ZnBrowseBytes(const ZnUniString& text);
ZnUniString ZnBrowseText(const ZnCString& bytes);

// The characters an announcement's comment carries; longer ones are cut.
inline constexpr uint32_t kBrowseCommentLimit = 47;
// An announced or saved comment as kept: at most kBrowseCommentLimit
// characters, converted from no more bytes than they can take.
ZnUniString ZnBrowseComment(const ZnCString& bytes);

inline constexpr uint32_t kWorkgroupEntryType = 0x80000000;
inline constexpr uint32_t kUbiquitousWorkgroupEntryType = 0xA0000000;

class ZnBrowseFiles {
 public:
  // Per workgroup a server list under two names and a workgroup list under
  // two more: room for some hundreds of workgroups.
  static constexpr uint32_t kDefaultFileCap = 2048;

  explicit ZnBrowseFiles(const ZnUniString& directory, uint32_t fileCap = kDefaultFileCap)
      : directory_(directory), cap_(fileCap) {}

  const ZnUniString& Directory() const { return directory_; }

  // 1 when written. A name not written before is refused once the cap of
  // distinct files is reached; the first refusal is logged. Nothing is
  // written without a directory.
  int Write(const ZnUniString& name, ZnBrowseListDump& list, BrowseListType type);

  // Server entries a file takes: the largest workgroup on one subnet. A
  // workgroup spread over several subnets could list more under its own
  // name; cut here, a file stays under a megabyte.
  static constexpr uint32_t kMaxFileEntries = ZnMemberIndex::kDefaultCapPerGroup;
  // Appends the entry while the list has room; false once it is full (the
  // first time logged).
  bool Append(ZnBrowseListDump& list, const ZnBrowseEntryDump& e);

  static ZnBrowseEntryDump ServerEntry(const ZnBrowseMember& m);
  static ZnBrowseEntryDump WorkgroupEntry(const ZnUniString& name, const ZnBrowseSubnet& subnet, uint32_t expirySeconds,
                                          bool ubiquitous);

  // The unexpired servers of a saved server list; workgroup and subnet are
  // left for the caller. False when the file cannot be read.
  bool ReadServers(const ZnUniString& name, const ZnTimeVal& now, std::vector<ZnBrowseMember>& out) const;

  struct SavedWorkgroup {
    ZnUniString name;
    ZnBrowseSubnet subnet;
    ZnTimeVal expiry;
    bool ubiquitous = false;
  };
  // The unexpired entries of "all_the_workgroups" in file order; an entry
  // whose prefix length is above 32 names no subnet and is left out.
  bool ReadWorkgroups(const ZnTimeVal& now, std::vector<SavedWorkgroup>& out) const;

  static const ZnUniString kAllWorkgroups;
  // Reads with this many tries, as the session processes do.
  static constexpr unsigned int kReadTries = 7;

 private:
  ZnUniString directory_;
  uint32_t cap_;
  std::set<std::u16string> written_;
  bool capLogged_ = false;
  bool entriesLogged_ = false;
};
