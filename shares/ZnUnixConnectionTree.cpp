/*
 * Maps a client's work on a disk share to a Unix directory: it reads the share's settings,
 * describes files as directory entries, vets new names, prepares opens and reports volume sizes.
 * FileAllocate ties much of this together: it sets the user context, looks the path up, has a
 * missing name vetted, checks open function, access and rights, and builds the file object.
 * StartProcessing has to run between requests, because the status cache and the current UID hold
 * for one request only. Failed Unix calls reach the client through errno, so it must survive until
 * it is converted.
 */
#include "shares/ZnUnixConnectionTree.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "config/ZnConfigHooks.h"
#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnWildcard.h"
#include "shares/ZnDiskShareHost.h"
#include "shares/ZnLockManager.h"
#include "shares/ZnUnixDirectory.h"
#include "shares/ZnUnixFile.h"
#include "smb/ZnErrnoMap.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "system/ZnSuperBlock.h"
#include "wire/ZnNameGen.h"

namespace {

constexpr uint16_t kReadOnly = 0x01;
constexpr uint16_t kHidden = 0x02;
constexpr uint16_t kSystem = 0x04;
constexpr uint16_t kDirectory = 0x10;
constexpr uint16_t kArchive = 0x20;

// The 32 bits of v in reverse order.
uint32_t Reversed(uint32_t v) {
  // Bit 0 of v ends as bit 31, so 1 becomes 0x80000000 and 0x803 becomes 0xC0100000.
  uint32_t out = 0;
  for (int i = 0; i < 32; ++i) {
    out = (out << 1) | (v & 1);
    v >>= 1;
  }
  return out;
}

// Whether a name matches one of the patterns; an entry is a pattern, or a
// pattern and further text after ':'.
bool MatchesPatterns(const ZnDList<ZnUniString>& patterns, const ZnUniString& name) {
  // The iterator takes a list that is not const; the loop itself only reads it. An empty list
  // matches nothing.
  ZnDListIterator<ZnUniString> it(const_cast<ZnDList<ZnUniString>&>(patterns));
  while (it++) {
    ZnUniString pattern = *it.Current();
    const uint32_t colon = pattern.SearchFrom(0, static_cast<uint16_t>(':'));
    if (colon != 0xFFFFFFFF) pattern = pattern.SubString(0, colon);
    if (ZnWildcardMatch(pattern, name, false, 0, '?', '*', ZnUniString(), 0, 0)) return true;
  }
  return false;
}

// The name generator lists a DOS device name without an extension with '_'
// appended ("CON" as "CON_", "con." too): a file made under such a name
// could be neither opened nor deleted by it.
bool ListedAsDevice(const ZnUniString& name) {
  // Trailing dots are no extension: "con.." is tested as "con", while "con.txt" is let through at
  // its inner dot.
  uint32_t end = name.Length();
  while (end > 0 && name.CharAt(end - 1) == '.') --end;
  // An extension makes it an ordinary name.
  for (uint32_t i = 0; i < end; ++i) {
    if (name.CharAt(i) == '.') return false;
  }
  return ZnNameGen::IsReservedName(name.SubString(0, end));
}

}  // namespace

uint32_t ZnUnixConnectionTree::DefaultLockBehaviour = 2;

