#include "shares/ZnUnixPath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnSysEncoding.h"
#include "shares/ZnUnixDirectory.h"

namespace {

// fchmodat2 has the same number on every architecture; older C libraries do
// not name it.
#ifndef SYS_fchmodat2
constexpr long kFchmodat2 = 452;
#else
constexpr long kFchmodat2 = SYS_fchmodat2;
#endif

// With RESOLVE_BENEATH the kernel refuses a walk through ".." with EAGAIN
// when any rename or mount on the host raced with it; the path itself is
// fine, so the walk is made again. Bounded, so that a host renaming without
// pause cannot hold a caller here.
int Openat2(int directory, const char* path, const struct open_how& how) {
  int fd = -1;
  for (int attempt = 0; attempt < 256; ++attempt) {
    fd = static_cast<int>(syscall(SYS_openat2, directory, path, &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return fd;
}

// Closes a descriptor at the end of a scope.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ < 0) return;
    const int saved = errno;
    close(fd_);
    errno = saved;
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool IsDotName(const std::string& name) { return name == "." || name == ".."; }

// Splits a relative path at its last '/'; the directory part is "." when
// there is none.
void SplitLast(const std::string& relative, std::string& parent, std::string& name) {
  const size_t slash = relative.rfind('/');
  if (slash == std::string::npos) {
    parent = ".";
    name = relative;
    return;
  }
  parent = slash == 0 ? std::string(".") : relative.substr(0, slash);
  name = relative.substr(slash + 1);
}

// Whether two names lead to one file, links not followed.
bool SameFile(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
  struct stat source;
  struct stat target;
  return fstatat(fromDir, fromName.c_str(), &source, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstatat(toDir, toName.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && source.st_dev == target.st_dev &&
         source.st_ino == target.st_ino;
}

// A rename that keeps an existing file at the new name (EEXIST), where the
// file system has no RENAME_NOREPLACE: a hard link takes the new name only
// when it is free, in one step.
bool RenameKeeping(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
  struct stat source;
  if (fstatat(fromDir, fromName.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(source.st_mode)) {
    if (linkat(fromDir, fromName.c_str(), toDir, toName.c_str(), 0) == 0) {
      if (unlinkat(fromDir, fromName.c_str(), 0) == 0) return true;
      const int saved = errno;
      unlinkat(toDir, toName.c_str(), 0);
      errno = saved;
      return false;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return false;
  }
  // A check before the rename stands in for a directory (rename(2) may
  // replace only an empty one, never a file) and where links are refused.
  struct stat target;
  if (fstatat(toDir, toName.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) == 0;
}

// openat2 takes a path of at most PATH_MAX bytes with its NUL.
constexpr size_t kLongestStep = PATH_MAX - 1;

// A path too long for one openat2, cut into steps of whole components that
// each fit one. "." and ".." are settled here first, as no step may climb
// above the directory it starts from. False with errno set: EACCES for a
// path that climbs above the root, ENAMETOOLONG for a component that alone
// is too long.
bool SplitSteps(const std::string& relative, std::vector<std::string>& steps) {
  std::vector<std::string_view> components;
  size_t at = 0;
  while (at <= relative.size()) {
    size_t slash = relative.find('/', at);
    if (slash == std::string::npos) slash = relative.size();
    const std::string_view component(relative.data() + at, slash - at);
    at = slash + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (components.empty()) {
        errno = EACCES;
        return false;
      }
      components.pop_back();
      continue;
    }
    if (component.size() > kLongestStep) {
      errno = ENAMETOOLONG;
      return false;
    }
    components.push_back(component);
  }
  steps.clear();
  std::string step;
  for (const std::string_view component : components) {
    if (!step.empty() && step.size() + 1 + component.size() > kLongestStep) {
      steps.push_back(step);
      step.clear();
    }
    if (!step.empty()) step += '/';
    step.append(component);
  }
  steps.push_back(step.empty() ? std::string(".") : step);
  return true;
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

ZnUnixPath::~ZnUnixPath() {
  if (rootFd_ >= 0) close(rootFd_);
}

bool ZnUnixPath::SetRoot(const ZnCString& root) {
  if (rootFd_ >= 0) close(rootFd_);
  rootFd_ = -1;
  canonicalRoot_.clear();
  root_ = root;
  // The root is kept without trailing '/' (but "/" stays "/").
  uint32_t length = root_.Length();
  while (length > 1 && root_.Data()[length - 1] == '/') --length;
  if (length != root_.Length()) root_.SetLength(length);
  if (root_.Length() == 0 || root_.Data()[0] != '/') {
    rootErrno_ = ENOENT;
    errno = rootErrno_;
    return false;
  }
  rootFd_ = open(root_.Data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd_ < 0) {
    rootErrno_ = errno;
    return false;
  }
  char* canonical = realpath(root_.Data(), nullptr);
  if (canonical == nullptr) {
    rootErrno_ = errno;
    close(rootFd_);
    rootFd_ = -1;
    errno = rootErrno_;
    return false;
  }
  canonicalRoot_ = canonical;
  free(canonical);
  return true;
}

bool ZnUnixPath::Relative(const ZnCString& path, std::string& relative) const {
  const uint32_t rootLength = root_.Length();
  if (rootLength == 0 || path.Length() < rootLength) return false;
  if (std::memcmp(path.Data(), root_.Data(), rootLength) != 0) return false;
  uint32_t at = rootLength;
  // "/" as root: every absolute path lies beneath it.
  if (rootLength > 1 && at < path.Length() && path.Data()[at] != '/') return false;
  while (at < path.Length() && path.Data()[at] == '/') ++at;
  relative.assign(path.Data() + at, path.Length() - at);
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  if (relative.empty()) relative = ".";
  return true;
}

int ZnUnixPath::OpenBeneath(int directory, const std::string& relative, int flags, mode_t mode, bool followLast) const {
  const bool follow = followLast && followLinks_;
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (followLinks_ ? 0 : RESOLVE_NO_SYMLINKS);
  int fd = Openat2(directory, relative.c_str(), how);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    // Saved searches hold descriptors; give some back and try once more.
    ZnUnixDirectory::ExpireDirs();
    fd = Openat2(directory, relative.c_str(), how);
  }
  return fd;
}

int ZnUnixPath::OpenRelative(const std::string& relative, int flags, mode_t mode, bool followLast) const {
  if (rootFd_ < 0) {
    errno = rootErrno_;
    return -1;
  }
  if (relative.size() > kLongestStep) return OpenInSteps(relative, flags, mode, followLast);
  const int fd = OpenBeneath(rootFd_, relative, flags, mode, followLast);
  if (fd >= 0) return fd;
  if (errno == EXDEV && followLinks_) return OpenCanonical(relative, flags, mode, followLast);
  if (errno == EXDEV) errno = EACCES;
  return -1;
}

int ZnUnixPath::OpenInSteps(const std::string& relative, int flags, mode_t mode, bool followLast) const {
  std::vector<std::string> steps;
  if (!SplitSteps(relative, steps)) return -1;
  if (steps.size() == 1) return OpenRelative(steps[0], flags, mode, followLast);
  FdGuard directory(-1);
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    const int at = i == 0 ? rootFd_ : directory.Get();
    int next = OpenBeneath(at, steps[i], O_PATH | O_DIRECTORY, 0, true);
    // Only the first step starts at the root, where a link's target can be
    // told inside or out; a later step's link that climbs above the step's
    // own directory is refused.
    if (next < 0 && errno == EXDEV && followLinks_ && i == 0) {
      next = OpenCanonical(steps[i], O_PATH | O_DIRECTORY, 0, true);
    }
    if (next < 0) {
      if (errno == EXDEV) errno = EACCES;
      return -1;
    }
    directory.Reset(next);
  }
  const int fd = OpenBeneath(directory.Get(), steps.back(), flags, mode, followLast);
  if (fd < 0 && errno == EXDEV) errno = EACCES;
  return fd;
}

int ZnUnixPath::OpenCanonical(const std::string& relative, int flags, mode_t mode, bool followLast) const {
  std::string parent = relative;
  std::string name;
  if (!followLast && !IsDotName(relative)) SplitLast(relative, parent, name);
  const std::string whole = canonicalRoot_ + "/" + parent;
  char* resolved = realpath(whole.c_str(), nullptr);
  if (resolved == nullptr) return -1;
  std::string target = resolved;
  free(resolved);
  if (!name.empty()) target += "/" + name;

  std::string inside;
  if (canonicalRoot_ == "/") {
    inside = target.substr(1);
  } else if (target == canonicalRoot_) {
    inside.clear();
  } else if (target.compare(0, canonicalRoot_.size(), canonicalRoot_) == 0 && target[canonicalRoot_.size()] == '/') {
    inside = target.substr(canonicalRoot_.size() + 1);
  } else {
    errno = EACCES;
    return -1;
  }
  if (inside.empty()) inside = ".";

  // The canonical form has no links left; one that appeared since is refused.
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW));
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
  const int fd = Openat2(rootFd_, inside.c_str(), how);
  if (fd < 0 && errno == EXDEV) errno = EACCES;
  return fd;
}

int ZnUnixPath::Open(const ZnCString& path, int flags, mode_t mode, bool followLast) const {
  std::string relative;
  if (!Relative(path, relative)) {
    errno = EACCES;
    return -1;
  }
  return OpenRelative(relative, flags, mode, followLast);
}

int ZnUnixPath::OpenParent(const ZnCString& path, std::string& name) const {
  std::string relative;
  if (!Relative(path, relative)) {
    errno = EACCES;
    return -1;
  }
  std::string parent;
  SplitLast(relative, parent, name);
  if (name.empty() || IsDotName(name)) {
    errno = EINVAL;
    return -1;
  }
  return OpenRelative(parent, O_PATH | O_DIRECTORY, 0, true);
}

void ZnUnixPath::Made::Keep() {
  if (directory_ >= 0) close(directory_);
  directory_ = -1;
  name_.clear();
}

bool ZnUnixPath::Made::Remove() {
  if (directory_ < 0) return false;
  const int saved = errno;
  struct stat now;
  const bool same = fstatat(directory_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == device_ &&
                    now.st_ino == inode_;
  const bool removed = same && unlinkat(directory_, name_.c_str(), 0) == 0;
  Keep();
  errno = saved;
  return removed;
}

int ZnUnixPath::Create(const ZnCString& path, int flags, mode_t mode, Made& made) const {
  made.Keep();
  std::string name;
  const int parent = OpenParent(path, name);
  // Whatever the parent cannot tell is left to the plain open, with its errors.
  if (parent < 0) return Open(path, flags | O_CREAT, mode, true);
  FdGuard directory(parent);
  // One component under a directory resolved beneath the root; O_EXCL
  // refuses a link in its place, so only a new file is ever opened here.
  const int exclusive = flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parent, name.c_str(), exclusive, mode);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    ZnUnixDirectory::ExpireDirs();
    fd = openat(parent, name.c_str(), exclusive, mode);
  }
  if (fd < 0) {
    if (errno != EEXIST || (flags & O_EXCL) != 0) return -1;
    // The name came to be since it was looked up, or is a link the share
    // may follow: not this open's to make.
    return Open(path, flags | O_CREAT, mode, true);
  }
  struct stat status;
  // A file whose identity is unknown could not be told from another later.
  if (fstat(fd, &status) != 0) return fd;
  made.directory_ = directory.Release();
  made.name_ = name;
  made.device_ = status.st_dev;
  made.inode_ = status.st_ino;
  return fd;
}

bool ZnUnixPath::Stat(const ZnCString& path, bool follow, struct stat& status) const {
  FdGuard fd(Open(path, O_PATH, 0, follow));
  if (fd.Get() < 0) return false;
  return fstat(fd.Get(), &status) == 0;
}

bool ZnUnixPath::ReadLink(const ZnCString& path, std::string& target) const {
  FdGuard fd(Open(path, O_PATH, 0, false));
  if (fd.Get() < 0) return false;
  struct stat status;
  if (fstat(fd.Get(), &status) != 0) return false;
  if (!S_ISLNK(status.st_mode)) {
    errno = EINVAL;
    return false;
  }
  // A link's target is shorter than PATH_MAX; one byte more tells a cut.
  char text[PATH_MAX + 1];
  const ssize_t n = readlinkat(fd.Get(), "", text, sizeof text);
  if (n < 0) return false;
  if (static_cast<size_t>(n) >= sizeof text) {
    errno = ENAMETOOLONG;
    return false;
  }
  target.assign(text, static_cast<size_t>(n));
  return true;
}

DIR* ZnUnixPath::OpenDirectory(const ZnCString& path) const {
  const int fd = Open(path, O_RDONLY | O_DIRECTORY, 0, true);
  if (fd < 0) return nullptr;
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return stream;
}

bool ZnUnixPath::MakeDirectory(const ZnCString& path, mode_t mode) const {
  std::string name;
  FdGuard parent(OpenParent(path, name));
  if (parent.Get() < 0) return false;
  return mkdirat(parent.Get(), name.c_str(), mode) == 0;
}

bool ZnUnixPath::Unlink(const ZnCString& path) const {
  std::string name;
  FdGuard parent(OpenParent(path, name));
  if (parent.Get() < 0) return false;
  return unlinkat(parent.Get(), name.c_str(), 0) == 0;
}

bool ZnUnixPath::RemoveDirectory(const ZnCString& path) const {
  std::string name;
  FdGuard parent(OpenParent(path, name));
  if (parent.Get() < 0) return false;
  return unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool ZnUnixPath::Rename(const ZnCString& from, const ZnCString& to) const {
  std::string fromName;
  std::string toName;
  FdGuard fromParent(OpenParent(from, fromName));
  if (fromParent.Get() < 0) return false;
  FdGuard toParent(OpenParent(to, toName));
  if (toParent.Get() < 0) return false;
  const int fromDir = fromParent.Get();
  const int toDir = toParent.Get();
  if (renameat2(fromDir, fromName.c_str(), toDir, toName.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL, ENOSYS: a file system or kernel without the flag.
  if ((errno == EINVAL || errno == ENOSYS) && RenameKeeping(fromDir, fromName, toDir, toName)) return true;
  if (errno != EEXIST) return false;
  // The old name in another case on a case-insensitive file system: a rename
  // onto the same file changes nothing, so no second call is made that could
  // meet a file created meanwhile.
  if (SameFile(fromDir, fromName, toDir, toName)) return true;
  errno = EEXIST;
  return false;
}

bool ZnUnixPath::Mknod(const ZnCString& path, mode_t mode, dev_t device) const {
  std::string name;
  FdGuard parent(OpenParent(path, name));
  if (parent.Get() < 0) return false;
  return mknodat(parent.Get(), name.c_str(), mode, device) == 0;
}

bool ZnUnixPath::Chmod(const ZnCString& path, mode_t mode) const {
  FdGuard fd(Open(path, O_PATH, 0, true));
  if (fd.Get() < 0) return false;
  struct stat status;
  if (fstat(fd.Get(), &status) != 0) return false;
  // A link that is not followed has no mode of its own to change.
  if (S_ISLNK(status.st_mode)) {
    errno = EOPNOTSUPP;
    return false;
  }
  if (syscall(kFchmodat2, fd.Get(), "", mode, AT_EMPTY_PATH) == 0) return true;
  if (errno != ENOSYS) return false;
  return chmod(ProcPath(fd.Get()).c_str(), mode) == 0;
}

bool ZnUnixPath::Chown(const ZnCString& path, uid_t uid, gid_t gid) const {
  FdGuard fd(Open(path, O_PATH, 0, true));
  if (fd.Get() < 0) return false;
  return fchownat(fd.Get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0;
}

bool ZnUnixPath::Utime(const ZnCString& path, int64_t accessTime, int64_t modifyTime) const {
  FdGuard fd(Open(path, O_PATH, 0, true));
  if (fd.Get() < 0) return false;
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(accessTime);
  times[0].tv_nsec = 0;
  times[1].tv_sec = static_cast<time_t>(modifyTime);
  times[1].tv_nsec = 0;
  return utimensat(fd.Get(), "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0;
}

bool ZnUnixPath::Truncate(const ZnCString& path, uint64_t length) const {
  if (length > static_cast<uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return false;
  }
  // Look first, so that no device or pipe is opened for writing.
  FdGuard probe(Open(path, O_PATH, 0, true));
  if (probe.Get() < 0) return false;
  struct stat before;
  if (fstat(probe.Get(), &before) != 0) return false;
  if (S_ISDIR(before.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (!S_ISREG(before.st_mode)) {
    errno = EINVAL;
    return false;
  }
  FdGuard fd(Open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY, 0, true));
  if (fd.Get() < 0) return false;
  struct stat after;
  if (fstat(fd.Get(), &after) != 0) return false;
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    errno = EAGAIN;
    return false;
  }
  return ftruncate(fd.Get(), static_cast<off_t>(length)) == 0;
}

bool ZnUnixPath::UnixName(const ZnUniString& name, ZnCString& out) {
  const ZnByteBuffer bytes = name.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  const char* data = reinterpret_cast<const char*>(bytes.Data());
  const uint32_t length = bytes.Length();
  if (length == 0 || data == nullptr) return false;
  if (std::memchr(data, '/', length) != nullptr || std::memchr(data, '\0', length) != nullptr) return false;
  const std::string text(data, length);
  if (text == "..") return false;
  if (text == "." && !(name.Length() == 1 && name.CharAt(0) == '.')) return false;
  out = ZnCString(data, length);
  return true;
}

ZnCString ZnUnixPath::Encode(const ZnUniString& text) {
  const ZnByteBuffer bytes = text.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  return ZnCString(bytes.Data(), bytes.Length());
}

ZnUniString ZnUnixPath::Decode(const ZnCString& path) {
  return ZnUniString::CreateFrom(path.Data(), path.Length(), ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
}
