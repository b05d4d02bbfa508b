/*
 * Carries out a client's commands on one open file of a Unix disk share with plain descriptor
 * calls, and turns a failing errno into an SMB error. Most commands first go through Prologue,
 * which may hand back an error left by an earlier command instead of letting the new one run.
 * position_ mirrors the kernel's file offset, so every path that moves one must update the other.
 * For a shadowed file, descriptor_ is the working copy and backing_ the file that CopyBack writes
 * it to. CloseAs answers a waiting notify, then deletes if marked, then closes through the tree;
 * ReleaseDescriptor closes the descriptors and tells the lock manager last.
 */
#include "shares/ZnUnixFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "config/ZnLogArgument.h"
#include "config/generated/logevents.h"
#include "foundation/ZnEndian.h"
#include "foundation/ZnError.h"
#include "shares/ZnDiskShareHost.h"
#include "shares/ZnLockManager.h"
#include "shares/ZnUnixConnectionTree.h"
#include "smb/ZnErrnoMap.h"
#include "smb/ZnNetBIOSMessage.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

namespace {

// Tested in lockOptions_: when set, Read and Write ask the lock manager about the byte range
// before touching the file.
constexpr uint32_t kAskBeforeAccess = 0x10;
constexpr uint32_t kFileTypeMask = 0xF000;
constexpr uint32_t kDirectoryType = 0x4000;
constexpr uint32_t kLinkType = 0xA000;
constexpr uint16_t kDirectoryAttribute = 0x10;

// The longest 64-bit value takes 20 characters with its sign, so 32 bytes cannot overflow.
ZnUniString Decimal(long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", value);
  return ZnUniString(text);
}

}  // namespace

// Device and inode numbers are cut to 32 bits here. Every lock manager call uses these cut values,
// so they must stay consistent for the life of the object.
ZnSMBUnixFile::ZnSMBUnixFile(ZnConnectionTree& tree, bool writable, const ZnUniString& smbPathName,
                             const ZnCString& directory, const ZnDirectoryEntry& entry, SMB_FILEMODE mode,
                             SMB_ACCESSMASK access, SMB_OPENFUNCTION openFunction, unsigned int lockOptions)
    : ZnSMBFile(tree, writable, smbPathName, directory, entry, mode, access, openFunction),
      unixPath_(directory),
      device_(static_cast<uint32_t>(entry.devicenum)),
      inode_(static_cast<uint32_t>(entry.inodenum)),
      lockOptions_(lockOptions),
      keptSize_(entry.filesize) {
  unixPath_.Append('/');
  unixPath_.Append(entry.name.unixname);
}

// With no descriptor open there is nothing to copy back, and only a leftover backing handle needs
// closing. Otherwise the order matters: the copy needs both descriptors, so it runs before
// FinalRelease closes them.
ZnSMBUnixFile::~ZnSMBUnixFile() {
  if (descriptor_ < 0) {
    if (backing_ >= 0) close(backing_);
    return;
  }
  // A client that went away without closing keeps what it wrote.
  if (IsShadow()) {
    const int failed = CopyBack();
    if (failed != 0) {
      // The shadow file stays on disk after a failed copy, since it then holds the only full
      // version of what the client wrote; the log names both paths.
      Log5608(ZnLogPath(unixPath_), ZnLogPath(ShadowPath()));
    } else {
      DropShadow();
    }
  }
  FinalRelease();
}

ZnLockManager* ZnSMBUnixFile::Manager() const { return the_lock_manager; }

// Yields 0 when the session is not a disk share host.
unsigned int ZnSMBUnixFile::SessionNumber() const {
  const auto* host = dynamic_cast<const ZnDiskShareHost*>(&Tree().Session());
  return host != nullptr ? host->LockSessionNumber() : 0;
}

// Takes no error argument: the error comes from errno, so a caller that refuses a request on its
// own sets errno just before calling this.
uint32_t ZnSMBUnixFile::Mapped() const { return ZnConvertErrnoToSMBError(Tree().Session().Dialect()); }

ZnUniString ZnSMBUnixFile::Args(const char* tail) const {
  ZnUniString text = ZnUnixPath::Decode(unixPath_);
  return text + ZnUniString("(") + Decimal(descriptor_) + ZnUniString(")") + ZnUniString(tail);
}

