#include "shares/ZnShareCommand.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

constexpr const char* kFixedPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

// In the child: becomes the identity in force completely and runs the
// program; never returns.
[[noreturn]] void Become(const char* const* argv, int standardInput, uid_t uid, gid_t gid,
                         const std::vector<gid_t>& groups) {
  if (standardInput >= 0 && dup2(standardInput, 0) < 0) _exit(127);
  // The real id is root's, so root can be had back to drop everything.
  if (geteuid() != 0 && seteuid(0) != 0) _exit(127);
  if (setgroups(groups.size(), groups.data()) != 0) _exit(127);
  if (setresgid(gid, gid, gid) != 0) _exit(127);
  if (setresuid(uid, uid, uid) != 0) _exit(127);
  uid_t r = 0, e = 0, s = 0;
  if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) _exit(127);
  if (setuid(0) == 0) _exit(127);
  char* const environment[] = {const_cast<char*>(kFixedPath), nullptr};
  execve(argv[0], const_cast<char* const*>(argv), environment);
  _exit(127);
}

void Pause() {
  struct timespec step {0, 10 * 1000 * 1000};
  nanosleep(&step, nullptr);
}

}  // namespace

int ZnShareCommand::Run(const char* const* argv, int standardInput, bool wait, int timeoutMs) {
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] != '/') return 0;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // A command never runs as root.
  if (uid == 0) return 0;
  std::vector<gid_t> groups;
  const int n = getgroups(0, nullptr);
  if (n > 0) {
    groups.resize(static_cast<size_t>(n));
    const int got = getgroups(n, groups.data());
    groups.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  const pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    if (!wait) {
      // The command runs unsupervised: detach it so that nothing has to reap it.
      const pid_t grandchild = fork();
      if (grandchild != 0) _exit(grandchild < 0 ? 127 : 0);
    }
    Become(argv, standardInput, uid, gid, groups);
  }
  if (!wait) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
  }
  for (int waited = 0;; waited += 10) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) return 1;
    if (waited >= timeoutMs) break;
    Pause();
  }
  // Out of time: stop it, harder when it does not listen.
  kill(child, SIGABRT);
  for (int tries = 0;; ++tries) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) return 1;
    if (tries == 100) kill(child, SIGKILL);
    Pause();
  }
}
