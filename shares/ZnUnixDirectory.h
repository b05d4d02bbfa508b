#pragma once
// The directory object of a Unix disk share: name lookup with a small cache
// of recent lookups, and directory searches whose state survives between
// requests in two process-wide caches of saved searches.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/ZnCString.h"
#include "foundation/ZnDVector.h"
#include "foundation/ZnUniString.h"
#include "smb/ZnDirectory.h"

class ZnConnectionTree;
class ZnUnixPath;

// The directory positions a search has handed out: a client gets a 32-bit
// index, the stream is positioned by the file system's own 64-bit cookie.
// Index 0 is the start of the directory.
class ZnSearchPositions {
 public:
  explicit ZnSearchPositions(long start) { cookies_.push_back(start); }
  // The index of a cookie, adding it when new; 0xFFFFFFFF when no index is left.
  uint32_t IndexOf(long cookie);
  // False for an index never handed out.
  bool CookieOf(uint32_t index, long& cookie) const;
  uint32_t Count() const { return static_cast<uint32_t>(cookies_.size()); }

 private:
  std::vector<long> cookies_;
  std::unordered_map<long, uint32_t> indexes_;
};

class ZnUnixDirectory : public ZnDirectory {
 public:
  // How Find probes for a name before it reads the directory.
  enum UDConfig : int { ProbeNone = 0, ProbeLower = 1, ProbeUpper = 2, ProbeExact = 3 };

  // For the cache entries: no tree, no stream.
  ZnUnixDirectory();
  // paths resolves the tree's Unix paths beneath its root.
  ZnUnixDirectory(ZnConnectionTree* tree, const ZnNameGen::FNConfig* fnconfig, bool autoroot, int udconfig,
                  const ZnUnixPath* paths);
  // Copies share the stream and the positions; the destructor closes neither.
  ZnUnixDirectory(const ZnUnixDirectory&) = default;
  ZnUnixDirectory& operator=(const ZnUnixDirectory&) = default;
  ~ZnUnixDirectory() override;

  // A file that bears the name exactly as written is the one found, before
  // the path cache, the share's probe and the directory read.
  uint32_t Find(const ZnUniString& name, unsigned int depth, ZnDirectoryEntry& entry) override;
  // The path as written in one resolution beneath the root, then each
  // component as Find would take it (as written where a file bears that
  // name, else the share's probe); no directory is read.
  bool Descend(const ZnDList<ZnUniString>& components, uint32_t count, ZnDirectoryEntry& entry) override;
  uint32_t UpdateEntry(ZnDirectoryEntry& entry, struct stat* status) override;
  uint32_t StartSearch() override;
  uint32_t Resume(unsigned int id, unsigned int position, unsigned int reserved) override;
  uint32_t Next(ZnDirectoryEntry& entry) override;
  void CheckEndResume(bool keep) override;
  unsigned int ServerID() override { return id_; }
  unsigned int Reserved() override { return reserved_; }

  // Closes the stream when open and forgets the positions.
  void CloseDir();
  void SetConfigVal(UDConfig config) { udconfig_ = config; }
  UDConfig ConfigVal() const { return udconfig_; }
  bool AutoRoot() const { return autoroot_ != 0; }
  DIR* Stream() const { return dirp_; }
  // Whether a saved search may be taken up by this object: the same tree,
  // and the same session, TID and user as its owner.
  bool SameOwner(const ZnUnixDirectory& saved) const;

  // Expires saved core searches, or one saved trans2 search when there is no
  // core search; called whenever descriptors run out.
  static void ExpireDirs();
  static UDConfig ToUDConfig(int value);
  static void SetPathCacheLen(unsigned int n);
  static void MaxOpenDirs(unsigned int n) { maxopendirs = n; }
  // Releases every saved search of a tree that goes away.
  static void ReleaseTree(const ZnConnectionTree* tree);

  // The stream of the search a request is reading: expiry passes it by,
  // so that running out of descriptors in the middle of a search does not
  // close it under the reader.
  static const DIR* streamInUse;

  static uint32_t maxopendirs;
  // The path cache: slot i holds a client name, the directory path (2i)
  // and the Unix name found (2i+1), and the tree that looked it up.
  static ZnDVector<ZnUniString> upathcache;
  static ZnDVector<ZnCString> cpathcache;
  static ZnDVector<const ZnConnectionTree*> tpathcache;
  static uint32_t pathcacheptr;