// Settings are loaded before the path helper is set up, since following links is one of them.
// host_ is null when the session is not a ZnDiskShareHost.
ZnUnixConnectionTree::ZnUnixConnectionTree(ZnSessionServices& session, unsigned short tid,
                                           const ZnUniString& fullShareName, const ZnUniString& shareName,
                                           const ZnCString& rootDirName)
    : ZnConnectionTree(session, tid, fullShareName, shareName, rootDirName, UnixTree),
      host_(dynamic_cast<ZnDiskShareHost*>(&session)) {
  // Has to come before LoadValues, which leaves a number as it was when its read fails; this is
  // then the fallback.
  values_.lockBehaviour = DefaultLockBehaviour;
  // The provider hands over the name as the profile spells it (lower case
  // when the profile has no such share), so the settings read are the ones
  // of the share it found, capitals and all.
  sectionName_ = ZnUniString("smbserver/server/shares/unix/disk/") + shareName + ZnUniString("/");
  // Running out of descriptors anywhere in the process may close saved searches.
  ZnConfigHooks::expireDirs = &ZnUnixDirectory::ExpireDirs;
  values_.LoadValues(sectionName_, *this);
  paths_.SetFollowLinks(values_.followlinks != 0);
  paths_.SetRoot(rootDirName);
}

// Open files are closed first, while the user records and paths still exist; the records go last.
ZnUnixConnectionTree::~ZnUnixConnectionTree() {
  CloseFilesAtEnd();
  // An open still waiting for its on-open command: what the command made is
  // nobody's, and the descriptor goes with its lock-daemon entry.
  if (auto* pending = dynamic_cast<ZnSMBUnixFile*>(PendingOpen()); pending != nullptr) {
    pending->DropShadow();
    delete pending;
  } else {
    delete PendingOpen();
  }
  // The base class outlives this body, so it must not keep a pointer to the file just deleted.
  SetPendingOpen(nullptr);
  ZnUnixDirectory::ReleaseTree(this);
  users_.Flush(true);
}

ZnLockManager* ZnUnixConnectionTree::LockManager() const { return the_lock_manager; }

// Reads the settings again only when the configuration's serial has changed; otherwise it returns
// 1 at once. One failed setting makes the result 0 but does not stop the others from being read.
int ZnUnixConnectionTree::Values::LoadValues(const ZnUniString& section, ZnUnixConnectionTree& tree) {
  unsigned int current = 0;
  if (ZnSMBConfig::Serial(current) == 0) Log0110(ZnSMBConfig::lasterror);
  if (current == serial) return 1;
  ZnConnectionTree::BaseValues::LoadValues(section, tree);
  // Stored before the reads, so a setting that fails is logged once and not tried again until the
  // serial changes.
  serial = current;

  // This limit belongs to the whole server, not to the share. Failing to read it is logged but
  // leaves the result alone.
  unsigned int maxopendirs = ZnUnixDirectory::maxopendirs;
  if (ZnSMBConfig::GetValue(ZnUniString("smbserver/server/maxopendirs"), maxopendirs, 0, 2147483647) == 1) {
    ZnUnixDirectory::MaxOpenDirs(maxopendirs);
  } else {
    Log0110(ZnSMBConfig::lasterror);
  }

  int result = 1;
  auto failed = [&result, &tree]() {
    Log1026(ZnSMBConfig::lasterror, tree.ShareName());
    result = 0;
  };
  // Emptied first so that a reload does not add to the old entries. A list whose read fails
  // therefore loses them, unlike a number or a flag.
  auto list = [&](const char* key, ZnDList<ZnUniString>& out, int minimum, int maximum) {
    out.Flush();
    if (ZnSMBConfig::GetValue(section + ZnUniString(key), out, minimum, maximum) != 1) failed();
  };
  // A value outside its range is never taken: the setting keeps what it had.
  auto number = [&](const char* key, uint32_t& out, int maximum) {
    // Read into a local, so that a failed read cannot leave a half-made value in the setting.
    unsigned int read = out;
    if (ZnSMBConfig::GetValue(section + ZnUniString(key), read, 0, maximum) != 1) {
      failed();
      return;
    }
    out = read;
  };
  auto flag = [&](const char* key, uint32_t& out) {
    unsigned int read = out;
    if (ZnSMBConfig::GetValue(section + ZnUniString(key), read, 0, 1) != 1) {
      failed();
      return;
    }
    out = read > 0 ? 1 : 0;
  };
  auto text = [&](const char* key, ZnUniString& out) {
    out = ZnUniString();
    if (ZnSMBConfig::GetValue(section + ZnUniString(key), out) != 1) failed();
  };

  list("privileges", privileges, 1, 2147483647);
  flag("writable", writable);
  number("files/diropt", diropt, 3);
  number("files/permissions/fordir", dirmode, 65535);
  number("files/permissions/forfile", filemode, 65535);
  flag("followlinks", followlinks);
  flag("autoroot", autoroot);
  flag("checktruncate", checktruncate);
  number("files/lower16", lower16, 5);
  number("files/allowednames", allowednames, 3);
  text("nativefstype", nativefstype);
  number("lock/behavioursupported", lockBehaviour, 127);
  ZnUniString shadow;
  text("files/process/shadowdir", shadow);
  shadowdir = ZnUnixPath::Encode(shadow);
  list("files/process/onopen", onopen, 0, 65535);
  list("files/process/onclose", onclose, 0, 65535);
  list("files/attr/hidden/pattern", hiddenPatterns, 0, 65535);
  number("files/attr/hidden/fordirs", hiddenDirMask, 65535);
  number("files/attr/hidden/forfiles", hiddenFileMask, 65535);
  list("files/attr/system/pattern", systemPatterns, 0, 65535);
  number("files/attr/system/fordirs", systemDirMask, 65535);
  number("files/attr/system/forfiles", systemFileMask, 65535);
  list("files/attr/archive/pattern", archivePatterns, 0, 65535);
  number("files/attr/archive/fordirs", archiveDirMask, 65535);
  number("files/attr/archive/forfiles", archiveFileMask, 65535);
  return result;
}

