#pragma once
// An open file of a disk share. For now only what an open needs to be
// allocated: its Unix path, device, inode, lock options and descriptor; the
// data operations refuse with ERRDOS/ERRbadfunc until they are written.

#include <unistd.h>

#include <cstdint>

#include "foundation/ZnCString.h"
#include "foundation/ZnUniString.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBFile.h"

class ZnSMBUnixFile : public ZnSMBFile {
public:
  ZnSMBUnixFile(ZnConnectionTree& tree, bool writable, const ZnUniString& smbPathName, const ZnCString& directory,
                const ZnDirectoryEntry& entry, SMB_FILEMODE mode, SMB_ACCESSMASK access,
                SMB_OPENFUNCTION openFunction, unsigned int lockOptions)
      : ZnSMBFile(tree, writable, smbPathName, directory, entry, mode, access, openFunction),
        unixPath_(directory),
        device_(static_cast<uint32_t>(entry.devicenum)),
        inode_(static_cast<uint32_t>(entry.inodenum)),
        lockOptions_(lockOptions) {
    unixPath_.Append('/');
    unixPath_.Append(entry.name.unixname);
  }
  ~ZnSMBUnixFile() override {
    if (descriptor_ >= 0) close(descriptor_);
  }

  uint32_t Seek(uint8_t, int64_t, int64_t&) override { return ZnSMBErr::ERRDOS_ERRbadfunc; }
  uint32_t Flush() override { return ZnSMBErr::ERRDOS_ERRbadfunc; }
  uint32_t Read(unsigned int, uint32_t, uint32_t, void*, uint32_t, uint32_t&) override {
    return ZnSMBErr::ERRDOS_ERRbadfunc;
  }
  uint32_t NotifyChange(unsigned int, uint16_t, uint16_t, bool) override { return ZnSMBErr::ERRDOS_ERRbadfunc; }
  uint32_t Truncate(uint64_t) override { return ZnSMBErr::ERRDOS_ERRbadfunc; }
  uint32_t Write(unsigned int, uint32_t, const void*, uint32_t, uint32_t&) override {
    return ZnSMBErr::ERRDOS_ERRbadfunc;
  }
  uint32_t Close(ZnSMBRequest&) override { return ZnSMBErr::ERRDOS_ERRbadfunc; }

  virtual void SetFileHandle(int descriptor) { descriptor_ = descriptor; }
  virtual int FileHandle() const { return descriptor_; }
  virtual const ZnCString& UnixPathname() const { return unixPath_; }

  unsigned int LockOptions() const { return lockOptions_; }
  void LockOptions(unsigned int options) { lockOptions_ = options; }
  unsigned int Device() const { return device_; }
  void Device(unsigned int device) { device_ = device; }
  unsigned int Inode() const { return inode_; }
  void Inode(unsigned int inode) { inode_ = inode; }

private:
  int descriptor_ = -1;
  ZnCString unixPath_;
  uint32_t device_;
  uint32_t inode_;
  uint32_t lockOptions_;
};
