#pragma once
// Runs a test body in a forked child with its own mount namespace: /etc is a
// private overlay there, so the accounts that useradd and groupadd make never
// reach the host, and a private tmpfs holds the test's files. Whatever the
// body does to the child's identity dies with the child.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "system/ZnUserDatabase.h"
#include "system/tests/test_util.h"

namespace qlntest {

// In a private mount namespace: covers /etc with an overlay whose layers
// live in the empty directory layers, or with a private copy there where
// overlays are not allowed. useradd replaces the files by renaming, so /etc
// is covered as a whole.
inline bool CoverEtc(const std::string& layers) {
  const bool overlay = QuietShell("mkdir " + layers + "/up " + layers +
                                  "/work && mount -t overlay overlay -o lowerdir=/etc,upperdir=" + layers +
                                  "/up,workdir=" + layers + "/work /etc");
  return overlay || QuietShell("cp -a /etc " + layers + "/etc && mount --bind " + layers + "/etc /etc");
}

// In the child: the private /etc under <scratch>/etc-layers (root only) and
// an empty <scratch>/files that every user may search.
inline bool EnterPrivateAccounts(const std::string& scratch) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) return false;
  const std::string layers = scratch + "/etc-layers";
  if (mkdir(layers.c_str(), 0700) != 0 || mkdir((scratch + "/files").c_str(), 0755) != 0) return false;
  if (!CoverEtc(layers)) return false;
  ZnUserDatabaseIterator::FlushUserCache();
  return true;
}

// Runs script (shell commands that make the accounts) and then body in the
// child; body gets the directory for its files. The child's test failures
// are printed by the child and make this fail.
inline ::testing::AssertionResult InPrivateAccounts(const std::string& script,
                                                    const std::function<void(const std::string& files)>& body,
                                                    int timeoutSeconds = 60) {
  char pattern[] = "/tmp/znaccounts.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return ::testing::AssertionFailure() << "mkdtemp failed";
  const std::string scratch = pattern;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    rmdir(scratch.c_str());
    return ::testing::AssertionFailure() << "fork failed";
  }
  if (pid == 0) {
    if (!EnterPrivateAccounts(scratch)) {
      std::fprintf(stderr, "cannot make the private account files\n");
      std::fflush(stderr);
      _exit(2);
    }
    if (!script.empty() && !QuietShell(script)) {
      std::fprintf(stderr, "account script failed: %s\n", script.c_str());
      std::fflush(stderr);
      _exit(3);
    }
    body(scratch + "/files");
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }

  int status = 0;
  const time_t deadline = time(nullptr) + timeoutSeconds;
  pid_t got;
  for (;;) {
    got = waitpid(pid, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got != 0 || time(nullptr) >= deadline) break;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (got < 0) {
    rmdir(scratch.c_str());
    return ::testing::AssertionFailure() << "waitpid failed";
  }
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  rmdir(scratch.c_str());
  if (got == 0) return ::testing::AssertionFailure() << "the child took longer than " << timeoutSeconds << " s";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "the child died of signal " << WTERMSIG(status);
  return ::testing::AssertionFailure() << "the child exited with " << WEXITSTATUS(status);
}

}  // namespace qlntest