// Forgets the statuses of the request before, so that changes made since are seen. The slots are
// filled anew, so pointers that Stat returned earlier must not be used after this.
void ZnUnixConnectionTree::StartProcessing() {
  statUsed_ = 0;
  currentUid_ = 0;
}

// The caller owns the directory. It holds pointers to this tree and its paths_, so it must not
// outlive the tree.
ZnDirectory* ZnUnixConnectionTree::AllocDir() {
  const int diropt = static_cast<int>(values_.diropt > 3 ? 3 : values_.diropt);
  auto* dir = new ZnUnixDirectory(this, FilenameConfig(), values_.autoroot != 0, diropt, &paths_);
  // The user this request acts for, unless the handler names the owner itself.
  dir->SetOwner(ZnDirectory::Owner{&Session(), Tid(), currentUid_});
  return dir;
}

// Returns a status the tree owns, or null when the call fails. Once the cache is full, results go
// to spareStat_, which the next uncached lookup overwrites, so a caller must be done with one
// before asking for another.
struct stat* ZnUnixConnectionTree::Stat(const ZnCString& path, bool follow) {
  // Where the share follows no links both asks are the same call.
  const uint32_t wanted = follow && paths_.FollowLinks() ? 1 : 0;
  for (uint32_t i = 0; i < statUsed_; ++i) {
    statcacheentry& cached = statCache_[i];
    if (cached.follow == wanted && cached.path == path) return &cached.status;
  }
  if (statUsed_ < statCache_.Size()) {
    statcacheentry& slot = statCache_[statUsed_];
    // A failure leaves statUsed_ as it was: the slot stays free, and the same path is asked for
    // again next time.
    if (!paths_.Stat(path, follow, slot.status)) return nullptr;
    slot.path = path;
    slot.follow = wanted;
    ++statUsed_;
    return &slot.status;
  }
  if (!paths_.Stat(path, follow, spareStat_)) return nullptr;
  return &spareStat_;
}

bool ZnUnixConnectionTree::ReadLink(const ZnCString& path, ZnCString& target) {
  std::string text;
  if (!paths_.ReadLink(path, text)) return false;
  target = ZnCString(text.data(), static_cast<uint32_t>(text.size()));
  return true;
}

