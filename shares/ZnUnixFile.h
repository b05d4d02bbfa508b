#pragma once
// An open file of a disk share: binds a FID to a Unix descriptor (of the file
// itself, or of its shadow copy), keeps the file position, and asks the
// process's lock manager about byte-range locks, oplocks and notification.

#include <sys/stat.h>

#include <cstdint>
#include <memory>

#include "foundation/ZnCString.h"
#include "foundation/ZnUniString.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBFile.h"
#include "system/ZnUnixUser.h"

class ZnLockManager;
class ZnUnixConnectionTree;

class ZnSMBUnixFile : public ZnSMBFile {
 public:
  // Lock types of the access checks before reads and writes.
  static constexpr SMB_LOCKING_TYPE kSharedLock{1, 0};
  static constexpr SMB_LOCKING_TYPE kExclusiveLock{0, 0};

  ZnSMBUnixFile(ZnConnectionTree& tree, bool writable, const ZnUniString& smbPathName, const ZnCString& directory,
                const ZnDirectoryEntry& entry, SMB_FILEMODE mode, SMB_ACCESSMASK access, SMB_OPENFUNCTION openFunction,
                unsigned int lockOptions);
  // Closes a file the client never closed: a modified shadow file is still
  // copied back first.
  ~ZnSMBUnixFile() override;

  uint64_t ShadowFileLength() override;
  void UpdateEntry() override;
  uint32_t Seek(uint8_t mode, int64_t offset, int64_t& newPosition) override;
  uint32_t Flush() override;
  uint32_t Read(unsigned int pid, uint32_t count, uint32_t minimumCount, void* buffer, uint32_t remaining,
                uint32_t& countRead) override;
  uint32_t NotifyChange(unsigned int filter, uint16_t fid, uint16_t mid, bool watchTree) override;
  uint32_t Truncate(uint64_t size) override;
  uint32_t Write(unsigned int pid, uint32_t count, const void* data, uint32_t remaining,
                 uint32_t& countWritten) override;
  uint32_t Close(ZnSMBRequest& request) override;
  // The close of a file still open when its tree or session ends: a file
  // marked delete on close is deleted as a CLOSE would delete it, acting as
  // the user who asked for it; no on-close command runs, since nobody waits
  // for the answer.
  void CloseAtEnd();
  void MarkDeleteOnClose(ZnSMBRequest& request, bool on) override;
  // Delete on close handed over from another open of the same file, with
  // the user who asked for it.
  void TakeDeleteOnClose(const ZnSMBUnixFile& from);
  uint32_t Lock(uint16_t pid, uint64_t offset, uint64_t length, SMB_LOCKING_TYPE type) override;
  uint32_t Unlock(uint16_t pid, uint64_t offset, uint64_t length) override;
  uint32_t ReleaseOplock() override;

  virtual void SetFileHandle(int descriptor) { descriptor_ = descriptor; }
  virtual int FileHandle() const { return descriptor_; }
  virtual const ZnCString& UnixPathname() const { return unixPath_; }

  uint32_t AttemptAccess(uint16_t pid, uint64_t offset, uint64_t length, SMB_LOCKING_TYPE type);
  void SetPostProcessed() { postProcessed_ = 1; }
  uint32_t IsPostProcessed() const { return postProcessed_; }
  unsigned int LockOptions() const { return lockOptions_; }
  void LockOptions(unsigned int options) { lockOptions_ = options; }
  unsigned int Device() const { return device_; }
  void Device(unsigned int device) { device_ = device; }
  unsigned int Inode() const { return inode_; }
  void Inode(unsigned int inode) { inode_ = inode; }
  int64_t Position() const { return position_; }

  // While a shadow file stands behind the descriptor: a descriptor of the
  // Unix file itself, through which the shadow's content is written back in
  // place (-1 when the open cannot write).
  int BackingHandle() const { return backing_; }
  void SetBackingHandle(int descriptor);
  // Writes a modified shadow file back into the Unix file through the backing
  // descriptor; 0 or errno. Nothing is written when the shadow is unchanged.
  int CopyBack();
  // Removes the shadow file (if any) and forgets it.
  void DropShadow();
  // Closes the descriptor (and the backing one) and tells the lock daemon;
  // the errno of close(2), 0 when it succeeded.
  int ReleaseDescriptor();
  // Between the two runs of an open whose on-open command runs: the oplock
  // flags the first run granted, for the reply of the second.
  bool AwaitingCommand() const { return awaitingCommand_; }
  void AwaitCommand(uint8_t grantedFlags) {
    awaitingCommand_ = true;
    grantedFlags_ = grantedFlags;
  }
  uint8_t EndAwaitingCommand() {
    awaitingCommand_ = false;
    return grantedFlags_;
  }

  // Whether the client wrote or truncated the file.
  bool Modified() const { return modified_ || IsShadowModified(); }
  // The Unix path was removed by delete-on-close: nothing may write it back.
  bool Deleted() const { return deleted_; }

  // The NT notify-change request waiting for a change of this directory.
  struct PendingNotify {
    bool active = false;
    uint16_t tid = 0;
    uint16_t pid = 0;
    uint16_t uid = 0;
    uint16_t mid = 0;
    uint16_t flags2 = 0;
  };
  PendingNotify& Notify() { return notify_; }
  // Answers the waiting notify-change request (if any) with success and no
  // change list, which tells the client to look at the directory again.
  void AnswerNotify();
  // Answers it with the cancelled status instead.
  void CancelNotify();
  // Whether the waiting request is the one these header fields name.
  bool NotifyMatches(uint16_t tid, uint16_t pid, uint16_t uid, uint16_t mid) const;

 private:
  // Whether reads, writes, seeks and truncation reach a Unix file: not for a
  // directory, a link, or an open of the attributes only (no descriptor).
  bool HoldsData() const;
  // The common start of the data operations: stamps the access and hands
  // over an error an earlier command left; 0 to go on.
  uint32_t Prologue();
  ZnLockManager* Manager() const;
  unsigned int SessionNumber() const;
  uint32_t Mapped() const;
  ZnUniString Args(const char* tail) const;
  // The close shared by CLOSE and the end of a tree: the delete on close,
  // then the tree's close of the descriptor. userName names the closer in
  // the log events.
  uint32_t CloseAs(const ZnUniString& userName, uint32_t key);
  // The Unix descriptor closed and the lock daemon told; no processing.
  void FinalRelease();
  void SendNotifyAnswer(bool cancelled);

  int descriptor_ = -1;
  int backing_ = -1;
  ZnCString unixPath_;
  uint32_t device_;
  uint32_t inode_;
  uint32_t lockOptions_;
  uint64_t keptSize_;
  int64_t position_ = 0;
  uint32_t postProcessed_ = 0;
  bool deleted_ = false;
  bool modified_ = false;
  bool awaitingCommand_ = false;
  uint8_t grantedFlags_ = 0;
  int closeErrno_ = 0;
  // Who asked for the delete on close: the Unix account (a copy, which a
  // logoff does not take away) and the SMB user name.
  std::unique_ptr<ZnUnixUser> deleter_;
  ZnUniString deleterName_;
  PendingNotify notify_;
};
