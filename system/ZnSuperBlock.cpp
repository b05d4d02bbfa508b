/*
 * Takes space figures from statvfs and identity from statx, or from plain stat when the kernel
 * lacks statx. Query works on the byte form of the path, while error texts use the text form, so
 * both constructors fill both. SerialOf hashes device, inode and any birth time into 32 bits.
 */
#include "system/ZnSuperBlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "foundation/ZnCheckSum.h"
#include "foundation/ZnSysEncoding.h"

ZnSuperBlock::ZnSuperBlock(const ZnUniString& path) : path_(path) {
  ZnByteBuffer bytes = path.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  cpath_ = ZnCString(bytes.Data(), bytes.Length());
}

ZnSuperBlock::ZnSuperBlock(const ZnCString& path) : cpath_(path) {
  if (path.Length() == 0) return;
  path_ = ZnUniString::CreateFrom(path.Data(), path.Length(), ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
}

uint32_t ZnSuperBlock::SerialOf(int64_t birthSeconds, uint32_t birthNanoseconds, uint64_t device, uint64_t inode) {
  // Device goes through Mix before the XOR; a plain XOR would give device 1, inode 2 and device 2,
  // inode 1 the same value, 3.
  uint64_t mixed = ZnCheckSum::Mix(ZnCheckSum::Mix(device) ^ inode);
  if (birthSeconds > 0) {
    // Nanoseconds take the low 30 bits: no two birth times give one number.
    const uint64_t birth = (static_cast<uint64_t>(birthSeconds) << 30) | (birthNanoseconds & 0x3FFFFFFFu);
    mixed = ZnCheckSum::Mix(mixed ^ ZnCheckSum::Mix(birth));
  }
  const uint32_t folded = static_cast<uint32_t>(mixed ^ (mixed >> 32));
  // Zero is kept for an object whose Query has not yet succeeded.
  return folded != 0 ? folded : 1;
}

bool ZnSuperBlock::Query() {
  struct statvfs st;
  if (statvfs(cpath_.Data(), &st) != 0) {
    error_.Set("superblock", path_);
    return false;
  }
  // The modification time is no serial: it moves with every entry made,
  // renamed or removed in the directory.
  struct statx sx;
  if (statx(AT_FDCWD, cpath_.Data(), 0, STATX_BTIME | STATX_INO, &sx) == 0) {
    const bool born = (sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec > 0;
    const int64_t birth = born ? int64_t{sx.stx_btime.tv_sec} : 0;
    serial_ = SerialOf(birth, born ? sx.stx_btime.tv_nsec : 0, makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino);
    creation_ = born ? static_cast<uint32_t>(birth) : serial_;
  } else {
    struct stat plain;
    // errno still comes from statx here: only ENOSYS leads to stat, and other errors fail the
    // query.
    if (errno != ENOSYS || stat(cpath_.Data(), &plain) != 0) {
      error_.Set("superblock", path_);
      return false;
    }
    serial_ = SerialOf(0, 0, plain.st_dev, plain.st_ino);
    creation_ = serial_;
  }
  available_ = st.f_bavail;
  total_ = st.f_blocks;
  fragmentSize_ = st.f_frsize;
  return true;
}
