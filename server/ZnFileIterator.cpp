/*
 * Opens files by name for the record iterator and for updates, and raises the effective user id to
 * root while a guard object lives. Both opens turn the name into file-system bytes, share one open
 * helper and leave the cause of a failure in errno. The iterator's Next holds the guard across
 * both the open and the read.
 */
#include "server/ZnFileIterator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "config/ZnConfigHooks.h"
#include "config/ZnLogArgument.h"
#include "config/generated/logevents.h"
#include "foundation/ZnSysEncoding.h"

namespace {

int OpenOnce(const ZnByteBuffer& path, int flags) {
  const char* p = reinterpret_cast<const char*>(path.Data());
  return ::open(p, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int OpenWithRetry(const ZnByteBuffer& path, int flags) {
  int fd = OpenOnce(path, flags);
  // Only EMFILE, this process's own descriptor limit, earns a second try; other errors go straight
  // back with errno intact.
  if (fd >= 0 || errno != EMFILE || ZnConfigHooks::expireDirs == nullptr) return fd;
  ZnConfigHooks::expireDirs();
  return OpenOnce(path, flags);
}

}  // namespace

bool ZnFileIteratorBase::PathBytes(const ZnUniString& name, ZnByteBuffer& path) {
  path = name.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  if (path.Length() == 0) return false;
  // open would stop at an embedded NUL and reach a different, shorter path.
  return std::memchr(path.Data(), 0, path.Length()) == nullptr;
}

FILE* ZnFileIteratorBase::OpenForReading(const ZnUniString& name) {
  ZnByteBuffer path;
  if (!PathBytes(name, path)) {
    errno = ENOENT;
    return nullptr;
  }
  int fd = OpenWithRetry(path, O_RDONLY);
  if (fd < 0) return nullptr;
  FILE* stream = ::fdopen(fd, "r");
  if (stream == nullptr) {
    // close may overwrite errno, which Next passes to the failure report.
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return stream;
}

int ZnFileIteratorBase::OpenForUpdate(const ZnUniString& name, bool create) {
  ZnByteBuffer path;
  if (!PathBytes(name, path)) {
    errno = ENOENT;
    return -1;
  }
  return OpenWithRetry(path, O_RDWR | (create ? O_CREAT : 0));
}

void ZnFileIteratorBase::ReportOpenFailure(const ZnUniString& name, int error) { Log8450(name, ZnLogUnixError(error)); }

ZnAsRoot::ZnAsRoot() : previous_(static_cast<long>(::geteuid())) {
  // Zero means nothing to restore: either root already, or the switch failed.
  if (previous_ != 0 && ::seteuid(0) != 0) previous_ = 0;
}

ZnAsRoot::~ZnAsRoot() {
  if (previous_ != 0) (void)!::seteuid(static_cast<uid_t>(previous_));
}
