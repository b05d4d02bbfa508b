#pragma once
// How a file's 64-bit device and inode numbers become the 32-bit numbers the
// lock-daemon protocol carries; both sides fold with these functions.
//
// Device: the kernel's own 32-bit encoding (minor bits 0-7, major bits 8-19,
// the rest of the minor above), exact for every device number Linux makes
// (12-bit major, 20-bit minor). Inode: numbers below 2^31, which covers
// every inode of an ext4 file system of normal size, pass unchanged; larger
// ones become 2^31 plus a 31-bit mix of the number. Such a folded inode may
// stand for more than one file, so the daemon takes two opens of a folded
// inode as the same file only when their file names are equal too: a fold
// collision can never turn into a false sharing violation.

#include <sys/stat.h>

#include <cstdint>

struct ZnLockFileId {
  uint32_t device = 0;
  uint32_t inode = 0;

  static constexpr uint32_t kFoldedInode = 0x80000000u;

  static uint32_t FoldDevice(uint64_t device);
  static uint32_t FoldInode(uint64_t inode);
  static ZnLockFileId Fold(const struct stat& status) {
    return ZnLockFileId{FoldDevice(status.st_dev), FoldInode(status.st_ino)};
  }
  // Whether the number came out of the mix and so may be shared by files.
  static bool IsFolded(uint32_t inode) { return (inode & kFoldedInode) != 0; }
};
