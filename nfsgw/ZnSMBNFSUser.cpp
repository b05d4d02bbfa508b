/*
 * Appends timestamped entries to a per-user log whose descriptor stays open between calls.
 * WriteLog drops the descriptor when the configured name changes, reopens the log under the user's
 * identity when none is open, then formats and writes the entry. logName records which name the
 * open descriptor belongs to, and the destructor closes what is left.
 */
#include "nfsgw/ZnSMBNFSUser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "config/ZnLog.h"
#include "foundation/ZnError.h"
#include "nfsgw/generated/logevents.h"
#include "system/ZnScopedIdentity.h"

namespace {

ZnUniString U(const char* text) { return ZnUniString(text); }

}  // namespace

ZnSMBNFSUser::~ZnSMBNFSUser() {
  if (logFd_ >= 0) ::close(logFd_);
}

void ZnSMBNFSUser::WriteLog(ZnUnixProcess* process, const ZnUniString& text) {
  if (logFd_ >= 0 && logName != config.logfile) {
    ::close(logFd_);
    logFd_ = -1;
  }
  if (config.logfile.Length() == 0) return;
  if (logFd_ < 0) {
    const ZnByteBuffer name = config.logfile.AsEncoding(0, 0);
    const std::string path(reinterpret_cast<const char*>(name.Data()), name.Length());
    int fd = -1;
    // This value is what gets reported when no open is tried: no process, no UNIX user, or an
    // identity that could not be taken.
    int error = EPERM;
    // The file is opened as the user, never as root: the name is the user's
    // to choose, and may point anywhere.
    if (process != nullptr && config.unixuser) {
      ZnScopedIdentity as(*process, *config.unixuser);
      if (as.IsHeld()) {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        error = errno;
      }
    }
    struct stat st;
    // The checks look at the opened descriptor, not the name, so a rename in between cannot
    // mislead them. A descriptor here implies that config.unixuser is set.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != config.unixuser->UserId())) {
      ::close(fd);
      fd = -1;
      error = EPERM;
    }
    if (fd < 0) {
      errno = error;
      Log202(config.user, ZnUnixError(U("fopen"), config.logfile));
      return;
    }
    logFd_ = fd;
    logName = config.logfile;
  }
  char stamp[64];
  ZnTimeVal now;
  now.now();
  const time_t seconds = static_cast<time_t>(now.Seconds());
  struct tm local;
  localtime_r(&seconds, &local);
  const size_t length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string entry(stamp, length);
  // Adding 1000 keeps the leading zeros: 7042 microseconds give 7, then "1007", and dropping the
  // first digit leaves "007".
  entry += "." + std::to_string(now.Micro() / 1000 + 1000).substr(1) + "\t";
  const ZnUniString body = ZnLog::ProcInfo() + U("\tRyk Quillfen(3.0)\n") + text + U("\n");
  const ZnByteBuffer bytes = body.AsEncoding(0, 0);
  entry.append(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
  const char* p = entry.data();
  size_t left = entry.size();
  // A write may take only part of the entry. An interrupted one is retried; after any other
  // failure the rest is dropped.
  while (left > 0) {
    const ssize_t n = ::write(logFd_, p, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
