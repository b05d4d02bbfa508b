#include "system/ZnLogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Root's effective ids for the life of the guard, in a process whose real
// user is root. An engine idles as its last client; a file it made as that
// client would carry the client's group (and group read) into logs of the
// next users.
class RootForLogs {
 public:
  RootForLogs() : real(getuid() == 0), uid(geteuid()), gid(getegid()) {
    if (!real) return;
    held = (uid == 0 || seteuid(0) == 0) && (gid == 0 || setegid(0) == 0);
  }
  // The process may act for a client again only as that client: failing to
  // give up root here cannot be survived safely.
  ~RootForLogs() {
    if (!real) return;
    if (getegid() != gid && setegid(gid) != 0) std::abort();
    if (geteuid() != uid && seteuid(uid) != 0) std::abort();
  }
  RootForLogs(const RootForLogs&) = delete;
  RootForLogs& operator=(const RootForLogs&) = delete;

  bool Real() const { return real; }
  bool Held() const { return held; }

 private:
  bool real;
  uid_t uid;
  gid_t gid;
  bool held = true;
};

int Fail(int fd, int error) {
  if (fd >= 0) close(fd);
  errno = error;
  return -1;
}

}  // namespace

int ZnOpenLogFile(const char* path, mode_t mode, ZnLogFileMake make) {
  RootForLogs root;
  if (!root.Held()) return Fail(-1, EPERM);

  // O_NONBLOCK keeps a FIFO put in the file's place from holding the process.
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  bool made = false;
  // Made first with owner-only access, so it is never readable by a group
  // it does not end with (a set-group-id directory gives its own).
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = open(path, flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      made = true;
      break;
    }
    if (errno != EEXIST || make == ZnLogFileMake::kOnlyNew) return -1;
    fd = open(path, flags);
    if (fd < 0 && errno != ENOENT) return -1;
  }
  if (fd < 0) return -1;

  struct stat status;
  if (fstat(fd, &status) != 0) return Fail(fd, errno);
  if (!S_ISREG(status.st_mode)) return Fail(fd, EPERM);
  if (root.Real()) {
    // Another user's file stays theirs, but is never made writable by all.
    if (!made && status.st_uid != 0) {
      if ((mode & S_IWOTH) != 0) return Fail(fd, EPERM);
    } else if (status.st_gid != 0 && fchown(fd, 0, 0) != 0) {
      return Fail(fd, errno);
    }
  }
  // A process that is not root may append to a file whose mode only its
  // owner can set.
  if (fchmod(fd, mode) != 0 && (made || root.Real())) return Fail(fd, errno);
  if (fcntl(fd, F_SETFL, O_APPEND) != 0) return Fail(fd, errno);
  return fd;
}
