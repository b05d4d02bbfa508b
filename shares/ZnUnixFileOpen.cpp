// Opening files on a disk share: access, rights, the Unix open, the lock
// daemon's admission and oplocks, truncation and on-open processing.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "config/ZnLogArgument.h"
#include "config/generated/logevents.h"
#include "foundation/ZnByteBuffer.h"
#include "lockd/ZnLockShareMode.h"
#include "shares/ZnDiskShareHost.h"
#include "shares/ZnLockManager.h"
#include "shares/ZnUnixConnectionTree.h"
#include "shares/ZnUnixDirectory.h"
#include "shares/ZnUnixFile.h"
#include "smb/ZnErrnoMap.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "system/ZnFile.h"

namespace {

constexpr uint32_t kWriteBits = 0x50000002;
constexpr uint32_t kReadBits = 0x90000001;
constexpr uint32_t kExecuteBits = 0x30000020;
constexpr uint32_t kWriteClassBits = 0x50010040;
constexpr uint32_t kMaximumAllowed = 0x02000000;
constexpr uint16_t kReadOnly = 0x01;
constexpr uint16_t kDirectory = 0x10;
// The attributes a client may give a file it creates.
constexpr uint16_t kCreateAttributes = 0x27;
constexpr uint8_t kFCB = 255;
constexpr uint8_t kAttributesOnly = 4;
constexpr uint8_t kFlagOplock = 0x20;
constexpr uint8_t kFlagBatchOplock = 0x40;
constexpr uint32_t kBadShare = ZnSMBErr::Value(ZnSMBErr::ERRDOS, 32);
constexpr uint32_t kBadAccess = ZnSMBErr::Value(ZnSMBErr::ERRDOS, 12);
constexpr uint32_t kCommandSeconds = 5;
const char* const kEndOfLine = "%%ENDOFLINE%%";

// The access code of the open: 0 read, 1 write, 2 read-write, 3 execute,
// 4 attributes only, 255 FCB.
uint8_t AccessCode(uint16_t mode, uint32_t mask) {
  const uint8_t nibble = static_cast<uint8_t>(mode & 0x0F);
  uint8_t code = nibble <= 4 ? nibble : nibble == 15 ? kFCB : 0;
  if (mask == 0) return code;
  const bool write = (mask & kWriteBits) != 0;
  const bool read = (mask & kReadBits) != 0;
  const bool execute = (mask & kExecuteBits) != 0;
  if (write && (read || execute)) return 2;
  if (write) return 1;
  if (read) return 0;
  if (execute) return 3;
  return code;
}

// The last component of a Unix path, as client text.
ZnUniString LastComponent(const ZnCString& path) {
  const ZnUniString whole = ZnUnixPath::Decode(path);
  for (uint32_t i = whole.Length(); i > 0; --i) {
    if (whole.CharAt(i - 1) == '/') return whole.SubString(i, 0xFFFFFFFF);
  }
  return ZnUniString();
}

bool IsEndOfLine(const ZnUniString& action) { return action == ZnUniString(kEndOfLine); }

}  // namespace