// Either sign of a directory is enough to refuse: the type bits of the mode or the attribute bit.
// Mode 0x41ED masks to 0x4000 and is refused, while 0x81A4 masks to 0x8000 and passes if the
// attribute is clear.
bool ZnSMBUnixFile::HoldsData() const {
  if (descriptor_ < 0) return false;
  const ZnDirectoryEntry& entry = DirectoryEntry();
  const uint32_t type = entry.unixmode & kFileTypeMask;
  return type != kDirectoryType && type != kLinkType && (entry.attributes & kDirectoryAttribute) == 0;
}

// An error left by an earlier command is delivered once: it is cleared here, and the caller
// returns it without doing its own work. The client has to repeat the command to have it carried
// out.
uint32_t ZnSMBUnixFile::Prologue() {
  AccessShadow();
  const uint32_t pending = ReturnErrorBecauseOfPreviousCommand();
  if (pending == 0) return 0;
  SetReturnErrorOnNextAccess(0);
  return pending;
}

// Reads at the descriptor's own offset. End of file is a success with countRead 0, and countRead
// is left untouched on every error.
uint32_t ZnSMBUnixFile::Read(unsigned int pid, uint32_t count, uint32_t, void* buffer, uint32_t, uint32_t& countRead) {
  if (!HoldsData()) return ZnSMBErr::ERRDOS_ERRnoaccess;
  if ((lockOptions_ & kAskBeforeAccess) != 0) {
    // Asked before Prologue, so a refusal by a lock leaves a pending error in place for a later
    // command.
    const uint32_t refused =
        AttemptAccess(static_cast<uint16_t>(pid), static_cast<uint64_t>(position_), count, kSharedLock);
    if (refused != 0) return refused;
  }
  if (const uint32_t pending = Prologue(); pending != 0) return pending;
  const ssize_t got = read(descriptor_, buffer, count);
  if (got < 0) {
    const ZnUnixError error(ZnUniString("read"), Args(",") + Decimal(count));
    Log3200(error);
    return Mapped();
  }
  countRead = static_cast<uint32_t>(got);
  position_ += got;
  return 0;
}

uint32_t ZnSMBUnixFile::Write(unsigned int pid, uint32_t count, const void* data, uint32_t, uint32_t& countWritten) {
  if (!HoldsData()) return ZnSMBErr::ERRDOS_ERRnoaccess;
  if ((lockOptions_ & kAskBeforeAccess) != 0) {
    const uint32_t refused =
        AttemptAccess(static_cast<uint16_t>(pid), static_cast<uint64_t>(position_), count, kExclusiveLock);
    if (refused != 0) return refused;
  }
  if (const uint32_t pending = Prologue(); pending != 0) return pending;
  // The end of the write must stay addressable: never wrap.
  if (static_cast<uint64_t>(position_) + count > static_cast<uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return Mapped();
  }
  const ssize_t put = write(descriptor_, data, count);
  if (put < 0) {
    const ZnUnixError error(ZnUniString("write"), Args(",") + Decimal(count));
    Log3215(error);
    return Mapped();
  }
  // A short write counts as success; the client learns of it only from countWritten, and position_
  // advances by what was really written.
  countWritten = static_cast<uint32_t>(put);
  position_ += put;
  modified_ = true;
  ModifyShadow();
  return 0;
}

// Mode 2 counts from the end, mode 1 from position_, and any other value from the start. A target
// before the start becomes 0: from position 100, mode 1 with offset -150 gives -50, hence 0.
// newPosition is set on every path except when a pending error is returned.
uint32_t ZnSMBUnixFile::Seek(uint8_t mode, int64_t offset, int64_t& newPosition) {
  if (!HoldsData()) {
    newPosition = position_;
    return ZnSMBErr::ERRDOS_ERRnoaccess;
  }
  if (const uint32_t pending = Prologue(); pending != 0) return pending;
  errno = 0;
  int failedErrno = 0;
  if (mode == 2) {
    off_t at = lseek(descriptor_, offset, SEEK_END);
    if (at < 0) {
      // Before the start of the file: the file stays at 0.
      errno = 0;
      at = lseek(descriptor_, 0, SEEK_SET);
    }
    if (at < 0) failedErrno = errno;
    position_ = at;
  } else {
    int64_t target = offset;
    if (mode == 1 && __builtin_add_overflow(offset, position_, &target)) {
      // An offset that cannot be represented is refused, never clamped.
      newPosition = position_;
      errno = EINVAL;
      return Mapped();
    }
    if (target < 0) target = 0;
    // Skipping the call when already in place is right only while position_ equals the kernel's
    // offset.
    if (target != position_) {
      const off_t at = lseek(descriptor_, target, SEEK_SET);
      if (at < 0) failedErrno = errno;
      position_ = at;
    }
  }
  // A failed lseek has left -1 in position_. The kernel's offset did not move, so it is read back
  // to bring the two into step again.
  if (position_ < 0) {
    const off_t here = lseek(descriptor_, 0, SEEK_CUR);
    position_ = here < 0 ? 0 : here;
  }
  newPosition = position_;
  if (failedErrno == 0) return 0;
  // The lseek that recovers the position may have changed errno, so the saved value of the first
  // failure is put back before it is logged and mapped.
  errno = failedErrno;
  const ZnUnixError error(ZnUniString("lseek"),
                          Args(", mode=") + Decimal(mode) + ZnUniString(",offset=") + Decimal(offset));
  Log3225(error);
  return Mapped();
}

