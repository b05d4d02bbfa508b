/*
 * Holds the parts of an open file that do not depend on its kind: the opening state, default
 * replies for optional operations, and time bookkeeping for a shadow. The constructor copies the
 * directory entry and seeds the shadow times. ModifyShadow and AccessShadow then advance those
 * times, and the Entry getters report them once a shadow path is set.
 */
#include "smb/ZnSMBFile.h"

#include "smb/ZnSMBError.h"

ZnSMBFile::ZnSMBFile(ZnConnectionTree& tree, bool writable, const ZnUniString& smbPathName,
                     const ZnCString& directoryId, const ZnDirectoryEntry& entry, SMB_FILEMODE mode,
                     SMB_ACCESSMASK desiredAccess, SMB_OPENFUNCTION openFunction)
    : tree_(tree),
      isWritable_(writable ? 1 : 0),
      openFunction_(openFunction),
      mode_(mode),
      desiredAccess_(desiredAccess),
      directoryEntry_(entry),
      directoryId_(directoryId),
      smbPathName_(smbPathName) {
  // Must be set first, because the shadow access time copies it and IsShadowModified compares
  // against it.
  openTime_.now();
  shadowLastAccess_ = openTime_;
  shadowLastModification_ = ZnTimeVal(entry.modtime, 0);
}

uint64_t ZnSMBFile::ShadowFileLength() { return directoryEntry_.filesize; }

void ZnSMBFile::MarkDeleteOnClose(ZnSMBRequest&, bool on) { DeleteOnClose(on); }

bool ZnSMBFile::WritesAttributes() const {
  // FILE_WRITE_DATA, FILE_WRITE_ATTRIBUTES, MAXIMUM_ALLOWED, GENERIC_ALL,
  // GENERIC_WRITE.
  constexpr uint32_t kWriting = 0x00000002 | 0x00000100 | 0x02000000 | 0x10000000 | 0x40000000;
  // A nonzero mask decides alone, and the mode is ignored: 0x00120089 has none of these bits, so
  // the answer is false.
  if (desiredAccess_.Value() != 0) return (desiredAccess_.Value() & kWriting) != 0;
  // An open without an NT mask: the access code of its mode, write,
  // read-write or FCB (which writes where the share does).
  const uint16_t code = mode_.Value() & 0x0F;
  // Only the low four bits count, so mode 0x42 gives 2 and true, while 0x40 gives 0 and false.
  return code == 1 || code == 2 || code == 15;
}

uint32_t ZnSMBFile::Lock(uint16_t, uint64_t, uint64_t, SMB_LOCKING_TYPE) { return ZnSMBErr::ERRSRV_ERRnosupport; }

uint32_t ZnSMBFile::Unlock(uint16_t, uint64_t, uint64_t) { return ZnSMBErr::ERRSRV_ERRnosupport; }

uint32_t ZnSMBFile::ReleaseOplock() { return ZnSMBErr::ERRSRV_ERRnosupport; }

uint16_t ZnSMBFile::AccessAllowed(SMB_DIALECTTYPE) const {
  // 0x42 yields 2, but 0x43 yields 0 because 3 is not kept.
  const uint8_t access = accessAllowed_[0] & 0x0F;
  return access == 1 || access == 2 ? access : 0;
}

// The two branches differ only where a derived class overrides ShadowFileLength.
uint64_t ZnSMBFile::EntryLength() { return IsShadow() ? ShadowFileLength() : directoryEntry_.filesize; }

uint32_t ZnSMBFile::EntryLastaccess() const {
  return IsShadow() ? shadowLastAccess_.Seconds() : directoryEntry_.accesstime;
}

uint32_t ZnSMBFile::EntryLastmod() const {
  return IsShadow() ? shadowLastModification_.Seconds() : directoryEntry_.modtime;
}

void ZnSMBFile::ModifyShadow() {
  ZnTimeVal now;
  now.now();
  shadowLastModification_ = now;
  shadowLastAccess_ = now;
}

void ZnSMBFile::AccessShadow() { shadowLastAccess_.now(); }

bool ZnSMBFile::IsShadowModified() const { return shadowLastModification_ > openTime_; }
