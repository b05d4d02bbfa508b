#pragma once
// The base of every file a client has open through a connection tree (one per
// FID): what the SMB layer keeps about the open, and the file operations that
// each kind of file (Unix file, spool file, pipe) implements.

#include <cstdint>

#include "foundation/ZnCString.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "smb/ZnDirectory.h"
#include "smb/ZnSMBRecords.h"

class ZnConnectionTree;
class ZnSMBRequest;

class ZnSMBFile {
 public:
  // Oplock bits of the additional flags.
  static constexpr uint8_t kOpLock = 0x02;
  static constexpr uint8_t kBatchOpLock = 0x04;

  ZnSMBFile(ZnConnectionTree& tree, bool writable, const ZnUniString& smbPathName, const ZnCString& directoryId,
            const ZnDirectoryEntry& entry, SMB_FILEMODE mode, SMB_ACCESSMASK desiredAccess,
            SMB_OPENFUNCTION openFunction);
  ZnSMBFile(const ZnSMBFile&) = delete;
  ZnSMBFile& operator=(const ZnSMBFile&) = delete;
  virtual ~ZnSMBFile() = default;

  // File operations: 0 or an SMB error value.
  virtual uint64_t ShadowFileLength();
  virtual int BytesRemainingToBeRead() const { return -1; }
  virtual void UpdateEntry() {}
  virtual uint32_t Seek(uint8_t mode, int64_t offset, int64_t& newPosition) = 0;
  virtual uint32_t Flush() = 0;
  virtual uint32_t Read(unsigned int pid, uint32_t maximumCount, uint32_t minimumCount, void* buffer,
                        uint32_t remaining, uint32_t& countRead) = 0;
  virtual uint32_t NotifyChange(unsigned int filter, uint16_t fid, uint16_t mid, bool watchTree) = 0;
  virtual uint32_t Truncate(uint64_t size) = 0;
  virtual uint32_t Write(unsigned int pid, uint32_t count, const void* data, uint32_t remaining,
                         uint32_t& countWritten) = 0;
  virtual uint32_t Close(ZnSMBRequest& request) = 0;
  virtual uint32_t Lock(uint16_t pid, uint64_t offset, uint64_t length, SMB_LOCKING_TYPE type);
  virtual uint32_t Unlock(uint16_t pid, uint64_t offset, uint64_t length);
  virtual uint32_t ReleaseOplock();

  ZnConnectionTree& Tree() const { return tree_; }
  bool IsWritable() const { return isWritable_ != 0; }
  SMB_OPENFUNCTION OpenFunction() const { return openFunction_; }
  void SetOpenFunction(SMB_OPENFUNCTION f) { openFunction_ = f; }
  SMB_FILEATTRIBUTE SearchAttribute() const { return searchAttribute_; }
  void SetSearchAttribute(SMB_FILEATTRIBUTE a) { searchAttribute_ = a; }
  SMB_FILEATTRIBUTE CreationAttribute() const { return creationAttribute_; }
  void SetCreationAttribute(SMB_FILEATTRIBUTE a) { creationAttribute_ = a; }
  SMB_ADDITIONAL AdditionalFlags() const { return additionalFlags_; }
  void SetAdditionalFlags(SMB_ADDITIONAL f) { additionalFlags_ = f; }
  uint32_t Timeout() const { return timeout_; }
  void SetTimeout(uint32_t t) { timeout_ = t; }
  SMB_FILEMODE Mode() const { return mode_; }
  SMB_ACCESSMASK DesiredAccess() const { return desiredAccess_; }
  void SetDesiredAccess(SMB_ACCESSMASK a) { desiredAccess_ = a; }
  // Whether the open asked for writing, or for writing attributes: what a
  // handle needs to change the file's times.
  bool WritesAttributes() const;
  // The two bytes of an access-mode word, low byte first.
  const uint8_t* AccessAllowed() const { return accessAllowed_; }
  // The access bits of the first byte: 1 and 2 kept, anything else 0.
  uint16_t AccessAllowed(SMB_DIALECTTYPE dialect) const;
  uint16_t AdditionalType() const { return additionalType_; }
  uint16_t IPCState() const { return ipcState_; }
  uint16_t ActionTaken() const { return actionTaken_; }
  uint8_t* ReferenceAccessAllowed() { return accessAllowed_; }
  uint16_t* ReferenceAdditionalType() { return &additionalType_; }
  uint16_t* ReferenceIPCState() { return &ipcState_; }
  uint16_t* ReferenceActionTaken() { return &actionTaken_; }
  SMB_WRITE_MODE WriteMode() const { return writeMode_; }
  void SetWriteMode(SMB_WRITE_MODE m) { writeMode_ = m; }
  uint32_t CreateOrTruncateSize() const { return createOrTruncateSize_; }
  void SetCreateOrTruncateSize(uint32_t n) { createOrTruncateSize_ = n; }
  uint16_t BytesWrittenInPrimaryRequest() const { return bytesWrittenInPrimaryRequest_; }
  void SetBytesWrittenInPrimaryRequest(uint16_t n) { bytesWrittenInPrimaryRequest_ = n; }
  // An error one command leaves for the next access to the file.
  uint32_t ReturnErrorBecauseOfPreviousCommand() const { return returnErrorBecauseOfPreviousCommand_; }
  void SetReturnErrorOnNextAccess(uint32_t error) { returnErrorBecauseOfPreviousCommand_ = error; }
  ZnDirectoryEntry& DirectoryEntry() { return directoryEntry_; }
  const ZnDirectoryEntry& DirectoryEntry() const { return directoryEntry_; }
  const ZnCString& DirectoryId() const { return directoryId_; }
  const ZnUniString& SMBPathName() const { return smbPathName_; }
  // Whether an NT open's share access lets others delete or rename the file.
  bool SharesDelete() const { return sharesDelete_; }
  void SetSharesDelete(bool on) { sharesDelete_ = on; }
  bool DeleteOnClose() const { return deleteOnClose_ != 0; }
  void DeleteOnClose(bool on) { deleteOnClose_ = on ? 1 : 0; }
  // Delete on close asked for by the request's user: a file whose tree or
  // session ends with it still open is deleted as that user.
  virtual void MarkDeleteOnClose(ZnSMBRequest& request, bool on);
  bool IsComplete() const { return isComplete_ != 0; }
  void IsComplete(bool on) { isComplete_ = on ? 1 : 0; }
  void Incomplete() { isComplete_ = 0; }
  const ZnCString& ShadowPath() const { return shadowPath_; }
  void SetShadow(const ZnCString& path) { shadowPath_ = path; }
  unsigned int Filter() const { return filter_; }
  void Filter(unsigned int filter) { filter_ = filter; }
  uint32_t TimeCreated() const { return directoryEntry_.createtime; }
  const ZnTimeVal& OpenTime() const { return openTime_; }