uint32_t ZnSMBUnixFile::Truncate(uint64_t size) {
  if (!HoldsData()) return ZnSMBErr::ERRDOS_ERRnoaccess;
  if (const uint32_t pending = Prologue(); pending != 0) return pending;
  // Checked before the cast, since a larger size would turn negative as an off_t.
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return Mapped();
  }
  const off_t length = static_cast<off_t>(size);
  if (ftruncate(descriptor_, length) != 0) {
    const ZnUnixError error(ZnUniString("ftruncate"), Args(",") + Decimal(length));
    Log3210(error);
    return Mapped();
  }
  auto* tree = dynamic_cast<ZnUnixConnectionTree*>(&Tree());
  // Only a tree that asks for the check, and only a nonzero size, moves the file position to the
  // new end. Otherwise position_ stays where it was, even if that is now past the end.
  if (size != 0 && tree != nullptr && tree->CheckTruncate() != 0) {
    // The file must really have the size now; it is then positioned there.
    struct stat status {};
    if (fstat(descriptor_, &status) != 0 || status.st_size != length) {
      if (errno == 0) errno = EIO;
      const ZnUnixError error(ZnUniString("ftruncate(fstat)"), Args(",") + Decimal(length));
      Log3210(error);
      return Mapped();
    }
    const off_t at = lseek(descriptor_, length, SEEK_SET);
    if (at != length) {
      const ZnUnixError error(ZnUniString("ftruncate(lseek)"), Args(",") + Decimal(length));
      Log3210(error);
      return Mapped();
    }
    position_ = at;
  }
  modified_ = true;
  ModifyShadow();
  return 0;
}

// Has no HoldsData test: without a descriptor, fsync fails with EBADF, which counts as success
// because there is nothing to flush.
uint32_t ZnSMBUnixFile::Flush() {
  if (const uint32_t pending = Prologue(); pending != 0) return pending;
  if (fsync(descriptor_) == 0 || errno == EBADF) return 0;
  const ZnUnixError error(ZnUniString("fsync"), Args(""));
  Log3220(error);
  return Mapped();
}

// The lock manager is given session, device, inode and descriptor number together with the pid.
// Without a manager the lock is granted but recorded nowhere; any nonzero answer becomes ERRlock.
uint32_t ZnSMBUnixFile::Lock(uint16_t pid, uint64_t offset, uint64_t length, SMB_LOCKING_TYPE type) {
  if (const uint32_t pending = Prologue(); pending != 0) return pending;
  ZnLockManager* manager = Manager();
  if (manager == nullptr) return 0;
  const ZnLockManager::Result answer =
      manager->RecordLock(SessionNumber(), device_, inode_, lockOptions_, static_cast<unsigned int>(descriptor_), pid,
                          offset, length, type);
  return answer == 0 ? 0 : ZnSMBErr::ERRDOS_ERRlock;
}

uint32_t ZnSMBUnixFile::Unlock(uint16_t pid, uint64_t offset, uint64_t length) {
  if (const uint32_t pending = Prologue(); pending != 0) return pending;
  ZnLockManager* manager = Manager();
  if (manager == nullptr) return 0;
  const ZnLockManager::Result answer = manager->RecordUnlock(
      SessionNumber(), device_, inode_, lockOptions_, static_cast<unsigned int>(descriptor_), pid, offset, length);
  return answer == 0 ? 0 : ZnSMBErr::ERRDOS_ERRlock;
}

