/*
 * Compares system and file system figures with what uname, stat and statx report directly. Tests
 * that must change the host name or mount something do so in private namespaces and are skipped
 * without root. The host name test spans two processes: one prepares the name and starts this same
 * program again, with a filter that runs only the child test. The remaining tests cover the volume
 * serial, both as a pure function of its inputs and on a real directory that changes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <sched.h>
#include <string>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system/ZnSuperBlock.h"
#include "system/ZnSysInfo.h"
#include "system/tests/test_util.h"

namespace sysinfo_test {

using qlntest::ShellTrimmed;
using qlntest::Text;

TEST(SysInfo, FieldsOfUname) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string node = u.nodename;
  // If the name has no dot, find returns npos and substr keeps the whole name.
  EXPECT_EQ(Text(ZnSysInfoHostName()), node.substr(0, node.find('.')));
  EXPECT_EQ(Text(ZnSysInfoHardware()), u.machine);
  EXPECT_EQ(Text(ZnSysInfoProcessor()), u.sysname);
  EXPECT_EQ(Text(ZnSysInfoOSRelease()), u.release);
  EXPECT_EQ(Text(ZnSysInfoOSVersion()), u.version);
}

// Runs in a fresh process (started by HostNameCutAndReadOnce) whose host
// name is private: the name is cut at the first dot, and uname is read once,
// so a later change of name is not seen.
TEST(SysInfoChild, HostName) {
  if (getenv("ZN_SYSINFO_CHILD") == nullptr) GTEST_SKIP() << "run by HostNameCutAndReadOnce";
  // Never rename a host whose name is not the private one.
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  // A mismatch returns from the test here, before sethostname below can run.
  ASSERT_STREQ(u.nodename, "alpha.beta.example");
  EXPECT_EQ(Text(ZnSysInfoHostName()), "alpha");
  const char second[] = "gamma";
  // The change succeeds, so the unchanged answer that follows can come only from a stored value.
  ASSERT_EQ(sethostname(second, strlen(second)), 0);
  EXPECT_EQ(Text(ZnSysInfoHostName()), "alpha");
}

TEST(SysInfo, HostNameCutAndReadOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private host name";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const char first[] = "alpha.beta.example";
    // The namespace is split off in the child, so the parent and the host keep their name. It has
    // to come before sethostname, and it lasts through the exec.
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(first, strlen(first)) != 0) _exit(10);
    setenv("ZN_SYSINFO_CHILD", "1", 1);
    const char* argv[] = {"sysinfo_test", "--gtest_filter=SysInfoChild.HostName", nullptr};
    // fork alone would copy a host name the parent had already read; exec starts the program again
    // with fresh static data.
    execv("/proc/self/exe", const_cast<char* const*>(argv));
    // Reached only if the exec failed. The codes 10 and 11 tell setup failures from a failed test,
    // which exits with 1.
    _exit(11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SuperBlock, FiguresMatchStatF) {
  ZnSuperBlock root(ZnUniString("/"));
  ASSERT_TRUE(root.Query());
  // Total blocks and the fragment size of "/" do not move under the test.
  std::string expected = ShellTrimmed("stat -f -c '%b %S' /");
  EXPECT_EQ(std::to_string(root.TotalBlocks()) + " " + std::to_string(root.FragmentSize()), expected);
  // Available blocks can change while the test runs, so they are only bounded.
  EXPECT_LE(root.AvailableBlocks(), root.TotalBlocks());
  EXPECT_EQ(Text(root.Path()), "/");
}

TEST(SuperBlock, PrivateFileSystemOfKnownSize) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  // This moves the test process itself, so later tests in the same run stay in the new mount
  // namespace.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  // Mounts may be shared between namespaces; making the whole tree private keeps the one below
  // from spreading to the host.
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  char pattern[] = "/tmp/znsb.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  long page = sysconf(_SC_PAGESIZE);
  // tmpfs counts its size in pages, so 1000 pages give exactly 1000 blocks; with 4096-byte pages
  // that is 4096000 bytes.
  std::string options = "size=" + std::to_string(1000 * page);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()), 0);

  ZnSuperBlock sb(ZnCString(dir.c_str()));
  ASSERT_TRUE(sb.Query());
  EXPECT_EQ(sb.TotalBlocks(), 1000u);
  // Nothing has been written yet, so the available count equals the total.
  EXPECT_EQ(sb.AvailableBlocks(), 1000u);
  EXPECT_EQ(sb.FragmentSize(), static_cast<unsigned long>(page));
  EXPECT_EQ(Text(sb.Path()), dir);
  EXPECT_EQ(ShellTrimmed("stat -f -c '%a %b %S' " + dir), std::to_string(sb.AvailableBlocks()) + " " +
                                                              std::to_string(sb.TotalBlocks()) + " " +
                                                              std::to_string(sb.FragmentSize()));

  // The directory is busy while something is mounted on it, so it must be unmounted before rmdir.
  umount(dir.c_str());
  rmdir(dir.c_str());
}

TEST(SuperBlock, FailureNamesThePath) {
  ZnSuperBlock missing(ZnUniString("/no/such/zn-path"));
  EXPECT_FALSE(missing.Query());
  // After a failed query the figure reads as zero.
  EXPECT_EQ(missing.TotalBlocks(), 0u);
  EXPECT_EQ(missing.Error().Errno(), ENOENT);
  EXPECT_EQ(Text(missing.Error().Reason()), std::string("superblock(/no/such/zn-path): (2) ") + strerror(ENOENT));

  ZnSuperBlock empty{ZnCString("")};
  EXPECT_EQ(empty.Path().Length(), 0u);
  EXPECT_FALSE(empty.Query());
}

TEST(SuperBlock, SerialOfBirthTimeDeviceAndInode) {
  // Each birth time, device and inode gives its own serial, the same each
  // time: roots made in the same second, on one device or on two, differ.
  struct Case {
    int64_t seconds;
    uint32_t nanoseconds;
    uint64_t device;
    uint64_t inode;
  };
  // Many rows differ from a neighbour in one field only. The row with inode 0x802 and device 0
  // checks that the two fields are not interchangeable, and the row of zeros must still give a
  // serial other than 0.
  const Case cases[] = {
      {1700000000, 0, 0x801, 2},
      {1700000000, 1, 0x801, 2},
      {1700000000, 999999999, 0x801, 2},
      {1700000000, 500, 0x801, 3},
      {1700000000, 500, 0x802, 3},
      {1700000001, 0, 0x801, 2},
      {1700000000, 0, 0, 0},
      {0, 0, 0, 0},
      {0, 0, 0x801, 2},
      {0, 0, 0x801, 3},
      {0, 0, 0x802, 2},
      {0, 0, 0, 0x802},
      {0, 0, ~0ull, ~0ull},
  };
  std::set<uint32_t> seen;
  for (const Case& c : cases) {
    const uint32_t serial = ZnSuperBlock::SerialOf(c.seconds, c.nanoseconds, c.device, c.inode);
    EXPECT_NE(serial, 0u) << c.seconds << "." << c.nanoseconds << " " << c.device << " " << c.inode;
    EXPECT_EQ(ZnSuperBlock::SerialOf(c.seconds, c.nanoseconds, c.device, c.inode), serial);
    seen.insert(serial);
  }
  // A set drops duplicates, so equal sizes mean that no two rows shared a serial.
  EXPECT_EQ(seen.size(), std::size(cases));
  // No birth time: the nanoseconds are not looked at, and neither is a
  // time of 0 or less.
  EXPECT_EQ(ZnSuperBlock::SerialOf(-5, 7, 0x801, 2), ZnSuperBlock::SerialOf(0, 0, 0x801, 2));
}

// The serial of a share root stays the same while its entries and its own
// times change.
TEST(SuperBlock, SerialStaysWhileTheDirectoryChanges) {
  char pattern[] = "/tmp/znsb.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  // Each call builds and queries a new object, so an equal serial cannot come from a value kept in
  // an old one.
  auto serial = [&] {
    ZnSuperBlock sb(ZnCString(dir.c_str()));
    EXPECT_TRUE(sb.Query());
    return sb.VolumeSerial();
  };
  const uint32_t first = serial();
  struct statx sx;
  ASSERT_EQ(statx(AT_FDCWD, dir.c_str(), 0, STATX_BTIME | STATX_INO, &sx), 0);
  {
    ZnSuperBlock sb(ZnCString(dir.c_str()));
    ASSERT_TRUE(sb.Query());
    // A file system may not record birth times; statx then leaves the bit out of the returned mask
    // although it was asked for.
    if ((sx.stx_mask & STATX_BTIME) != 0) {
      EXPECT_EQ(sb.CreationSeconds(), uint32_t(sx.stx_btime.tv_sec));
      // Device and inode are taken from statx here, so the serial is worked out apart from the
      // object's own query.
      EXPECT_EQ(first, ZnSuperBlock::SerialOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec,
                                              makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino));
    } else {
      // Without a birth time the serial itself stands in for the creation time.
      EXPECT_EQ(sb.CreationSeconds(), first);
    }
  }
  const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  // Setting the access and modification times also updates the directory's change time, so the
  // serial can depend on none of the three.
  ASSERT_EQ(utimes(dir.c_str(), old), 0);
  EXPECT_EQ(serial(), first);
  const std::string file = dir + "/a";
  ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  EXPECT_EQ(serial(), first);
  ASSERT_EQ(rename(file.c_str(), (dir + "/b").c_str()), 0);
  const timeval later[2] = {{1600000000, 0}, {1500000000, 0}};
  ASSERT_EQ(utimes(dir.c_str(), later), 0);
  EXPECT_EQ(serial(), first);
  ASSERT_EQ(unlink((dir + "/b").c_str()), 0);
  EXPECT_EQ(serial(), first);
  // rmdir needs an empty directory, which the unlink above has left.
  rmdir(dir.c_str());
}

}  // namespace sysinfo_test