uint32_t ZnUnixConnectionTree::FileOpen(ZnSMBRequest& request, ZnSMBFile* base) {
  auto* file = dynamic_cast<ZnSMBUnixFile*>(base);
  if (file == nullptr) return ZnSMBErr::ERRDOS_ERRbadfunc;
  if (file->AwaitingCommand()) return FinishOpenCommand(request, file);
  const SMB_DIALECTTYPE dialect = Session().Dialect();
  const ZnCString& path = file->UnixPathname();
  const uint16_t mode = file->Mode();
  const uint32_t mask = file->DesiredAccess();
  const uint8_t function = file->OpenFunction();

  const bool create = (function & 0x10) != 0;
  const bool existed = file->DirectoryEntry().createtime != 0;

  // Steps 1 and 2: what the open asks for. MAXIMUM_ALLOWED asks for all the
  // user may have: writing too where the share, the rights and the file allow it.
  uint8_t code = AccessCode(mode, mask);
  if ((mask & kMaximumAllowed) != 0) code = MayWrite(request, *file, existed) ? 2 : 0;
  // An open that creates the file creates it whatever data it asks for.
  if (code == kAttributesOnly && create && !existed) code = 0;
  // Nothing is made on a share that is not writable.
  if (create && !existed && !Writable()) return ZnSMBErr::ERRDOS_ERRnoaccess;
  int flags = O_RDONLY;
  bool writeAccess = false;
  switch (code) {
    case 1:
      flags = O_WRONLY;
      writeAccess = true;
      break;
    case 2:
      flags = O_RDWR;
      writeAccess = true;
      break;
    case kFCB:
      writeAccess = file->IsWritable();
      flags = writeAccess ? O_RDWR : O_RDONLY;
      break;
    default: break;
  }
  // A directory is opened for reading whatever the open asks: its entries
  // change through names, never through writes to it.
  if (existed && S_ISDIR(file->DirectoryEntry().unixmode)) {
    flags = O_RDONLY;
    writeAccess = false;
  }
  const bool truncate = (function & 0x03) == 2 && writeAccess;
  const bool failIfExists = (function & 0x03) == 0;
  const bool writeClass = (mask & kWriteClassBits) != 0;

  // Step 3.
  const uint32_t entryMode = file->DirectoryEntry().unixmode;
  if (code != kAttributesOnly && entryMode != 0 && !S_ISREG(entryMode) && !S_ISDIR(entryMode)) {
    return ZnSMBErr::ERRDOS_ERRnoaccess;
  }

  // Step 4: write-class access needs a writable share and directory.
  if (writeClass) {
    if (!Writable()) return ZnSMBErr::ERRDOS_ERRnoaccess;
    if (path == ZnCString("/")) return ZnSMBErr::ERRDOS_ERRnoaccess;
    errno = 0;
    const struct stat* status = Stat(path, true);
    if (status == nullptr) {
      if (code == kAttributesOnly || !create) return ZnConvertErrnoToSMBError(dialect);
    } else {
      if (failIfExists) return ZnSMBErr::ERRDOS_ERRfilexists;
      if (!S_ISREG(status->st_mode) && !S_ISDIR(status->st_mode)) return ZnSMBErr::ERRDOS_ERRnoaccess;
    }
    if (const uint32_t refused = EnsureRight(request, ZnSMBRights::DeleteFile); refused != 0) return refused;
    const std::string whole(path.Data(), path.Length());
    const size_t slash = whole.rfind('/');
    if (slash == std::string::npos) return ZnSMBErr::ERRDOS_ERRnoaccess;
    const ZnCString directory(slash == 0 ? "/" : whole.substr(0, slash).c_str());
    errno = 0;
    const struct stat* dirStatus = Stat(directory, true);
    if (dirStatus == nullptr) return ZnConvertErrnoToSMBError(dialect);
    const struct stat dir = *dirStatus;
    const ZnUnixConntreeUser* user = User(CurrentUid());
    bool mayWrite = (dir.st_mode & S_IWOTH) != 0;
    if (!mayWrite && user != nullptr) {
      mayWrite = user->UserId() == 0 || (user->UserId() == dir.st_uid && (dir.st_mode & S_IWUSR) != 0) ||
                 (user->MemberOf(static_cast<long>(dir.st_gid)) && (dir.st_mode & S_IWGRP) != 0);
    }
    if (!mayWrite) return ZnSMBErr::ERRDOS_ERRnoaccess;
    file->ReferenceAccessAllowed()[0] = static_cast<uint8_t>(mode & 0xFF);
    file->ReferenceAccessAllowed()[1] = static_cast<uint8_t>(mode >> 8);
  }

  // Step 5: an open of the attributes only opens nothing.
  if (code == kAttributesOnly) {
    if (mask == 0) return kBadAccess;
    *file->ReferenceActionTaken() = 1;
    return 0;
  }

  // Step 6.
  // Only a missing file is created: open(2) refuses O_CREAT on a directory,
  // which an open-if of an existing directory would otherwise meet.
  if (create && !existed) flags |= O_CREAT;
  if (const uint32_t refused = EnsureRight(request, create ? ZnSMBRights::RightC : ZnSMBRights::RightD); refused != 0) {
    return refused;
  }
  const ZnUniString client = Session().ClientName();
  ZnDiskShareHost::UserFacts facts;
  if (host_ != nullptr) host_->ShareUser(request.Uid(), facts);
  if (writeAccess && !Writable()) {
    Log5070(client, facts.smbName, ShareName(), ZnLogPath(path), ZnLogOpenMode(flags), ZnLogUnixError(EPERM));
    return ZnSMBErr::ERRDOS_ERRnoaccess;
  }
  if (failIfExists) flags |= O_EXCL;

  // Step 8: which processing applies.
  const ZnUniString name = LastComponent(path);
  ZnUniString openAction;
  ZnUniString closeAction;
  ZnUniString rest;
  const bool onOpen = MatchWildcardOption(values_.onopen, name, openAction, rest, ':') == 1 && openAction.Length() != 0;
  const bool onClose =
      !onOpen && MatchWildcardOption(values_.onclose, name, closeAction, rest, ':') == 1 && closeAction.Length() != 0;
  // Only processing asks what the name is before the open.
  struct stat before {};
  const bool regular = (onOpen || onClose) && paths_.Stat(path, true, before) && S_ISREG(before.st_mode);
  const bool pre = onOpen && code != 1 && regular;
  if (pre && (flags & O_ACCMODE) == O_RDONLY) file->SetPostProcessed();
  const bool post = !pre && onClose && (regular || create);

  // Step 9. A FIFO must not hold the session: never block in open(2). A
  // file this open makes is taken back when the open is refused after all;
  // a file that was there before is never removed.
  ZnUnixPath::Made made;
  const auto openUnix = [&] {
    const mode_t fileMode = static_cast<mode_t>(values_.filemode);
    return (flags & O_CREAT) != 0 ? paths_.Create(path, flags | O_NONBLOCK, fileMode, made)
                                  : paths_.Open(path, flags | O_NONBLOCK, fileMode, true);
  };
  int fd = openUnix();
  if (fd < 0 && errno == EMFILE) {
    ZnUnixDirectory::ExpireDirs();
    fd = openUnix();
  }
  if (fd < 0) {
    const int failed = errno;
    const uint32_t error = PathError(path);
    Log5070(client, facts.smbName, ShareName(), ZnLogPath(path), ZnLogOpenMode(flags), ZnLogUnixError(failed));
    return error;
  }

  // Step 10.
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    const int failed = errno;
    Log5070(client, facts.smbName, ShareName(), ZnLogPath(path), ZnLogOpenMode(flags), ZnLogUnixError(failed));
    close(fd);
    made.Remove();
    errno = failed;
    return ZnConvertErrnoToSMBError(dialect);
  }
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    close(fd);
    made.Remove();
    return ZnSMBErr::ERRDOS_ERRnoaccess;
  }
  // Of the open's flags F_SETFL changes only O_NONBLOCK: no F_GETFL needed.
  fcntl(fd, F_SETFL, flags);
  UpdateEntry(path, file->DirectoryEntry(), &status);

  // Step 11: share modes and oplocks.
  unsigned int device = static_cast<unsigned int>(status.st_dev);
  unsigned int inode = static_cast<unsigned int>(status.st_ino);
  uint8_t replyFlags = static_cast<uint8_t>(request.ReplyFlags() & ~(kFlagOplock | kFlagBatchOplock));
  ZnLockManager* manager = LockManager();
  const ZnUniString lockName = ZnUnixPath::Decode(path);
  if (manager != nullptr && !manager->NameFits(LockBehaviour(), lockName)) {
    Log5070(client, facts.smbName, ShareName(), ZnLogPath(path), ZnLogOpenMode(flags), ZnLogUnixError(ENAMETOOLONG));
    close(fd);
    made.Remove();
    return ZnErrnoToSMBError(ENAMETOOLONG);
  }
  if (manager != nullptr) {
    const uint8_t asked = file->AdditionalFlags();
    const unsigned int oplocks =
        ((asked & ZnSMBFile::kOpLock) != 0 ? 1u : 0u) | ((asked & ZnSMBFile::kBatchOpLock) != 0 ? 2u : 0u);
    const unsigned int lockMode =
        (code == kFCB ? 255u : ((mode & 0xF0u) | code)) |
        ZnLockShareMode::DeleteBits(mask, static_cast<uint8_t>(mode & 0x0F), file->SharesDelete());
    unsigned int granted = 0;
    unsigned int key = request.Key();
    const ZnLockManager::Result answer =
        manager->OpenLock(SessionNumber(), Tid(), device, inode, LockBehaviour(), static_cast<unsigned int>(fd),
                          lockName, oplocks, lockMode, client, granted, key);
    request.SetKey(key);
    if (answer == 1) {
      close(fd);
      made.Remove();
      return kBadShare;
    }
    // No sharing conflict is known: nobody could be asked.
    if (answer == ZnLockManager::Unavailable) {
      close(fd);
      made.Remove();
      return ZnSMBErr::ERRSRV_ERRerror;
    }
    if (answer == 5) {
      // The request waits for the daemon's wake-up; it owns the file.
      file->Incomplete();
      close(fd);
      return 0;
    }
    if (answer == 0 && granted != 0) {
      *file->ReferenceActionTaken() = static_cast<uint16_t>(*file->ReferenceActionTaken() | 0x8000);
      if ((granted & 1) != 0) replyFlags |= kFlagOplock;
      if ((granted & 2) != 0) replyFlags |= kFlagBatchOplock;
    }
  }
  request.SetReplyFlags(replyFlags);
  file->Device(device);
  file->Inode(inode);

  // Step 12: action and truncation.
  uint16_t action = 1;
  if (!existed) {
    action = 2;
    ApplyCreateAttributes(request, file, fd);
  } else if (truncate) {
    if (ftruncate(fd, 0) != 0) {
      const int failed = errno;
      const uint32_t error = PathError(path);
      Log5070(client, facts.smbName, ShareName(), ZnLogPath(path), ZnLogOpenMode(flags), ZnLogUnixError(failed));
      if (manager != nullptr) {
        manager->FileClose(SessionNumber(), static_cast<unsigned int>(fd), device, inode, LockBehaviour());
      }
      close(fd);
      return error;
    }
    file->DirectoryEntry().filesize = 0;
    action = 3;
  }
  *file->ReferenceActionTaken() = static_cast<uint16_t>((*file->ReferenceActionTaken() & 0x8000) | action);

  // Step 13.
  file->SetFileHandle(fd);
  file->ReferenceAccessAllowed()[0] = static_cast<uint8_t>(mode & 0xFF);
  file->ReferenceAccessAllowed()[1] = static_cast<uint8_t>(mode >> 8);
  Log5060(client, facts.smbName, ShareName(), ZnLogPath(path), ZnLogOpenMode(flags));
  if ((!pre && !post) || !S_ISREG(status.st_mode)) return 0;
  return ProcessOpen(request, file, pre ? openAction : closeAction, pre, !existed);
}