// Only the lowest bit of the lock type is passed on, as 1 or 0. Nothing is locked here through
// RecordLock; the caller just learns whether the range may be accessed.
uint32_t ZnSMBUnixFile::AttemptAccess(uint16_t pid, uint64_t offset, uint64_t length, SMB_LOCKING_TYPE type) {
  ZnLockManager* manager = Manager();
  if (manager == nullptr) return 0;
  const ZnLockManager::Result answer =
      manager->AttemptAccess(SessionNumber(), device_, inode_, static_cast<unsigned int>(descriptor_), pid, offset,
                             length, (type.Type() & 1) != 0 ? 1 : 0);
  return answer == 0 ? 0 : ZnSMBErr::ERRDOS_ERRlock;
}

// Takes the pending error itself instead of calling Prologue, so AccessShadow is not run. Only
// answer 4 counts as a failure; other nonzero answers are treated as success, unlike in Lock and
// Unlock.
uint32_t ZnSMBUnixFile::ReleaseOplock() {
  const uint32_t pending = ReturnErrorBecauseOfPreviousCommand();
  if (pending != 0) {
    SetReturnErrorOnNextAccess(0);
    return pending;
  }
  ZnLockManager* manager = Manager();
  if (manager == nullptr) return 0;
  const ZnLockManager::Result answer =
      manager->ReleaseOpLock(SessionNumber(), static_cast<unsigned int>(descriptor_), device_, inode_, lockOptions_);
  return answer == 4 ? ZnSMBErr::ERRDOS_ERRlock : 0;
}

// Returns 1 whatever the manager answers, and leaves any pending error for the next command.
uint32_t ZnSMBUnixFile::NotifyChange(unsigned int filter, uint16_t fid, uint16_t mid, bool watchTree) {
  ZnLockManager* manager = Manager();
  if (manager == nullptr) return 1;
  unsigned int value = 0;
  manager->ChangeNotify(SessionNumber(), device_, inode_, fid, filter, watchTree, mid, value);
  return 1;
}

// Without a descriptor, or when fstat fails, the entry keeps its last known size.
void ZnSMBUnixFile::UpdateEntry() {
  if (descriptor_ < 0) return;
  struct stat status {};
  if (fstat(descriptor_, &status) != 0) return;
  // A directory has no length to show, whatever the file system counts.
  const uint64_t size = S_ISDIR(status.st_mode) ? 0 : static_cast<uint64_t>(status.st_size);
  if (IsShadow()) keptSize_ = size;
  DirectoryEntry().filesize = size;
}

// Falls back to the last size seen, at first the one from the directory entry, so it still answers
// once the descriptor is closed.
uint64_t ZnSMBUnixFile::ShadowFileLength() {
  struct stat status {};
  if (descriptor_ >= 0 && fstat(descriptor_, &status) == 0) {
    keptSize_ = S_ISDIR(status.st_mode) ? 0 : static_cast<uint64_t>(status.st_size);
  }
  return keptSize_;
}

uint32_t ZnSMBUnixFile::Close(ZnSMBRequest& request) {
  // A pending error ends the call before CloseAs, so the file is still open afterwards and another
  // Close is needed.
  if (const uint32_t pending = Prologue(); pending != 0) return pending;
  ZnDiskShareHost::UserFacts facts;
  const auto* host = dynamic_cast<const ZnDiskShareHost*>(&Tree().Session());
  if (host != nullptr) host->ShareUser(request.Uid(), facts);
  return CloseAs(facts.smbName, request.Key());
}

void ZnSMBUnixFile::CloseAtEnd() {
  // Nobody is left to be told of an error an earlier command left.
  SetReturnErrorOnNextAccess(0);
  // Nor to wait for an on-close command: the file ends as one destroyed.
  SetPostProcessed();
  ZnUnixError error;
  if (DeleteOnClose() && !deleted_ &&
      (deleter_ == nullptr || !ZnUnixConnectionTree::BecomeAccount(*deleter_, error))) {
    // Never as whoever the process happens to be: the file stays.
    if (deleter_ != nullptr) Log3400(*deleter_, error);
    // Clearing the mark makes CloseAs skip the deletion and go on to close the file as usual.
    DeleteOnClose(false);
  }
  CloseAs(deleterName_, 0);
}

