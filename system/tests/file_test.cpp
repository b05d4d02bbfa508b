/*
 * Exercises ZnFile on real pipes, temporary files, socket pairs and a forked child, and compares
 * result codes, byte counts and the exact error texts. TempDir and Pipe supply the scratch objects
 * and release them when a test ends. A ZnFile built from a descriptor number only borrows it, so
 * the fixture or the test closes that descriptor, while one that called Open closes its own.
 * Expected error texts are put together from the call as ZnFile words it and the tail that Errno
 * builds.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/uio.h>
#include <unistd.h>

#include "system/ZnFile.h"
#include "system/tests/test_util.h"

namespace file_test {

using qlntest::Text;

// Builds the tail of an expected reason; on Linux EBADF gives "(9) Bad file descriptor".
std::string Errno(int e) { return "(" + std::to_string(e) + ") " + strerror(e); }

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/znfile.XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  // An empty name gives the directory itself with a trailing slash, which PathTests relies on.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A non-blocking pipe owned by the test.
struct Pipe {
  // Read end first, then write end; -1 marks an end that is not open.
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void CloseWriter() {
    close(fds[1]);
    // Without this the destructor would close the same number again, and by then it could belong
    // to another descriptor.
    fds[1] = -1;
  }
};

TEST(File, ReadResults) {
  Pipe p;
  ZnFile reader(p.fds[0]);
  char buffer[10];
  // No read yields -7, so a count of 0 afterwards shows that Read stored it.
  long count = -7;

  EXPECT_EQ(reader.Read(buffer, 10, count), ZnFile::ioPartial);  // would block
  EXPECT_EQ(count, 0);
  ASSERT_EQ(write(p.fds[1], "abcd", 4), 4);
  // Four bytes are there and ten were asked for: the short read is partial, and count tells how
  // far it got.
  EXPECT_EQ(reader.Read(buffer, 10, count), ZnFile::ioPartial);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  ASSERT_EQ(write(p.fds[1], "xy", 2), 2);
  // Asking for exactly what is there is complete; Read need not find the pipe empty first.
  EXPECT_EQ(reader.Read(buffer, 2, count), ZnFile::ioComplete);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(reader.Read(buffer, 0, count), ZnFile::ioComplete);
  p.CloseWriter();
  count = -7;
  // An empty pipe means end of file only once the writer is gone. With the writer open, the same
  // read was partial with count 0.
  EXPECT_EQ(reader.Read(buffer, 10, count), ZnFile::ioEOF);
  EXPECT_EQ(count, 0);
}

// The results of Read, for the buffers taken together: the bytes fill
// the first buffer before the second.
TEST(File, ReadVectorResults) {
  Pipe p;
  ZnFile reader(p.fds[0]);
  char first[3];
  char second[4];
  // Room for 3 + 4 = 7 bytes, which is the amount a complete read has to reach.
  const struct iovec parts[2] = {{first, sizeof first}, {second, sizeof second}};
  long count = -7;

  EXPECT_EQ(reader.ReadVector(parts, 2, count), ZnFile::ioPartial);  // would block
  EXPECT_EQ(count, 0);
  ASSERT_EQ(write(p.fds[1], "abcde", 5), 5);
  EXPECT_EQ(reader.ReadVector(parts, 2, count), ZnFile::ioPartial);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(std::string(first, 3) + std::string(second, 2), "abcde");
  // Eight bytes for seven places: "fgh" and "ijkl" are read, and "m" stays in the pipe for the
  // read after the writer closes.
  ASSERT_EQ(write(p.fds[1], "fghijklm", 8), 8);
  EXPECT_EQ(reader.ReadVector(parts, 2, count), ZnFile::ioComplete);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(std::string(first, 3) + std::string(second, 4), "fghijkl");
  p.CloseWriter();
  // Data left behind by a closed writer comes first, as a partial read of one byte; end of file is
  // reported by the next call.
  EXPECT_EQ(reader.ReadVector(parts, 2, count), ZnFile::ioPartial);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(reader.ReadVector(parts, 2, count), ZnFile::ioEOF);
  EXPECT_EQ(count, 0);
  const struct iovec bad[1] = {{first, sizeof first}};
  ZnFile closed(-1);
  EXPECT_EQ(closed.ReadVector(bad, 1, count), ZnFile::ioError);
  EXPECT_EQ(closed.ErrorErrno(), EBADF);
}

TEST(File, WriteResults) {
  Pipe p;
  ZnFile writer(p.fds[1]);
  long count = -7;
  EXPECT_EQ(writer.Write("", 0, count), ZnFile::ioComplete);
  // A complete write does not store its length, so a caller must not take count for the bytes
  // written after ioComplete.
  EXPECT_EQ(count, -7);  // untouched
  EXPECT_EQ(writer.Write("abc", 3, count), ZnFile::ioComplete);
  EXPECT_EQ(count, -7);

  // More than the pipe holds: a partial write, then would-block.
  std::string big(1 << 20, 'z');
  EXPECT_EQ(writer.Write(big.data(), static_cast<long>(big.size()), count), ZnFile::ioPartial);
  EXPECT_GT(count, 0);
  EXPECT_LT(count, static_cast<long>(big.size()));
  count = -7;
  // Nobody has read from the pipe, so it is still full. The result is the same as for the write
  // that made progress, and only count tells the two apart.
  EXPECT_EQ(writer.Write(big.data(), static_cast<long>(big.size()), count), ZnFile::ioPartial);
  EXPECT_EQ(count, 0);
}

TEST(File, ReadWriteFailuresNameTheCall) {
  TempDir dir;
  // Opened for writing only, so that the read below fails with EBADF on a descriptor that is open.
  int fd = open((dir / "w").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    ZnFile f(fd);
    char buffer[10];
    long count = 0;
    EXPECT_EQ(f.Read(buffer, 10, count), ZnFile::ioError);
    EXPECT_EQ(f.ErrorErrno(), EBADF);
    // The buffer's address changes from run to run, so the text carries a fixed word in its place.
    EXPECT_EQ(Text(f.Error().Reason()), "read(" + std::to_string(fd) + ",<address>,10): " + Errno(EBADF));
  }
  int rfd = open((dir / "w").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(rfd, 0);
  {
    ZnFile f(rfd);
    long count = 0;
    EXPECT_EQ(f.Write("hello", 5, count), ZnFile::ioError);
    EXPECT_EQ(Text(f.Error().Reason()), "write(" + std::to_string(rfd) + ",<address>,5): " + Errno(EBADF));
  }
  // Both descriptors were borrowed, so both are still open.
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(close(rfd), 0);
}

TEST(File, OpenErrorText) {
  ZnFile f;
  // O_CREAT makes the last part of a path but not its directories, hence ENOENT.
  EXPECT_EQ(f.Open("/nonexistent-dir-zn/x", O_WRONLY | O_CREAT | O_TRUNC, 0600), 0);
  EXPECT_EQ(f.FileDescriptor(), -1);
  EXPECT_EQ(Text(f.Error().Reason()),
            "open(\"/nonexistent-dir-zn/x\", WRONLY | CREAT | TRUNC, 0600): " + Errno(ENOENT));

  struct Case {
    int flags;
    int mode;
    const char* expected;
  };
  const Case cases[] = {
      {O_RDONLY, 0, "\"p\", RDONLY, 0"},
      {O_RDWR | O_EXCL | O_APPEND | O_NOCTTY, 0644, "\"p\", RDWR | EXCL | APPEND | NOCTTY, 0644"},
      // Linux gives NONBLOCK and NDELAY one bit.
      {O_WRONLY | O_NONBLOCK, 0755, "\"p\", WRONLY | NONBLOCK | NDELAY, 0755"},
      // Close-on-exec and other bits are not shown.
      {O_RDONLY | O_CLOEXEC | O_DIRECTORY, 01777, "\"p\", RDONLY, 01777"},
  };
  for (const Case& c : cases) {
    ZnUnixError error;
    // GenerateOpenError takes the error number from errno, so it is set right before each call.
    errno = EACCES;
    ZnFile::GenerateOpenError(error, "p", c.flags, c.mode);
    EXPECT_EQ(Text(error.Reason()), std::string("open(") + c.expected + "): " + Errno(EACCES));
  }
}

TEST(File, PrintableName) {
  // Bytes below 0x20 become \x and two hex digits, so a tab turns into \x09. 0x7f and bytes above
  // it pass unchanged.
  EXPECT_EQ(Text(ZnFile::GeneratePrintableName("a\tb\xe9~\x7f\x1f")), "a\\x09b\\xe9~\x7f\\x1f");
  EXPECT_EQ(Text(ZnFile::GeneratePrintableName("")), "");
}

TEST(File, OwnershipAndClose) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  { ZnFile borrowed(fd); }
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open

  // Declared outside the block so that the number can still be probed after its owner is gone.
  int opened;
  {
    ZnFile owner;
    ASSERT_EQ(owner.Open("/dev/null", O_RDONLY, 0), 1);
    opened = owner.FileDescriptor();
    // Open was given O_RDONLY alone, so it adds close-on-exec itself.
    EXPECT_EQ(fcntl(opened, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  EXPECT_EQ(fcntl(opened, F_GETFD), -1);  // closed by the owner
  EXPECT_EQ(errno, EBADF);

  // A failed close keeps the number.
  ZnFile stale(fd);
  // Closed behind the object's back, which makes its own Close fail. Close does act on a borrowed
  // descriptor; it is the destructor that leaves one alone.
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(stale.Close(), 0);
  EXPECT_EQ(stale.FileDescriptor(), fd);
  EXPECT_EQ(Text(stale.Error().Reason()), "close(): " + Errno(EBADF));
  stale.SetFileDescriptor(-1, false);
  // With no descriptor there is nothing to close, and that counts as success.
  EXPECT_EQ(stale.Close(), 1);
}

TEST(File, DescriptorSettings) {
  Pipe p;
  ZnFile f(p.fds[0]);
  // The pipe was made non-blocking, so switching to blocking comes first and has something to
  // change.
  ASSERT_EQ(f.SetBlocking(true), 1);
  EXPECT_EQ(fcntl(p.fds[0], F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(f.SetBlocking(false), 1);
  EXPECT_EQ(fcntl(p.fds[0], F_GETFL) & O_NONBLOCK, O_NONBLOCK);

  EXPECT_EQ(ZnFile::SetCloseOnExec(p.fds[0], false), 1);
  EXPECT_EQ(fcntl(p.fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(f.SetCloseOnExec(), 1);
  EXPECT_EQ(fcntl(p.fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(ZnFile::SetCloseOnExec(-1, true), 0);

  EXPECT_EQ(f.AmountAvailable(), 0);
  ASSERT_EQ(write(p.fds[1], "1234", 4), 4);
  EXPECT_EQ(f.AmountAvailable(), 4);

  ZnFile none;
  // Without a usable descriptor the answer is a fixed 8192, not 0 or an error, so a caller cannot
  // use it to detect a bad descriptor.
  EXPECT_EQ(none.AmountAvailable(), 8192);
  EXPECT_EQ(none.SetBlocking(false), 0);
  // The reason names F_GETFL: the current flags are fetched before they are changed, and that step
  // already fails.
  EXPECT_EQ(Text(none.Error().Reason()), "fcntl(-1,F_GETFL): " + Errno(EBADF));
}

TEST(File, WholeFiles) {
  TempDir dir;
  std::string path = dir / "data";
  // A zero byte in the middle, and sizeof counts the final one too, 29 bytes in all. Code that
  // stopped at the first zero would lose the rest.
  const char payload[] = "line one\nline two\0after zero";
  ZnByteBuffer contents(payload, sizeof(payload));
  ASSERT_TRUE(ZnFile::WriteFile(path.c_str(), contents));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ZnFile::Length(path.c_str()), static_cast<long>(sizeof(payload)));

  // Starts with other contents, so a ReadFile that appended instead of replacing would fail the
  // comparison.
  ZnByteBuffer back(reinterpret_cast<const unsigned char*>("stale"), 5);
  ASSERT_TRUE(ZnFile::ReadFile(path.c_str(), back));
  EXPECT_TRUE(back == contents);

  // Rewriting truncates and keeps the mode.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // Two bytes over the 29 already there; without truncation the length read back would still be
  // 29.
  ASSERT_TRUE(ZnFile::WriteFile(path.c_str(), ZnByteBuffer("ab", 2)));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_TRUE(ZnFile::ReadFile(path.c_str(), back));
  EXPECT_EQ(back.Length(), 2u);

  ASSERT_TRUE(ZnFile::WriteFile(path.c_str(), ZnByteBuffer()));
  ASSERT_TRUE(ZnFile::ReadFile(path.c_str(), back));
  EXPECT_EQ(back.Length(), 0u);

  EXPECT_FALSE(ZnFile::ReadFile((dir / "missing").c_str(), back));
  EXPECT_EQ(back.Length(), 0u);
  EXPECT_FALSE(ZnFile::WriteFile((dir / "no/such/dir").c_str(), contents));
}

TEST(File, PathTests) {
  TempDir dir;
  std::string path = dir / "f";
  ASSERT_TRUE(ZnFile::WriteFile(path.c_str(), ZnByteBuffer("x", 1)));
  // Access time first, then modification time. They differ so that mixing up the two getters would
  // show.
  timespec times[2] = {{1000000, 0}, {2000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);

  EXPECT_TRUE(ZnFile::DoesPathExist(path.c_str()));
  EXPECT_FALSE(ZnFile::IsDirectory(path.c_str()));
  EXPECT_TRUE(ZnFile::IsDirectory((dir / "").c_str()));
  EXPECT_EQ(ZnFile::AccessTime(path.c_str()), ZnTimeVal(1000000, 0));
  EXPECT_EQ(ZnFile::ModTime(path.c_str()), ZnTimeVal(2000000, 0));
  // CreateTime reports st_ctime, which Unix updates on inode changes such as the utimensat above.
  // It cannot be set by hand, so the expected value comes from stat.
  EXPECT_EQ(ZnFile::CreateTime(path.c_str()), ZnTimeVal(static_cast<uint32_t>(st.st_ctime), 0));

  std::string missing = dir / "missing";
  EXPECT_FALSE(ZnFile::DoesPathExist(missing.c_str()));
  EXPECT_FALSE(ZnFile::IsDirectory(missing.c_str()));
  // A missing file has length 0, the same as an empty one; DoesPathExist tells them apart.
  EXPECT_EQ(ZnFile::Length(missing.c_str()), 0);
  EXPECT_EQ(ZnFile::ModTime(missing.c_str()), ZnTimeVal(0, 0));
  EXPECT_EQ(ZnFile::AccessTime(missing.c_str()), ZnTimeVal(0, 0));
  EXPECT_EQ(ZnFile::CreateTime(missing.c_str()), ZnTimeVal(0, 0));
}

TEST(File, PathnameExpand) {
  const passwd* root = getpwnam("root");
  ASSERT_NE(root, nullptr);
  // Copied because getpwnam returns static storage that a later lookup may overwrite.
  const std::string home = root->pw_dir;
  struct Case {
    const char* in;
    std::string out;
  };
  // Only a leading ~name of a known user is replaced. A bare ~, an unknown user and a ~ further in
  // stay as they are.
  const Case cases[] = {
      {"~", "~"},
      {"~/docs", "~/docs"},
      {"~no-such-user-zn/docs", "~no-such-user-zn/docs"},
      {"/abs/~root", "/abs/~root"},
      {"~root", home},
      {"~root/docs", home + "/docs"},
      {"~root/", home + "/"},
  };
  for (const Case& c : cases) {
    ZnUniString path(c.in);
    ZnFile::PathnameExpand(path);
    EXPECT_EQ(Text(path), c.out) << c.in;
  }
}

TEST(File, PassesDescriptorBetweenProcesses) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  TempDir dir;
  std::string path = dir / "shared";
  ASSERT_TRUE(ZnFile::WriteFile(path.c_str(), ZnByteBuffer("hello", 5)));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The exit code tells the parent which check failed: 1 receiving, 2 close-on-exec, 3 contents.
  // _exit skips destructors, so the child does not delete the directory that the parent still
  // uses.
  if (child == 0) {
    close(sv[0]);
    ZnFile channel(sv[1]);
    ZnFile::RecvFDInfo info;
    if (channel.RecvFD(info) != ZnFile::ioComplete) _exit(1);
    if ((fcntl(info.fd, F_GETFD) & FD_CLOEXEC) == 0) _exit(2);
    char buffer[8] = {};
    if (pread(info.fd, buffer, sizeof(buffer), 0) != 5 || memcmp(buffer, "hello", 5) != 0) _exit(3);
    _exit(0);
  }
  // While the parent held this end too, the child's exit would not hang up the socket, and the
  // last RecvFD below would not see it.
  close(sv[1]);
  ZnFile channel(sv[0]);
  {
    ZnFile shared;
    ASSERT_EQ(shared.Open(path.c_str(), O_RDONLY, 0), 1);
    // The sender closes its own descriptor right after this block. The one in transit keeps the
    // file open for the child, whenever it gets to receive it.
    EXPECT_EQ(channel.SendFD(shared.FileDescriptor()), ZnFile::ioComplete);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Failures keep the texts of the STREAMS calls.
  EXPECT_EQ(channel.SendFD(999), ZnFile::ioError);
  EXPECT_EQ(Text(channel.Error().Reason()),
            "ioctl(" + std::to_string(sv[0]) + ",I_SENDFD(21265), 999): " + Errno(EBADF));
  ZnFile::RecvFDInfo info;
  EXPECT_EQ(channel.RecvFD(info), ZnFile::ioError);  // the child hung up
  EXPECT_EQ(Text(channel.Error().Reason()),
            "ioctl(" + std::to_string(sv[0]) + ",I_RECVFD(21262), struct strrecvfd *): " + Errno(ENXIO));
  close(sv[0]);
}

TEST(File, RecvFDWouldBlockAndPlainData) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  ZnFile a(sv[0]), b(sv[1]);
  ZnFile::RecvFDInfo info;
  EXPECT_EQ(b.RecvFD(info), ZnFile::ioPartial);
  // With no descriptor received, fd is -1 and there is nothing to close.
  EXPECT_EQ(info.fd, -1);
  long count = 0;
  ASSERT_EQ(a.Write("x", 1, count), ZnFile::ioComplete);
  // A byte that comes without a descriptor is an error, EBADMSG, and not the would-block result
  // above.
  EXPECT_EQ(b.RecvFD(info), ZnFile::ioError);
  EXPECT_EQ(b.ErrorErrno(), EBADMSG);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace file_test