// Takes no error number: the conversion goes by errno, so call this before anything else can
// change it.
uint32_t ZnUnixConnectionTree::PathError(const ZnCString& path) {
  return ZnConvertErrnoToSMBErrorUnixPath(Session().Dialect(), path, this, values_.followlinks != 0);
}

ZnCString ZnUnixConnectionTree::Join(const ZnCString& directory, const ZnCString& name) {
  ZnCString path = directory;
  path.Append('/');
  path.Append(name);
  return path;
}

// Uses the status it is given, or looks the path up when that is null. Returns 0 or an SMB error;
// on an error the entry is untouched. Attribute bits not handled here keep the value the caller's
// entry had.
int ZnUnixConnectionTree::UpdateEntry(const ZnCString& path, ZnDirectoryEntry& entry, struct stat* status) {
  if (status == nullptr) {
    errno = 0;
    status = Stat(path, values_.followlinks != 0);
    // A link whose target is missing (or out of bounds) is shown as itself.
    if (status == nullptr && values_.followlinks != 0) status = Stat(path, false);
    if (status == nullptr) return static_cast<int>(PathError(path));
  }

  const ZnUniString whole = ZnUnixPath::Decode(path);
  // For "/srv/a.txt" the last slash is at 4 and the name is "a.txt". Only the patterns below use
  // the name.
  uint32_t slash = 0xFFFFFFFF;
  for (uint32_t i = whole.Length(); i > 0; --i) {
    if (whole.CharAt(i - 1) == '/') {
      slash = i - 1;
      break;
    }
  }
  const ZnUniString name = slash == 0xFFFFFFFF ? ZnUniString() : whole.SubString(slash + 1, 0xFFFFFFFF);

  const struct stat& st = *status;
  entry.modtime = static_cast<uint32_t>(st.st_mtime);
  entry.accesstime = static_cast<uint32_t>(st.st_atime);
  // Unix's three times include no creation time, so the oldest stands in: modified 500, accessed
  // 300 and changed 400 give 300.
  time_t earliest = st.st_mtime;
  if (st.st_atime < earliest) earliest = st.st_atime;
  if (st.st_ctime < earliest) earliest = st.st_ctime;
  entry.createtime = static_cast<uint32_t>(earliest);
  entry.filesize = static_cast<uint64_t>(st.st_size);
  entry.unixmode = static_cast<uint32_t>(st.st_mode);
  entry.devicenum = static_cast<uint64_t>(st.st_dev);
  entry.inodenum = static_cast<uint64_t>(st.st_ino);
  entry.linkcount = static_cast<uint32_t>(st.st_nlink);
  entry.owneruid = static_cast<uint32_t>(st.st_uid);
  entry.ownergid = static_cast<uint32_t>(st.st_gid);
  entry.blocksize = static_cast<uint32_t>(st.st_blksize);
  // st_blocks counts 512-byte units.
  entry.allocsize = static_cast<uint64_t>(st.st_blocks) * 512;

  uint16_t attributes = entry.attributes;
  // Without a record for the current UID nobody's rights can be judged, and the read-only bit
  // stays as the entry had it.
  const ZnUnixConntreeUser* record = User(currentUid_);
  if (record != nullptr) {
    bool writable = false;
    if (record->UserId() == 0) {
      writable = (st.st_mode & 0222) != 0;
    } else {
      // Mode 0664 with owner 100 and group 50 is writable for user 100 and for members of group
      // 50, and read-only for others.
      writable = (st.st_mode & 0002) != 0 || ((st.st_mode & 0200) != 0 && st.st_uid == record->UserId()) ||
                 ((st.st_mode & 0020) != 0 && record->MemberOf(static_cast<long>(st.st_gid)));
    }
    attributes = static_cast<uint16_t>(writable ? attributes & ~kReadOnly : attributes | kReadOnly);
  }

  const bool directory = S_ISDIR(st.st_mode);
  if (directory) {
    attributes |= kDirectory;
    entry.filesize = 0;
    entry.allocsize = 0;
    entry.blocksize = 0;
  } else {
    attributes = static_cast<uint16_t>(attributes & ~kDirectory);
  }

  struct Rule {
    uint16_t bit;
    uint32_t mask;
    const ZnDList<ZnUniString>* patterns;
  };
  const Rule rules[] = {
      {kHidden, directory ? values_.hiddenDirMask : values_.hiddenFileMask, &values_.hiddenPatterns},
      {kSystem, directory ? values_.systemDirMask : values_.systemFileMask, &values_.systemPatterns},
      {kArchive, directory ? values_.archiveDirMask : values_.archiveFileMask, &values_.archivePatterns},
  };
  for (const Rule& rule : rules) {
    // A mask other than 0 replaces the patterns altogether: with mask 0100, a file of mode 0755
    // gets the bit and one of 0644 loses it, whatever their names. With mask 0 the patterns
    // decide.
    const bool set = rule.mask != 0 ? (st.st_mode & rule.mask) != 0 : MatchesPatterns(*rule.patterns, name);
    attributes = static_cast<uint16_t>(set ? attributes | rule.bit : attributes & ~rule.bit);
  }
  entry.attributes = attributes;

  // Reversing moves the low device bits to the top, away from small inode numbers. Device 2 and
  // inode 5 give 0x40000000, shifted to 0x80000000, and so 0x80000005.
  entry.fileid = (Reversed(static_cast<uint32_t>(entry.devicenum)) << 1) ^ static_cast<uint32_t>(entry.inodenum);
  return 0;
}