bool ZnUnixConnectionTree::MayWrite(ZnSMBRequest& request, const ZnSMBUnixFile& file, bool existed) {
  if (!Writable()) return false;
  const ZnUnixConntreeUser* user = User(request.Uid());
  if (user == nullptr || !user->Rights().Has(ZnSMBRights::WriteFile)) return false;
  if (!existed) return true;
  return (file.DirectoryEntry().attributes & (kReadOnly | kDirectory)) == 0;
}

void ZnUnixConnectionTree::ApplyCreateAttributes(ZnSMBRequest& request, ZnSMBUnixFile* file, int fd) {
  // Bits are only added: a new file keeps what the share gives every file.
  ZnDirectoryEntry& entry = file->DirectoryEntry();
  const uint16_t given = static_cast<uint16_t>(file->CreationAttribute()) & kCreateAttributes;
  const uint16_t wanted = static_cast<uint16_t>(entry.attributes | given);
  if (wanted == entry.attributes) return;
  // Attributes the share's masks do not keep leave the status as it was.
  uint32_t mode = 0;
  if (AttributeMode(entry, wanted, mode) != 0 || mode == (entry.unixmode & 07777)) return;
  if (Chmod(request, file->DirectoryId(), entry, SMB_FILEATTRIBUTE(wanted)) != 0) return;
  struct stat status {};
  if (fstat(fd, &status) == 0) UpdateEntry(file->UnixPathname(), entry, &status);
}

