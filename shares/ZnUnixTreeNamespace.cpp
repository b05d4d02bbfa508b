// The namespace operations of a disk share: make and remove directories,
// rename, delete, and change attributes, owner, node, times and length.

#include <cerrno>

#include "config/ZnLogArgument.h"
#include "config/generated/logevents.h"
#include "shares/ZnLockManager.h"
#include "shares/ZnUnixConnectionTree.h"
#include "shares/ZnUnixFile.h"
#include "smb/ZnErrnoMap.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

namespace {

constexpr uint16_t kReadOnly = 0x01;
constexpr uint16_t kHidden = 0x02;
constexpr uint16_t kSystem = 0x04;
constexpr uint16_t kVolume = 0x08;
constexpr uint16_t kDirectory = 0x10;
constexpr uint16_t kArchive = 0x20;

constexpr uint32_t kBadShare = ZnSMBErr::Value(ZnSMBErr::ERRDOS, 32);

// The open file whose own entry this is: a delete on close passes it.
ZnSMBUnixFile* OwnerOf(ZnConnectionTree::FileTable& files, const ZnDirectoryEntry& entry) {
  ZnDictionaryIterator<ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>> it(files);
  while (it++) {
    auto* file = dynamic_cast<ZnSMBUnixFile*>(it.Current()->Value());
    if (file != nullptr && &file->DirectoryEntry() == &entry) return file;
  }
  return nullptr;
}

// Another open of the tree on the same Unix file, or null.
ZnSMBUnixFile* SiblingOf(ZnConnectionTree::FileTable& files, const ZnSMBUnixFile& own) {
  ZnDictionaryIterator<ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>> it(files);
  while (it++) {
    auto* file = dynamic_cast<ZnSMBUnixFile*>(it.Current()->Value());
    if (file != nullptr && file != &own && file->FileHandle() >= 0 && file->Device() == own.Device() &&
        file->Inode() == own.Inode()) {
      return file;
    }
  }
  return nullptr;
}

}  // namespace

uint32_t ZnUnixConnectionTree::MakeDirectory(ZnSMBRequest& request, const ZnCString& directory,
                                             const ZnUniString& name) {
  ZnUniString validated = name;
  const uint32_t valid = ValidateNewFilename(request, validated);
  if (valid != 0) return valid;
  ZnCString unixname;
  if (!ZnUnixPath::UnixName(validated, unixname)) return ZnSMBErr::ERRDOS_ERRnoaccess;
  const ZnCString path = Join(directory, unixname);
  if (!paths_.MakeDirectory(path, static_cast<mode_t>(values_.dirmode))) {
    const int error = errno;
    const uint32_t result = PathError(path);
    Log5150(Session().ClientName(), RequestUserName(request), FullShareName(), ZnLogPath(path), ZnLogUnixError(error));
    return result;
  }
  Log5140(Session().ClientName(), RequestUserName(request), FullShareName(), ZnLogPath(path));
  return 0;
}

uint32_t ZnUnixConnectionTree::Rename(ZnSMBRequest& request, const ZnCString& oldDirectory,
                                      const ZnDirectoryEntry& oldEntry, const ZnCString& newDirectory,
                                      const ZnUniString& newName) {
  const ZnCString oldPath = Join(oldDirectory, oldEntry.name.unixname);
  ZnUniString validated = newName;
  const uint32_t valid = ValidateNewFilename(request, validated);
  if (valid != 0) return valid;
  const bool caseOnly =
      newDirectory == oldDirectory &&
      ZnUnixPath::Decode(ZnUnixPath::Encode(newName)).MatchCaseless(ZnUnixPath::Decode(oldEntry.name.unixname));
  // A change of case is all the client asks for: the re-casing of new names
  // ("files/lower16") would undo it and report a success that did nothing.
  // Shares that allow only 8.3 names keep their own case.
  if (caseOnly && values_.allowednames != 1 && values_.allowednames != 2) validated = newName;
  ZnCString unixname;
  if (!ZnUnixPath::UnixName(validated, unixname)) return ZnSMBErr::ERRDOS_ERRnoaccess;
  const ZnCString newPath = Join(newDirectory, unixname);
  // Onto itself (as the name mapping may make a change of case): nothing to
  // do, and no other client's lock need break for it.
  if (newPath == oldPath) return 0;
  // Nothing a client is working on moves away under it.
  const uint32_t held =
      HeldElsewhere(oldPath, oldEntry, (oldEntry.attributes & kDirectory) != 0 ? kLockScopeBelow : kLockScopeFile);
  if (held != 0) return held;
  BreakLocks(request.Key(), oldPath);
  if (!paths_.Rename(oldPath, newPath)) {
    const int error = errno;
    const uint32_t result = PathError(newPath);
    Log5130(Session().ClientName(), RequestUserName(request), FullShareName(), ZnLogPath(oldPath), ZnLogPath(newPath),
            ZnLogUnixError(error));
    return result;
  }
  Log5120(Session().ClientName(), RequestUserName(request), FullShareName(), ZnLogPath(oldPath), ZnLogPath(newPath));
  return 0;
}

