// Share keys of a real Unix account, made with useradd in a private mount
// namespace over copies of the account files; the host's accounts stay as
// they are.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/ZnConfigHooks.h"
#include "config/ZnSMBConfig.h"
#include "config/tests/config_test_util.h"

namespace usershare_test {

// All five must exist on the host, since one failed copy ends the setup. Only passwd, group and
// shadow are later mounted over the real files; the other two just sit beside them in the private
// directory for useradd.
const char* const kAccountFiles[] = {"passwd", "group", "shadow", "gshadow", "login.defs"};

// Refuses to overwrite, because O_EXCL makes an existing target an error. The copy starts with
// mode 0600 and gets the source's mode only after the last byte, so a copied shadow is never more
// readable than its original. A short write counts as failure.
bool CopyFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  int out = fstat(in, &st) == 0 ? open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
  bool ok = out >= 0;
  char buffer[8192];
  for (ssize_t n; ok && (n = read(in, buffer, sizeof buffer)) > 0;) ok = write(out, buffer, n) == n;
  if (ok) ok = fchmod(out, st.st_mode & 07777) == 0;
  close(in);
  if (out >= 0) close(out);
  return ok;
}

// Needs a full path in args[0], as execv does not search PATH. Standard output is discarded while
// standard error still shows. A failed exec ends the child with 127, so it reads as false like any
// non-zero exit.
bool Run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes the account in a private copy of the account files and mounts the
// copies over the real ones, in this process's own mount namespace.
std::string MakePrivateAccount(const std::string& dir, const std::string& user, const std::string& gecos) {
  if (unshare(CLONE_NEWNS) != 0) return "unshare failed";
  // A new namespace inherits the propagation type of its mounts. Without this step, bind mounts
  // under a shared root would spread back to the host, so it must come before them.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private failed";
  if (mkdir((dir + "/etc").c_str(), 0700) != 0) return "mkdir failed";
  for (const char* file : kAccountFiles) {
    if (!CopyFile(std::string("/etc/") + file, dir + "/etc/" + file)) return std::string("copy failed: ") + file;
  }
  // With --prefix, useradd edits the files under dir/etc, so the copies must already be there; -M
  // creates no home directory.
  if (!Run({"/usr/sbin/useradd", "--prefix", dir, "-M", "-c", gecos, user})) return "useradd failed";
  for (const char* file : {"passwd", "group", "shadow"}) {
    std::string copy = dir + "/etc/" + file;
    std::string real = std::string("/etc/") + file;
    if (mount(copy.c_str(), real.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind mount failed";
  }
  return "";
}

// Filled only in the forked child; the parent's copy stays empty.
std::vector<std::string> clashes;

// Runs in the child: makes the account, loads a profile and reports each
// lookup's result as one line.
std::string LookupsForNewUser(const std::string& dir, const std::string& user) {
  std::string error = MakePrivateAccount(dir, user, "Alice Smith");
  if (!error.empty()) return error;
  // Checks that the C library sees the mounted passwd before any share lookup depends on it.
  if (getpwnam(user.c_str()) == nullptr) return "account not visible";

  std::string profile = dir + "/current.prf";
  int fd = open(profile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Declares a printer with the same name as the user, which sets up the name clash the test
  // expects to be reported.
  std::string text = "[smbserver/server/printers={(" + user + ")}]\n";
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "profile failed";
  close(fd);
  if (!ZnSMBConfig::Initialise(U(profile), U(""))) return S(ZnSMBConfig::lasterror);

  ZnConfigHooks::log5005 = [](const ZnUniString& share) { clashes.push_back(S(share)); };
  std::string lines;
  const std::string disk = "smbserver/server/shares/unix/disk/" + user + "/";
  // The order of these items fixes the order of the output lines, which the test compares as one
  // string. A failed lookup adds a marker line and the rest still run.
  for (const char* item : {"comment", "path", "privileges", "autoroot", "type"}) {
    ZnUniString value;
    lines += ZnSMBConfig::GetValue(U(disk + item), value) ? S(value) : "<fail>";
    lines += "\n";
  }
  ZnUniString value;
  const std::string printer = "smbserver/server/shares/unix/printer/" + user + "/lpname";
  lines += ZnSMBConfig::GetValue(U(printer), value) ? S(value) : "<fail>";
  lines += "\n" + (clashes.empty() ? std::string("<no clash>") : clashes.front()) + "\n";
  ZnSMBConfig::Uninitialise();
  return lines;
}

// Forks because the namespace, mounts and configuration belong to a whole process; the parent
// keeps the host's view and receives the result through a pipe.
TEST(ConfigUserShare, HomeShareOfANewUnixUser) {
  if (geteuid() != 0) GTEST_SKIP() << "making an account needs root";
  const std::string user = "qlnalice";
  char dir[] = "/tmp/qlnuserXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string result = LookupsForNewUser(dir, user);
    ssize_t ignored = write(fds[1], result.data(), result.size());
    (void)ignored;
    // Skips the exit handlers and the rest of the test run, which belong to the parent.
    _exit(0);
  }
  // Read returns 0 only when no write end is open, so the parent must drop its own or the loop
  // below would hang.
  close(fds[1]);
  std::string output;
  char buffer[4096];
  // Drains the pipe before waiting, so a child blocked on a full pipe cannot deadlock with the
  // parent.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string command = std::string("rm -rf '") + dir + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);

  // Five share values, the failed printer lookup, then the first clash. A setup error from the
  // child arrives as text too and shows up in this comparison.
  EXPECT_EQ(output, "User share for Alice Smith\n~" + user + "\n" + user + ":*:1:*:*:rw\n0\n1\n<fail>\n" + user + "\n");
  // The account never reached the host.
  EXPECT_EQ(getpwnam(user.c_str()), nullptr);
}

}  // namespace usershare_test