// Checks a name about to be made and rewrites it in the case the share wants. Returns 0 or
// ERRnoaccess; after a refusal the name may already be upper-cased.
uint32_t ZnUnixConnectionTree::ValidateNewFilename(ZnSMBRequest&, ZnUniString& name) {
  auto shortForm = [this](const ZnUniString& text) {
    ZnUniString shortName;
    ZnUniString longName;
    ZnNameGen::SetNames(ZnUnixPath::Encode(text), FilenameConfig(), shortName, longName);
    return shortName;
  };
  auto longForm = [this](const ZnUniString& text) {
    ZnUniString shortName;
    ZnUniString longName;
    ZnNameGen::SetNames(ZnUnixPath::Encode(text), FilenameConfig(), shortName, longName);
    return longName;
  };
  // A name that conversion would turn into a path or a step up is never made.
  ZnCString unixname;
  if (name == ZnUniString(".") || !ZnUnixPath::UnixName(name, unixname)) return ZnSMBErr::ERRDOS_ERRnoaccess;
  if (ListedAsDevice(name)) return ZnSMBErr::ERRDOS_ERRnoaccess;

  // Only a name whose upper-case form is its own short form passes. With "README.TXT" as its short
  // form, "readme.txt" is made as "readme.txt" under 1 and as "README.TXT" under 2.
  if (values_.allowednames == 1 || values_.allowednames == 2) {
    name = name.Uppered();
    if (!(name == shortForm(name))) return ZnSMBErr::ERRDOS_ERRnoaccess;
    if (values_.allowednames == 1) name = name.Lowered();
    return 0;
  }
  if (values_.lower16 == 0) return 0;
  // A name written just like its upper-cased short form carries no case of its own, so it is
  // lowered; a mixed "ReadMe.txt" stays. Values 3 to 5 then go further, the others stop here.
  if (name == shortForm(name).Uppered()) name = name.Lowered();
  switch (values_.lower16) {
    case 3: name = name.Lowered(); break;
    case 4: name = name.Uppered(); break;
    // Lowers the extension alone: long form "Report.DOC" has its last dot at 6 and becomes
    // "Report.doc". Without a dot, or with nothing after it, the name stays.
    case 5: {
      const ZnUniString longName = longForm(name);
      uint32_t dot = 0xFFFFFFFF;
      for (uint32_t i = longName.Length(); i > 0; --i) {
        if (longName.CharAt(i - 1) == '.') {
          dot = i - 1;
          break;
        }
      }
      if (dot != 0xFFFFFFFF && dot + 1 < longName.Length()) {
        name = longName.SubString(0, dot + 1) + longName.SubString(dot + 1, 0xFFFFFFFF).Lowered();
      }
      break;
    }
    default: break;
  }
  return 0;
}

