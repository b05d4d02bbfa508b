#include "lockd/ZnLockFileId.h"

#include <sys/sysmacros.h>

namespace {

// A 64-bit finaliser: every input bit affects every output bit.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

uint32_t ZnLockFileId::FoldDevice(uint64_t device) {
  uint64_t major = major(device);
  uint64_t minor = minor(device);
  if (major < (1u << 12) && minor < (1u << 20)) {
    return static_cast<uint32_t>((minor & 0xff) | (major << 8) | ((minor & ~uint64_t{0xff}) << 12));
  }
  return static_cast<uint32_t>(Mix(device));
}

uint32_t ZnLockFileId::FoldInode(uint64_t inode) {
  if (inode < kFoldedInode) return static_cast<uint32_t>(inode);
  return kFoldedInode | static_cast<uint32_t>(Mix(inode) & 0x7fffffffu);
}