 private:
  // opendir with the errno table of searches and lookups; 0 or an SMB error.
  uint32_t OpenStream();
  // Reads the open stream for a match of name, an entry that shows it
  // exactly before one that shows it in another case; 0 when found (stream closed),
  // ERRDOS/ERRbadfile after a read error (stream closed), or 0xFFFFFFFF at
  // the end of the directory (stream still open).
  uint32_t ScanStream(const ZnUniString& name, ZnDirectoryEntry& entry);
  // The Unix path of an entry of this directory.
  ZnCString EntryPath(const ZnCString& unixname) const;
  // The name as the share's probe (diropt) spells it, in Unix form; empty
  // for no probe or a name with no Unix form.
  ZnCString ProbedName(const ZnUniString& name) const;
  // Whether a directory read would take the Unix name for the client's name.
  bool ReadMatches(const ZnUniString& name, const ZnCString& unixname) const;
  // The names a listing of this directory shows for the Unix name: the
  // generator's, except that a device name, or a name with trailing dots, is
  // mangled when its form ("CON_", "y") belongs to another file here, so
  // that no two entries show one name.
  void ListedNames(ZnFilename& name) const;
  // Whether the form a Unix name is given belongs to another file here: one
  // that bears the form as its name, or that the share's probe takes for
  // it, or the same name with fewer trailing dots.
  bool FormTaken(const ZnCString& unixname, const ZnUniString& form) const;
  enum class Meets { Not, OtherCase, Exactly };
  // How the entry's listed names (filled in) meet a client's name. A device
  // name or a name with trailing dots meets by its mangled form too, which
  // stays its own when the other file goes.
  Meets Meet(const ZnUniString& name, ZnFilename& names) const;
  // The client's name as written in Unix form, where it may stand for the
  // client's name: a directory read would take it, or it is the probe's own
  // form (probed, empty for none).
  bool AsWritten(const ZnUniString& name, const ZnCString& probed, ZnCString& unixname) const;
  // Fills the entry when a file bears exactly the Unix name in this
  // directory, a link to nowhere included; false when none does.
  bool Exact(const ZnCString& unixname, ZnDirectoryEntry& entry);
  // For a search without wildcards: the Unix name that a file bears exactly
  // as the client wrote it, or empty.
  ZnCString ExactSearchName() const;
  // Reads the open stream for the first entry whose names show the name
  // exactly as written (not in another case); empty when none does.
  ZnCString ShownExactly(const ZnUniString& name);
  // Fills the entry from the status of the probed Unix name in this
  // directory, without reading the directory; false when there is none.
  bool Probe(const ZnUniString& name, const ZnCString& unixname, ZnDirectoryEntry& entry);
  void Remember(const ZnUniString& name, const ZnCString& unixname);

  DIR* dirp_ = nullptr;
  uint32_t autoroot_ = 0;
  uint32_t id_ = 0xFFFFFFFF;
  uint32_t reserved_ = 0;
  UDConfig udconfig_ = ProbeNone;
  const ZnUnixPath* paths_ = nullptr;
  std::shared_ptr<ZnSearchPositions> positions_;
  // A search without wildcards whose name a file bears, or shows, as
  // written lists that file alone, not its twins in other cases.
  ZnCString exact_;
};

// The saved searches of one kind: up to Size directory objects, each with
// its use stamp, under an id of First to Last. Ids are handed out in turn
// around that range, passing over the ids of saved searches, so that the id
// of a search that has ended names no other search until the whole range
// has gone round.
template <unsigned int Size, unsigned int First, unsigned int Last>
class ZnSearchCache {
  static_assert(Last - First + 1 >= Size, "an id for every entry");

 public:
  struct Entry {
    ZnUnixDirectory dir;
    uint32_t stamp = 0;
    uint32_t inuse = 0;
    uint32_t id = 0;
  };

  static constexpr unsigned int cachesize = Size;
  static bool Holds(unsigned int id) { return id >= First && id <= Last; }
  static unsigned int NumUsed();
  // The next id in turn that no saved search has, after expiring once when
  // every entry is in use; 0xFFFFFFFF when still none is free. The id stays
  // free until saved.
  static unsigned int Alloc(unsigned int (*expire)());
  // Saves under the id, in a free entry when the id has none.
  static void Save(unsigned int id, const ZnUnixDirectory& dir);
  // The saved search of the id, or nullptr; Take stamps it as used now.
  static Entry* Find(unsigned int id);
  static Entry* Take(unsigned int id);
  static void Release(unsigned int id);
  // The id of the in-use entry of greatest age, or 0xFFFFFFFF when none.
  static unsigned int Oldest();
  static void ReleaseTree(const ZnConnectionTree* tree);
  // Releases every saved search and starts the ids over at First.
  static void ReleaseAll();

 private:
  // Makes the Size entries on first use.
  static void Ready();

  static ZnDVector<Entry> cache;
  static std::unordered_map<uint32_t, uint32_t> slots;  // id to entry index
  static uint32_t counter;
  static uint32_t next;
};

extern template class ZnSearchCache<256, 0, 255>;
extern template class ZnSearchCache<1024, 256, 0xFFFE>;

// Core searches: ids 0 to 255 fit the one-byte id of the core resume key.
class ShortHelper : public ZnSearchCache<256, 0, 255> {
 public:
  using ShortEntry = Entry;
  static unsigned int Alloc() { return ZnSearchCache::Alloc(&Expire); }
  // Closes the least recently used quarter; returns how many it set out to close.
  static unsigned int Expire();
};

// Trans2 searches: 1024 at a time, under search handles of 256 to 0xFFFE.
class LongHelper : public ZnSearchCache<1024, 256, 0xFFFE> {
 public:
  using LongEntry = Entry;
  static unsigned int Alloc() { return ZnSearchCache::Alloc(&Expire); }
  // Closes the least recently used entry; 1, or 0 when none is in use.
  static unsigned int Expire();
};
