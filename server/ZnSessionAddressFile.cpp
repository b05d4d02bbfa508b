#include "server/ZnSessionAddressFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/ZnSMBConfig.h"
#include "foundation/ZnOStream.h"
#include "foundation/ZnSysEncoding.h"

ZnSessionAddressClaim* ZnSessionAddressClaim::current = nullptr;

namespace {

// The holder's process id as it wrote it, or 0.
long HolderOf(int fd) {
  char text[24] = {};
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return (pid > 0 && end && *end == '\n') ? pid : 0;
}

}  // namespace

ZnUniString ZnSessionAddressClaim::ConfiguredPath() {
  ZnUniString path;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/sharedinfo/sessaddressfile"), path))
    return ZnUniString();
  return path;
}

ZnSessionAddressClaim::~ZnSessionAddressClaim() {
  if (fd >= 0) close(fd);
  if (current == this) current = nullptr;
}

ZnSessionAddressClaim::Result ZnSessionAddressClaim::Take(const ZnUniString& sessionFile, ZnError& why) {
  const ZnUniString lockName = sessionFile + ZnUniString(".lock");
  const ZnByteBuffer bytes = lockName.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  const std::string path(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
  // Never through a link, and never blocking on a FIFO put in its place.
  const int opened = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (opened < 0) {
    why.Set(ZnUnixError(ZnUniString("open"), lockName).Reason());
    return kFailed;
  }
  struct stat st;
  if (fstat(opened, &st) != 0) {
    why.Set(ZnUnixError(ZnUniString("fstat"), lockName).Reason());
    close(opened);
    return kFailed;
  }
  ZnOSStream text;
  // Whoever else owns it could hold it for ever and keep the server from
  // starting.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    if (!S_ISREG(st.st_mode))
      text << lockName << " is not a regular file";
    else
      text << lockName << " belongs to user " << long(st.st_uid) << ", not to the server's user " << long(geteuid());
    why.Set(text);
    close(opened);
    return kFailed;
  }
  if ((st.st_mode & 022) && fchmod(opened, st.st_mode & 0755) != 0) {
    why.Set(ZnUnixError(ZnUniString("fchmod"), lockName).Reason());
    close(opened);
    return kFailed;
  }
  int locked;
  do {
    locked = flock(opened, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) {
      why.Set(ZnUnixError(ZnUniString("flock"), lockName).Reason());
      close(opened);
      return kFailed;
    }
    const long holder = HolderOf(opened);
    close(opened);
    text << sessionFile << " is the session address file of a running server (";
    if (holder > 0)
      text << "qlnd process " << holder << " holds " << lockName;
    else
      text << "a process holds " << lockName;
    // Only this file is enforced: two servers may well share one list of
    // users.
    text << "): each server needs its own session address file, by its own QUORLE_DIR or its own "
            "smbserver/netbios/ip/sharedinfo/sessaddressfile; its password and map files "
            "(smbserver/server/authentication/authfile and smbserver/server/authentication/names) may be the "
            "running server's, for one list of users, or its own";
    why.Set(text);
    return kHeld;
  }
  // Only for the report of a server that finds it held.
  char pid[24];
  const int n = std::snprintf(pid, sizeof pid, "%ld\n", long(getpid()));
  if (ftruncate(opened, 0) == 0 && n > 0 && pwrite(opened, pid, size_t(n), 0) != n) {
    // A holder without its id is still a holder.
  }
  if (fd >= 0) close(fd);
  fd = opened;
  current = this;
  return kTaken;
}

void ZnSessionAddressClaim::LetGoInChild() {
  // Closing only this process's descriptor: the lock stays with the parent's.
  if (current && current->fd >= 0) {
    close(current->fd);
    current->fd = -1;
  }
}
