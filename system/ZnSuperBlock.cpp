#include "system/ZnSuperBlock.h"

#include <sys/statvfs.h>

#include "foundation/ZnSysEncoding.h"

ZnSuperBlock::ZnSuperBlock(const ZnUniString& path) : path_(path) {
  ZnByteBuffer bytes = path.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  cpath_ = ZnCString(bytes.Data(), bytes.Length());
}

ZnSuperBlock::ZnSuperBlock(const ZnCString& path) : cpath_(path) {
  if (path.Length() == 0) return;
  path_ = ZnUniString::CreateFrom(path.Data(), path.Length(), ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
}

bool ZnSuperBlock::Query() {
  struct statvfs st;
  if (statvfs(cpath_.Data(), &st) != 0) {
    error_.Set("superblock", path_);
    return false;
  }
  available_ = st.f_bavail;
  total_ = st.f_blocks;
  fragmentSize_ = st.f_frsize;
  return true;
}