uint32_t ZnUnixConnectionTree::AttributeMode(const ZnDirectoryEntry& entry, uint16_t attributes, uint32_t& mode) const {
  const uint16_t before = entry.attributes & 0xFF;
  const uint16_t after = attributes & 0xFF;
  if (((before ^ after) & kVolume) != 0) return ZnSMBErr::ERRDOS_ERRbadfunc;
  const bool directoryEntry = (before & kDirectory) != 0;
  mode = entry.unixmode & 07777;

  struct Rule {
    uint16_t bit;
    uint32_t mask;
  };
  const Rule rules[] = {
      {kHidden, directoryEntry ? values_.hiddenDirMask : values_.hiddenFileMask},
      {kSystem, directoryEntry ? values_.systemDirMask : values_.systemFileMask},
      {kArchive, directoryEntry ? values_.archiveDirMask : values_.archiveFileMask},
  };
  for (const Rule& rule : rules) {
    if (((before ^ after) & rule.bit) == 0) continue;
    mode = (after & rule.bit) != 0 ? mode | rule.mask : mode & ~rule.mask;
  }
  if (((before ^ after) & kReadOnly) != 0) {
    const uint32_t writeBits = (directoryEntry ? values_.dirmode : values_.filemode) & 0222;
    mode = (after & kReadOnly) != 0 ? mode & ~0222u : mode | writeBits;
  }
  return 0;
}

uint32_t ZnUnixConnectionTree::Chmod(ZnSMBRequest&, const ZnCString& directory, const ZnDirectoryEntry& entry,
                                     const SMB_FILEATTRIBUTE& attributes) {
  uint32_t mode = 0;
  if (const uint32_t refused = AttributeMode(entry, static_cast<uint16_t>(attributes), mode); refused != 0) {
    return refused;
  }
  if (mode == (entry.unixmode & 07777)) return 0;
  const ZnCString path = Join(directory, entry.name.unixname);
  if (!paths_.Chmod(path, static_cast<mode_t>(mode))) return PathError(path);
  return 0;
}

uint32_t ZnUnixConnectionTree::Chown(ZnSMBRequest&, const ZnCString& directory, const ZnDirectoryEntry& entry, long uid,
                                     long gid) {
  const ZnCString path = Join(directory, entry.name.unixname);
  if (!paths_.Chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid))) return PathError(path);
  return 0;
}

uint32_t ZnUnixConnectionTree::Mknod(ZnSMBRequest&, const ZnCString& directory, const ZnDirectoryEntry& entry,
                                     unsigned long mode, unsigned long device) {
  const ZnCString path = Join(directory, entry.name.unixname);
  if (!paths_.Mknod(path, static_cast<mode_t>(mode & 0777), static_cast<dev_t>(device))) return PathError(path);
  return 0;
}

uint32_t ZnUnixConnectionTree::Touch(ZnSMBRequest&, const ZnCString& directory, const ZnDirectoryEntry& entry,
                                     const ZnTimeVal& access, const ZnTimeVal& write, const ZnTimeVal&) {
  const int64_t accessTime = access.Seconds() != 0 ? access.Seconds() : entry.accesstime;
  const int64_t modifyTime = write.Seconds() != 0 ? write.Seconds() : entry.modtime;
  const ZnCString path = Join(directory, entry.name.unixname);
  if (!paths_.Utime(path, accessTime, modifyTime)) return PathError(path);
  return 0;
}

uint32_t ZnUnixConnectionTree::Truncate(ZnSMBRequest&, const ZnCString& directory, const ZnDirectoryEntry& entry,
                                        uint64_t size) {
  const ZnCString path = Join(directory, entry.name.unixname);
  if (!paths_.Truncate(path, size)) return PathError(path);
  return 0;
}