// Decides whether an open may go ahead and builds its file object, which the caller then owns.
// Nothing is opened or created on disk yet; that is left to FileOpen.
uint32_t ZnUnixConnectionTree::FileAllocate(ZnSMBRequest& request, ZnUniString path, const SMB_FILEMODE& mode,
                                            const SMB_ACCESSMASK& access, const SMB_OPENFUNCTION& openFunction,
                                            ZnSMBFile*& file, bool& create) {
  // An open that waited for its on-open command comes through here again. The waiting file is
  // handed back without a new lookup, and create is left as it was. Emptying the slot keeps the
  // destructor from deleting a file the caller now holds.
  file = PendingOpen();
  SetPendingOpen(nullptr);
  if (file != nullptr) file->IsComplete(true);
  const uint32_t context = SetUserContext(request);
  if (context != 0) return context;
  if (file != nullptr) return 0;
  if (path.Length() == 0) return ZnSMBErr::ERRDOS_ERRbadfile;

  std::unique_ptr<ZnDirectory> dir(AllocDir());
  ZnDirectoryEntry entry;
  const uint32_t found = PathToDirAndEntry(path, dir.get(), entry);
  // A lookup that ran out of descriptors cannot tell whether the name
  // exists: the open fails with it rather than go on as for a missing name.
  if (found == ZnSMBErr::ERRDOS_ERRnofids) return found;
  if (found == 0) {
    create = false;
  } else {
    ZnUniString name;
    const uint32_t walked = PathToDirAndName(path, dir.get(), name);
    if (walked != 0) return walked;
    const uint32_t valid = ValidateNewFilename(request, name);
    if (valid != 0) return valid;
    // The failed lookup may have filled part of the entry, so a new file starts from a blank one.
    entry = ZnDirectoryEntry();
    entry.linkcount = 1;
    entry.blocksize = 1024;
    if (!ZnUnixPath::UnixName(name, entry.name.unixname)) return ZnSMBErr::ERRDOS_ERRnoaccess;
    ZnNameGen::SetNames(entry.name.unixname, FilenameConfig(), entry.name.shortname, entry.name.longname);
    create = true;
  }

  // The low two bits cover an existing file and 0x10 a missing one. 0x11 opens or creates; 0x10
  // refuses a file that exists; 0x01 refuses one that does not.
  const uint8_t function = openFunction;
  if (!create && (function & 0x03) != 1 && (function & 0x03) != 2) return ZnSMBErr::ERRDOS_ERRfilexists;
  if (create && (function & 0x10) == 0) return ZnSMBErr::ERRDOS_ERRbadfile;

  const uint32_t mask = access;
  // Bits 0x50000000 are in this mask and in the one below, so an access with either needs both
  // DeleteFile and WriteFile. 0x00010040 needs only the first, 0x2 only the second.
  if ((mask & 0x50010040) != 0) {
    if (!Writable()) return ZnSMBErr::ERRDOS_ERRnoaccess;
    const uint32_t right = EnsureRight(request, ZnSMBRights::DeleteFile);
    if (right != 0) return right;
  }
  // Modes 1 and 2 are write and read-write. The read-only attribute counts only for an existing
  // file, since a new one has no attributes yet.
  const uint16_t accessMode = static_cast<uint16_t>(mode & 0x0F);
  if (accessMode == 1 || accessMode == 2 || (mask & 0x50000002) != 0) {
    if (!Writable() || (!create && (entry.attributes & kReadOnly) != 0)) return ZnSMBErr::ERRDOS_ERRnoaccess;
    const uint32_t right = EnsureRight(request, ZnSMBRights::WriteFile);
    if (right != 0) return right;
  }

  file = new ZnSMBUnixFile(*this, Writable(), path, dir->Path(), entry, mode, access, openFunction, LockBehaviour());
  return 0;
}

