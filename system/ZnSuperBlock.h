#pragma once
// Size and free space of the file system that holds a path, and the serial
// number of the volume whose root the path is.

#include <cstdint>

#include "foundation/ZnCString.h"
#include "foundation/ZnError.h"
#include "foundation/ZnUniString.h"

class ZnSuperBlock {
 public:
  // The path is kept in both forms, converted in the file-system encoding.
  explicit ZnSuperBlock(const ZnUniString& path);
  explicit ZnSuperBlock(const ZnCString& path);

  // Fills the figures; false with Error() set ("superblock" and the path).
  bool Query();

  const ZnUniString& Path() const { return path_; }
  // Both block counts are in fragments of FragmentSize() bytes.
  unsigned long AvailableBlocks() const { return available_; }
  unsigned long TotalBlocks() const { return total_; }
  unsigned long FragmentSize() const { return fragmentSize_; }
  const ZnUnixError& Error() const { return error_; }
  // A number made from the path's device and inode and, where the file
  // system keeps one, its birth time to the nanosecond, so that roots made
  // in the same second differ; entries made, renamed or removed beneath it
  // never change it.
  uint32_t VolumeSerial() const { return serial_; }
  // The path's birth time in seconds where the file system keeps one, else
  // the serial.
  uint32_t CreationSeconds() const { return creation_; }

  // A birth time of 0 seconds or less stands for none.
  static uint32_t SerialOf(int64_t birthSeconds, uint32_t birthNanoseconds, uint64_t device, uint64_t inode);

 private:
  ZnUniString path_;
  ZnCString cpath_;
  unsigned long available_ = 0;
  unsigned long total_ = 0;
  unsigned long fragmentSize_ = 0;
  uint32_t serial_ = 0;
  uint32_t creation_ = 0;
  ZnUnixError error_;
};
