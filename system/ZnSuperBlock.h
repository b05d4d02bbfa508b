#pragma once
// Size and free space of the file system that holds a path.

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

 private:
  ZnUniString path_;
  ZnCString cpath_;
  unsigned long available_ = 0;
  unsigned long total_ = 0;
  unsigned long fragmentSize_ = 0;
  ZnUnixError error_;
};