void ZnUnixConnectionTree::FillVolumeSizes(uint64_t blocks, uint64_t available, uint64_t fragment, VolumeInfo& info) {
  // The product is taken in 128 bits, as blocks times fragment size may not fit in 64. From here
  // on both counts are in 512-byte sectors.
  uint64_t total = static_cast<uint64_t>(static_cast<unsigned __int128>(blocks) * fragment / 512);
  uint64_t free = static_cast<uint64_t>(static_cast<unsigned __int128>(available) * fragment / 512);
  uint64_t sectors = 1;
  // Halves the counts and doubles the unit until the total fits in 32 bits. 4 TiB is 2^33 sectors,
  // which become 2^31 units of 4 sectors. The free count is halved in step so that it stays in the
  // same unit.
  while (total > 0xFFFFFFFFu) {
    total /= 2;
    free /= 2;
    sectors *= 2;
  }
  info.totalUnits = static_cast<uint32_t>(total);
  info.freeUnits = static_cast<uint32_t>(free);
  info.sectorsPerUnit = static_cast<uint32_t>(sectors);
  info.bytesPerSector = 512;

  // The 16-bit form goes on from the 32-bit one.
  uint64_t bytesPerSector = 512;
  // For the same 4 TiB, 16 more halvings leave 2^15 units of 2^18 sectors.
  while (total > 65535) {
    total /= 2;
    free /= 2;
    sectors *= 2;
  }
  // The sectors per unit must fit in 16 bits too, so the excess moves into the sector size: 2^18
  // becomes 2^15 sectors of 4096 bytes, still 4 TiB in all.
  while (sectors > 65535) {
    sectors /= 2;
    bytesPerSector *= 2;
  }
  info.totalUnitsSmall = static_cast<uint32_t>(total);
  info.freeUnitsSmall = static_cast<uint32_t>(free);
  info.blocksPerUnitSmall = static_cast<uint32_t>(sectors);
  info.blockSize = bytesPerSector > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytesPerSector);
}

uint32_t ZnUnixConnectionTree::GetVolumeInfo(ZnSMBRequest&, VolumeInfo& info) {
  std::unique_ptr<ZnDirectory> dir(AllocDir());
  ZnDirectoryEntry root;
  // Looked up only to learn whether the share's root can be reached; the entry is not used.
  const uint32_t found = PathToDirAndEntry(ZnUniString("."), dir.get(), root);
  if (found != 0) return found;

  ZnSuperBlock block(paths_.Root());
  if (!block.Query()) {
    // The conversion reads errno, so the error kept by the query is put back there first.
    errno = block.Error().Errno();
    return ZnConvertErrnoToSMBError(Session().Dialect());
  }
  // Clients take the serial for the disk's identity, so it stays put while
  // the share's files change, across connections and restarts.
  info.serial = block.VolumeSerial();
  info.creationSeconds = block.CreationSeconds();
  info.creationMicroseconds = 0;

  FillVolumeSizes(block.TotalBlocks(), block.AvailableBlocks(), block.FragmentSize(), info);
  // pathconf gives -1 on an error and also where there is no limit; both are reported as 128.
  const long longest = pathconf(paths_.Root().Data(), _PC_NAME_MAX);
  info.maximumNameLength = longest < 1 ? 128 : static_cast<uint32_t>(longest);
  info.flag1 = 1;
  info.flag2 = 1;
  info.flag3 = 1;
  info.flag4 = 1;
  return 0;
}
