/*
 * Folds 64-bit device and inode numbers to 32 bits, exactly where they fit and through a mix
 * otherwise.
 */
#include "lockd/ZnLockFileId.h"

#include <sys/sysmacros.h>

#include "foundation/ZnCheckSum.h"

uint32_t ZnLockFileId::FoldDevice(uint64_t device) {
  uint64_t major = major(device);
  uint64_t minor = minor(device);
  if (major < (1u << 12) && minor < (1u << 20)) {
    // Major 8, minor 256 gives 0x100800: the minor's upper bits land above the major.
    return static_cast<uint32_t>((minor & 0xff) | (major << 8) | ((minor & ~uint64_t{0xff}) << 12));
  }
  return static_cast<uint32_t>(ZnCheckSum::Mix(device));
}

uint32_t ZnLockFileId::FoldInode(uint64_t inode) {
  if (inode < kFoldedInode) return static_cast<uint32_t>(inode);
  return kFoldedInode | static_cast<uint32_t>(ZnCheckSum::Mix(inode) & 0x7fffffffu);
}