  void SetOpLock() { additionalFlags_ = uint8_t(additionalFlags_ | kOpLock); }
  void ClrOpLock() { additionalFlags_ = uint8_t(additionalFlags_ & ~kOpLock); }
  void SetBatchOpLock() { additionalFlags_ = uint8_t(additionalFlags_ | kBatchOpLock); }
  void ClrBatchOpLock() { additionalFlags_ = uint8_t(additionalFlags_ & 0x0B); }

  // The shadow file's values while there is one, else the entry's.
  uint64_t EntryLength();
  uint32_t EntryLastaccess() const;
  uint32_t EntryLastmod() const;
  uint32_t EntryCreation() const { return directoryEntry_.createtime; }
  SMB_FILEATTRIBUTE EntryAttribute() const { return directoryEntry_.attributes; }
  uint32_t EntryUniqueServerId() const { return directoryEntry_.fileid; }
  bool IsShadow() const { return shadowPath_.Length() != 0; }
  void ModifyShadow();
  void AccessShadow();
  bool IsShadowModified() const;

 private:
  ZnConnectionTree& tree_;
  uint32_t isWritable_;
  SMB_OPENFUNCTION openFunction_;
  SMB_FILEATTRIBUTE searchAttribute_ = 0;
  SMB_FILEATTRIBUTE creationAttribute_ = 0;
  SMB_ADDITIONAL additionalFlags_ = 0;
  uint32_t timeout_ = 0;
  SMB_FILEMODE mode_;
  SMB_ACCESSMASK desiredAccess_;
  uint8_t accessAllowed_[2] = {0x00, 0x40};
  uint16_t additionalType_ = 0;
  uint16_t ipcState_ = 0;
  uint16_t actionTaken_ = 0;
  SMB_WRITE_MODE writeMode_ = 0;
  uint32_t createOrTruncateSize_ = 0;
  uint16_t bytesWrittenInPrimaryRequest_ = 0;
  uint32_t returnErrorBecauseOfPreviousCommand_ = 0;
  ZnDirectoryEntry directoryEntry_;
  ZnCString directoryId_;
  ZnUniString smbPathName_;
  uint32_t isComplete_ = 1;
  uint32_t deleteOnClose_ = 0;
  bool sharesDelete_ = false;
  ZnCString shadowPath_;
  ZnTimeVal openTime_;
  ZnTimeVal shadowLastAccess_;
  ZnTimeVal shadowLastModification_;
  unsigned int filter_ = 0;
};