int ZnUnixConnectionTree::MakeShadow(ZnCString& path) {
  std::string pattern(values_.shadowdir.Data(), values_.shadowdir.Length());
  if (pattern.empty()) pattern = "/tmp";
  if (pattern.back() != '/') pattern += '/';
  pattern += "qlnXXXXXX";
  // Exclusive and never through a link: the name is the kernel's own.
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  path = ZnCString(pattern.c_str());
  return fd;
}

void ZnUnixConnectionTree::InstallShadow(ZnSMBUnixFile* file, int shadow) {
  const int fd = file->FileHandle();
  struct stat status {};
  if (fstat(shadow, &status) != 0) {
    Log5600(ZnLogPath(file->ShadowPath()));
  } else if (!S_ISREG(status.st_mode)) {
    Log5601(ZnLogPath(file->ShadowPath()));
  } else {
    // The Unix file itself stays open beside the shadow when the client may
    // write, so that its content goes back into the same inode.
    const int accessMode = fcntl(fd, F_GETFL) & O_ACCMODE;
    const int backing = accessMode == O_RDONLY ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup3(shadow, fd, O_CLOEXEC) >= 0) {
      close(shadow);
      file->SetBackingHandle(backing);
      lseek(fd, 0, SEEK_SET);
      return;
    }
    const int failed = errno;
    if (backing >= 0) close(backing);
    Log5602(ZnLogPath(file->ShadowPath()), ZnLogUnixError(failed));
  }
  close(shadow);
  file->DropShadow();
}