// The account and name are copied now because CloseAtEnd has no request to take them from. The old
// ones are dropped first, so unmarking, or marking by a user without an account, leaves no earlier
// deleter behind.
void ZnSMBUnixFile::MarkDeleteOnClose(ZnSMBRequest& request, bool on) {
  ZnSMBFile::MarkDeleteOnClose(request, on);
  deleter_.reset();
  deleterName_ = ZnUniString();
  if (!on) return;
  const auto* tree = dynamic_cast<const ZnUnixConnectionTree*>(&Tree());
  const ZnUnixUser* account = tree != nullptr ? tree->User(request.Uid()) : nullptr;
  if (account != nullptr) deleter_ = std::make_unique<ZnUnixUser>(*account);
  ZnDiskShareHost::UserFacts facts;
  const auto* host = dynamic_cast<const ZnDiskShareHost*>(&Tree().Session());
  if (host != nullptr && host->ShareUser(request.Uid(), facts)) deleterName_ = facts.smbName;
}

// The account is duplicated, so each file owns its own copy and either may be destroyed first.
void ZnSMBUnixFile::TakeDeleteOnClose(const ZnSMBUnixFile& from) {
  DeleteOnClose(true);
  deleter_ = from.deleter_ != nullptr ? std::make_unique<ZnUnixUser>(*from.deleter_) : nullptr;
  deleterName_ = from.deleterName_;
}

// A failed deletion does not stop the close: its error is kept and returned only if FileClose
// itself succeeds. deleted_ is set on success, so a repeated call does not delete again and
// CopyBack leaves the file alone.
uint32_t ZnSMBUnixFile::CloseAs(const ZnUniString& userName, uint32_t key) {
  auto* tree = dynamic_cast<ZnUnixConnectionTree*>(&Tree());
  AnswerNotify();
  uint32_t deletion = 0;
  if (DeleteOnClose() && IsComplete() && !deleted_ && tree != nullptr) {
    deletion = tree->DeleteEntry(userName, key, DirectoryId(), DirectoryEntry());
    deleted_ = deletion == 0;
  }
  // With no descriptor there is nothing to close, so the outcome of the deletion is the whole
  // answer.
  if (descriptor_ < 0 || tree == nullptr) return deletion;
  uint32_t result = tree->FileClose(this);
  if (!IsComplete()) return result;
  // A failed delete-on-close is the client's to know.
  if (result == 0) result = deletion;
  if (result != 0) return result;

  // close() can report a late write error; ReleaseDescriptor stores it in closeErrno_, and the
  // client gets it here as the result of its close.
  if (closeErrno_ != 0) {
    errno = closeErrno_;
    result = Mapped();
    Log5090(Tree().Session().ClientName(), userName, Tree().ShareName(), ZnLogPath(unixPath_),
            ZnLogUnixError(closeErrno_));
    return result;
  }
  Log5080(Tree().Session().ClientName(), userName, Tree().ShareName(), ZnLogPath(unixPath_));
  return 0;
}

// The object owns the handle and closes the one it replaces; passing the same descriptor again
// must not close it.
void ZnSMBUnixFile::SetBackingHandle(int descriptor) {
  if (backing_ >= 0 && backing_ != descriptor) close(backing_);
  backing_ = descriptor;
}