uint32_t ZnUnixConnectionTree::DeletePathname(ZnSMBRequest& request, const ZnCString& directory,
                                              const ZnDirectoryEntry& entry) {
  return DeleteEntry(RequestUserName(request), request.Key(), directory, entry);
}

uint32_t ZnUnixConnectionTree::DeleteEntry(const ZnUniString& userName, uint32_t key, const ZnCString& directory,
                                           const ZnDirectoryEntry& entry) {
  const ZnCString path = Join(directory, entry.name.unixname);
  // A delete on close while the client has the file open on another FID
  // waits for that open's close, as the last close deletes.
  if (ZnSMBUnixFile* own = OwnerOf(Files(), entry); own != nullptr) {
    if (ZnSMBUnixFile* sibling = SiblingOf(Files(), *own); sibling != nullptr) {
      sibling->TakeDeleteOnClose(*own);
      return 0;
    }
  }
  const uint32_t held = HeldElsewhere(path, entry, kLockScopeDelete);
  if (held != 0) return held;
  BreakLocks(key, path);
  const bool directoryEntry = (entry.attributes & kDirectory) != 0;
  bool done = false;
  if (!directoryEntry) {
    done = paths_.Unlink(path);
  } else if (values_.followlinks == 0) {
    done = paths_.RemoveDirectory(path);
  } else {
    // A link to a directory goes, the directory stays.
    const struct stat* status = Stat(path, false);
    if (status != nullptr) done = S_ISLNK(status->st_mode) ? paths_.Unlink(path) : paths_.RemoveDirectory(path);
  }
  if (!done) {
    const int error = errno;
    const uint32_t result = PathError(path);
    if (directoryEntry) {
      Log5170(Session().ClientName(), userName, FullShareName(), ZnLogPath(path), ZnLogUnixError(error));
    } else {
      Log5110(Session().ClientName(), userName, FullShareName(), ZnLogPath(path), ZnLogUnixError(error));
    }
    return result;
  }
  if (directoryEntry) {
    Log5160(Session().ClientName(), userName, FullShareName(), ZnLogPath(path));
  } else {
    Log5100(Session().ClientName(), userName, FullShareName(), ZnLogPath(path));
  }
  return 0;
}

uint32_t ZnUnixConnectionTree::HeldElsewhere(const ZnCString& path, const ZnDirectoryEntry& entry, unsigned int scope) {
  // A delete on close passes the closing file's own entry: that open is the
  // one asking, and does not hold the file against itself.
  const ZnSMBUnixFile* ownFile = OwnerOf(Files(), entry);
  const int own = ownFile != nullptr ? ownFile->FileHandle() : -1;
  // It was admitted with DELETE access when it opened: opens that share
  // delete let it go, as they let a rename go.
  if (ownFile != nullptr) scope &= ~kLockScopeDelete;
  ZnLockManager* manager = LockManager();
  if (manager == nullptr) return 0;
  unsigned int device = static_cast<unsigned int>(entry.devicenum);
  unsigned int inode = static_cast<unsigned int>(entry.inodenum);
  if (device == 0 && inode == 0) {
    const struct stat* status = Stat(path, false);
    if (status != nullptr) {
      device = static_cast<unsigned int>(status->st_dev);
      inode = static_cast<unsigned int>(status->st_ino);
    }
  }
  const unsigned int descriptor = own >= 0 ? static_cast<unsigned int>(own) : kLockNoDescriptor;
  const ZnUniString name = ZnUnixPath::Decode(path);
  // Too long a name for the daemon is a limit of the name, not a conflict.
  if (!manager->NameFits(LockBehaviour(), name)) return ZnErrnoToSMBError(ENAMETOOLONG);
  const ZnLockManager::Result answer =
      manager->InUse(SessionNumber(), device, inode, LockBehaviour(), descriptor, name, scope);
  if (answer == ZnLockResultCode::Granted) return 0;
  // A daemon that cannot tell leaves the file where it is.
  return answer == ZnLockResultCode::Conflict ? ZnSMBErr::ERRDOS_ERRnoaccess : kBadShare;
}

void ZnUnixConnectionTree::BreakLocks(uint32_t key, const ZnCString& path) {
  ZnLockManager* manager = LockManager();
  if (manager == nullptr) return;
  manager->BreakOtherLocks(SessionNumber(), 0, 0, LockBehaviour(), ZnUnixPath::Decode(path), key);
}