uint32_t ZnUnixConnectionTree::ProcessOpen(ZnSMBRequest& request, ZnSMBUnixFile* file, const ZnUniString& action,
                                           bool pre, bool created) {
  ZnCString shadowPath;
  const int shadow = MakeShadow(shadowPath);
  // No shadow: the open stays on the Unix file, without processing.
  if (shadow < 0) return 0;
  file->SetShadow(shadowPath);
  const int fd = file->FileHandle();

  if (!pre || IsEndOfLine(action)) {
    // Pre-processing serves DOS line ends; post-processing works on a plain
    // copy, so that nothing is lost when the client only reads. The Unix
    // file is read through a descriptor of its own: the client's may be
    // write-only.
    int failed = 0;
    if (pre || !created) {
      const int source = paths_.Open(file->UnixPathname(), O_RDONLY, 0, true);
      failed = source < 0 ? errno : CopyInto(source, shadow, pre ? ToDos : Plain);
      if (source >= 0) close(source);
    }
    if (failed != 0) {
      Log5603(ZnLogPath(file->UnixPathname()));
      close(shadow);
      file->DropShadow();
      return 0;
    }
    InstallShadow(file, shadow);
    return 0;
  }

  // An on-open command fills the shadow file from the file on its input.
  ZnUniString command = action;
  ZnFile::PathnameExpand(command);
  const ZnCString commandPath = ZnUnixPath::Encode(command);
  struct stat commandStatus {};
  if (!paths_.Stat(commandPath, true, commandStatus) && stat(commandPath.Data(), &commandStatus) != 0) {
    Log5604(command, ZnLogPath(file->UnixPathname()));
    close(shadow);
    file->DropShadow();
    return 0;
  }
  const char* argv[] = {commandPath.Data(), file->UnixPathname().Data(), shadowPath.Data(), nullptr};
  lseek(fd, 0, SEEK_SET);
  // The session holds the request until the command has ended or its
  // time-out has stopped it, then runs it again (FinishOpenCommand).
  if (StartCommand(argv, fd, true) != 1) {
    Log5605(command, ZnLogPath(file->UnixPathname()));
    close(shadow);
    file->DropShadow();
    return 0;
  }
  close(shadow);
  file->AwaitCommand(static_cast<uint8_t>(request.ReplyFlags() & (kFlagOplock | kFlagBatchOplock)));
  file->Incomplete();
  SetPendingOpen(file);
  return 0;
}

uint32_t ZnUnixConnectionTree::FinishOpenCommand(ZnSMBRequest& request, ZnSMBUnixFile* file) {
  const uint8_t granted = file->EndAwaitingCommand();
  // The open handler cleared the oplock flags for its fresh start.
  request.SetReplyFlags(static_cast<uint8_t>((request.ReplyFlags() & ~(kFlagOplock | kFlagBatchOplock)) | granted));
  lseek(file->FileHandle(), 0, SEEK_SET);
  // Only what a command finished by itself, with success, is served; else
  // the open stays on the Unix file.
  const ZnUnixProcess::child_info child = host_ != nullptr ? host_->LastChild() : ZnUnixProcess::child_info();
  const bool succeeded = host_ != nullptr && !host_->ChildTimedOut() && child.signal == 0 && child.exitStatus == 0;
  // The command may have replaced the file by name; never through a link.
  const int shadow = succeeded ? open(file->ShadowPath().Data(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1;
  if (shadow < 0) {
    file->DropShadow();
    return 0;
  }
  fcntl(shadow, F_SETFL, fcntl(shadow, F_GETFL) & ~O_NONBLOCK);
  InstallShadow(file, shadow);
  return 0;
}

int ZnUnixConnectionTree::StartCommand(const char** argv, int standardInput, bool wait) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // A command never runs as root.
  if (host_ == nullptr || uid == 0) return 0;
  ZnUnixProcess::ForkParams params;
  params.setRealUser = params.setEffectiveUser = true;
  params.setRealGroup = params.setEffectiveGroup = true;
  params.realUserId = params.effectiveUserId = static_cast<long>(uid);
  params.realGroupId = params.effectiveGroupId = static_cast<long>(gid);
  params.argv = argv;
  params.stdIn = standardInput;
  return host_->RunProcess(params, ZnTimeVal(kCommandSeconds, 0), wait);
}