// Returns 0 or an errno value, with 0 also when there is nothing to copy. pread and pwrite take
// explicit offsets, so position_ and the kernel's offset stay valid. A shadow of 20000 bytes goes
// over in blocks of 8192, 8192 and 3616, and the next read returns 0 and ends the loop.
int ZnSMBUnixFile::CopyBack() {
  if (!IsShadow() || descriptor_ < 0) return 0;
  if (!IsShadowModified() && !modified_) return 0;
  // Nothing may recreate a file the client deleted.
  if (deleted_) return 0;
  if (backing_ < 0) return EBADF;
  static constexpr size_t kBlock = 8192;
  auto block = std::make_unique<unsigned char[]>(kBlock);
  off_t at = 0;
  for (;;) {
    const ssize_t got = pread(descriptor_, block.get(), kBlock, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) break;
    ssize_t done = 0;
    while (done < got) {
      const ssize_t put = pwrite(backing_, block.get() + done, static_cast<size_t>(got - done), at + done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // Without this a write that makes no progress would loop forever.
      if (put == 0) return EIO;
      done += put;
    }
    at += got;
  }
  // The same inode throughout: the lock daemon knows the file by it.
  if (ftruncate(backing_, at) != 0) return errno;
  // EINVAL means that this kind of file does not support fsync, which is no loss of data.
  if (fsync(backing_) != 0 && errno != EINVAL) return errno;
  return 0;
}

void ZnSMBUnixFile::DropShadow() {
  if (!IsShadow()) return;
  // The path must be used before SetShadow replaces it. An open descriptor goes on working after
  // the unlink.
  unlink(ShadowPath().Data());
  SetShadow(ZnCString());
}

// Can be called again: the second call finds no descriptor, does nothing more than reset
// closeErrno_, and returns 0.
int ZnSMBUnixFile::ReleaseDescriptor() {
  closeErrno_ = 0;
  if (descriptor_ < 0) return 0;
  const int closing = descriptor_;
  // Cleared before close() and not restored on failure, so the number is never closed twice, when
  // it might already belong to another file. The local copy is still needed, as the lock manager
  // knows the open by that number.
  descriptor_ = -1;
  if (close(closing) != 0) closeErrno_ = errno;
  if (backing_ >= 0) {
    close(backing_);
    backing_ = -1;
  }
  ZnLockManager* manager = Manager();
  if (manager != nullptr) {
    manager->FileClose(SessionNumber(), static_cast<unsigned int>(closing), device_, inode_, lockOptions_);
  }
  return closeErrno_;
}

void ZnSMBUnixFile::FinalRelease() { ReleaseDescriptor(); }

namespace {

constexpr size_t kSMBHeader = 32;
constexpr uint32_t kStatusCancelled = 0xC0000120;
// The DOS form of the cancelled status: ERROR_OPERATION_ABORTED.
constexpr uint16_t kDosOperationAborted = 995;

}  // namespace

void ZnSMBUnixFile::AnswerNotify() { SendNotifyAnswer(false); }

void ZnSMBUnixFile::CancelNotify() { SendNotifyAnswer(true); }

bool ZnSMBUnixFile::NotifyMatches(uint16_t tid, uint16_t pid, uint16_t uid, uint16_t mid) const {
  return notify_.active && notify_.tid == tid && notify_.pid == pid && notify_.uid == uid && notify_.mid == mid;
}

void ZnSMBUnixFile::SendNotifyAnswer(bool cancelled) {
  if (!notify_.active) return;
  // Cleared before anything is sent, so a request gets at most one answer, even if building the
  // message fails below.
  notify_.active = false;
  // NT_TRANSACT reply: eighteen words, no parameters, no data; an error
  // reply has neither words nor bytes.
  unsigned char reply[kSMBHeader + 1 + 36 + 2] = {};
  // The full reply is 32 + 1 + 36 + 2 = 71 bytes. The cancelled one is 35, and its word count and
  // byte count are zeros from the initialised array.
  const size_t size = cancelled ? kSMBHeader + 1 + 2 : sizeof reply;
  reply[0] = 0xFF;
  reply[1] = 'S';
  reply[2] = 'M';
  reply[3] = 'B';
  reply[4] = 0xA0;
  reply[9] = 0x80;
  reply[10] = static_cast<unsigned char>(notify_.flags2 & 0xFF);
  reply[11] = static_cast<unsigned char>(notify_.flags2 >> 8);
  auto put16 = [&reply](size_t at, uint16_t v) { ZnStore(&reply[at], v); };
  put16(24, notify_.tid);
  put16(26, notify_.pid);
  put16(28, notify_.uid);
  put16(30, notify_.mid);
  if (cancelled) {
    // The status in the form the client's request asked for.
    if ((notify_.flags2 & 0x4000) != 0) {
      // The low half 0x0120 goes to offset 5 and the high half 0xC000 to offset 7, so the status
      // fills the four bytes from 5 to 8.
      put16(5, static_cast<uint16_t>(kStatusCancelled & 0xFFFF));
      put16(7, static_cast<uint16_t>(kStatusCancelled >> 16));
    } else {
      // In the DOS form the error class takes byte 5, byte 6 stays zero and the code takes bytes 7
      // and 8.
      reply[5] = ZnSMBErr::ERRDOS;
      put16(7, kDosOperationAborted);
    }
  } else {
    reply[32] = 18;
    // Parameter and data offsets point just past the byte count.
    put16(48, 71);
    // Both offsets are 32-bit fields, at 33 + 15 and 33 + 27; only their low halves are written,
    // as the rest is already zero.
    put16(60, 71);
  }
  auto message = std::make_unique<ZnNetBIOSMessage>();
  if (!message->Assign(reply, static_cast<uint32_t>(size))) return;
  Tree().Session().Send(std::move(message));
}
