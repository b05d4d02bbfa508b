/*
 * Reads, checks, writes and removes a file that holds one process id. A pid found in the file
 * counts as a daemon only after /proc confirms its name and state, so a stale file or a reused pid
 * does not pass for one. Writing replaces the file in one step, and removal first checks that it
 * still names the given pid.
 */
#include "lockd/ZnLockdPidFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace ZnLockdPidFile {

namespace {

std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  char buffer[64];
  in.read(buffer, sizeof(buffer));
  text.assign(buffer, static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

pid_t Read(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link as
  // the last part of the path.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  char buffer[32];
  ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
  close(fd);
  if (n <= 0) return 0;
  buffer[n] = 0;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(buffer, &end, 10);
  // "812\n" gives 812, while "812x", "1" and an empty file give 0.
  if (errno != 0 || end == buffer || value <= 1 || value > 0x3fffffff) return 0;
  if (*end != 0 && *end != '\n') return 0;
  return static_cast<pid_t>(value);
}

bool IsRunningDaemon(pid_t pid) {
  if (pid <= 1) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (ReadSmall(proc + "/comm") != "qlnlockd\n") return false;
  // The state follows the last ")" of the stat line.
  std::string stat = ReadSmall(proc + "/stat");
  // In "812 (qlnlockd) S 1" the state is two places after the bracket. The search runs from the
  // right because a process name may itself contain one. Z is a zombie and X a dead process.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

pid_t NamesOtherDaemon(const std::string& path, pid_t self) {
  pid_t pid = Read(path);
  return pid != self && IsRunningDaemon(pid) ? pid : 0;
}

bool Write(const std::string& path, pid_t pid, std::string& failed) {
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    failed = "mkostemp";
    return false;
  }
  const std::string text = std::to_string(pid) + "\n";
  bool ok = true;
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    failed = "write", ok = false;
  } else if (fchmod(fd, 0644) != 0) {
    failed = "fchmod", ok = false;
  } else if (fsync(fd) != 0) {
    failed = "fsync", ok = false;
  }
  // The close and unlink below may change errno, which the caller reads.
  int saved = errno;
  if (close(fd) != 0 && ok) failed = "close", ok = false, saved = errno;
  // rename swaps the file in whole, so a reader sees the old pid or the new one, never a part.
  if (ok && rename(temp.c_str(), path.c_str()) != 0) failed = "rename", ok = false, saved = errno;
  if (!ok) {
    unlink(temp.c_str());
    errno = saved;
  }
  return ok;
}

void RemoveIfNames(const std::string& path, pid_t pid) {
  if (!path.empty() && Read(path) == pid) unlink(path.c_str());
}

}  // namespace ZnLockdPidFile
