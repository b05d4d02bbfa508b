#pragma once
// The base of a directory search of a connection tree: the directory it is
// opened on, the normalised search pattern, the search attributes, and the
// wildcard matchers for long names and 8.3 names.

#include <sys/stat.h>

#include <cstdint>

#include "foundation/ZnCString.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"
#include "smb/ZnSMBRecords.h"
#include "wire/ZnNameGen.h"

class ZnConnectionTree;
class ZnSessionServices;

// One name in its three forms.
struct ZnFilename {
  ZnCString unixname;
  ZnUniString shortname;  // 8.3 form
  ZnUniString longname;
};

// One search result. Times are Unix seconds.
struct ZnDirectoryEntry {
  uint32_t position = 0;  // directory-stream position after the entry (the resume key)
  ZnFilename name;
  SMB_FILEATTRIBUTE attributes = 0;
  uint64_t filesize = 0;
  uint32_t modtime = 0;
  uint32_t createtime = 0;  // the earliest of modification, access and change time
  uint32_t accesstime = 0;
  uint32_t fileid = 0;  // server-unique identifier
  uint32_t unixmode = 0;
  uint64_t devicenum = 0;
  uint64_t inodenum = 0;
  uint32_t linkcount = 0;
  uint32_t owneruid = 0;
  uint32_t ownergid = 0;
  uint32_t blocksize = 0;
  uint64_t allocsize = 0;
  int64_t fileposition = 0;  // an open Unix file keeps its position here
};

class ZnDirectory {
 public:
  // Whose search this is: a saved search state is resumed or closed only by
  // the session, tree and user that started it.
  struct Owner {
    const ZnSessionServices* session = nullptr;
    uint16_t tid = 0;
    uint16_t uid = 0;
    bool operator==(const Owner&) const = default;
  };

  ZnDirectory(ZnConnectionTree* tree, const ZnNameGen::FNConfig* fnconfig) : tree_(tree), fnconfig_(fnconfig) {}
  ZnDirectory(const ZnDirectory&) = default;
  ZnDirectory& operator=(const ZnDirectory&) = default;
  virtual ~ZnDirectory() = default;

  // Looks one name up in the directory; depth is the number of components
  // between the share root and this directory. 0 or an SMB error.
  virtual uint32_t Find(const ZnUniString& name, unsigned int depth, ZnDirectoryEntry& entry) = 0;
  // Looks the first `count` components up below the path at once, where
  // that finds what Find, component by component, would find without
  // reading a directory: the path becomes the directory that holds the last
  // of them and the entry is that last one. False leaves both as they were,
  // and the caller looks the components up one by one.
  virtual bool Descend(const ZnDList<ZnUniString>& components, uint32_t count, ZnDirectoryEntry& entry);
  virtual uint32_t UpdateEntry(ZnDirectoryEntry& entry, struct stat* status);
  virtual uint32_t StartSearch();
  // As Resume's position of a long-name search: where its last step left
  // it (the reserved value saved with it, which is kept).
  static constexpr unsigned int kLastPosition = 0xFFFFFFFF;
  virtual uint32_t Resume(unsigned int handle, unsigned int position, unsigned int reserved);
  virtual uint32_t Next(ZnDirectoryEntry& entry);
  virtual void CheckEndResume(bool keep);
  virtual unsigned int ServerID();
  virtual unsigned int Reserved();

  // Stores a client's pattern and normalises it.
  void SetSearchName(const ZnUniString& name);
  // Long-name rules; the pattern in lower case, the name in any case.
  static bool WildcardMatchW95(const ZnUniString& pattern, const ZnUniString& name);
  // 8.3 rules.
  static bool WildcardMatchW311(const ZnUniString& pattern, const ZnUniString& name);

  ZnConnectionTree* Tree() const { return tree_; }
  const ZnNameGen::FNConfig* FilenameConfig() const { return fnconfig_; }
  const ZnCString& Path() const { return path_; }
  void SetPath(const ZnCString& path) { path_ = path; }
  ZnCString& MutablePath() { return path_; }
  const ZnUniString& ShortSearchName() const { return shortSearchName_; }
  const ZnUniString& SearchName() const { return searchName_; }
  // The pattern as the client wrote it, case kept; empty when it has wildcards.
  const ZnUniString& WrittenName() const { return writtenName_; }
  SMB_FILEATTRIBUTE SearchAttributes() const { return searchAttributes_; }
  void SetSearchAttributes(SMB_FILEATTRIBUTE attributes) { searchAttributes_ = attributes; }
  bool HasWildcards() const { return hasWildcards_ != 0; }
  bool ShortNamesOnly() const { return shortNamesOnly_ != 0; }
  void SetShortNamesOnly(bool on) { shortNamesOnly_ = on ? 1 : 0; }
  bool FilterByAttributes() const { return filterByAttributes_ != 0; }
  void SetFilterByAttributes(bool on) { filterByAttributes_ = on ? 1 : 0; }
  const Owner& SearchOwner() const { return owner_; }
  void SetOwner(const Owner& owner) { owner_ = owner; }
  // The long name of the last entry a long-name search sent (the entry
  // before its Reserved position), saved with the search.
  const ZnUniString& LastName() const { return lastName_; }
  void SetLastName(const ZnUniString& name) { lastName_ = name; }

 private:
  ZnConnectionTree* tree_;
  const ZnNameGen::FNConfig* fnconfig_;
  ZnCString path_;               // Unix path of the directory
  ZnUniString shortSearchName_;  // the pattern in 8.3 form, or empty
  ZnUniString searchName_;       // the normalised pattern
  ZnUniString writtenName_;
  SMB_FILEATTRIBUTE searchAttributes_ = 0;
  uint32_t hasWildcards_ = 0;
  uint32_t shortNamesOnly_ = 0;
  uint32_t filterByAttributes_ = 0;
  Owner owner_;
  ZnUniString lastName_;
};
