// Resolution of share paths beneath the root: ".." and links never lead out,
// links are followed only when the share allows them.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shares/ZnUnixPath.h"
#include "shares/tests/disk_fixture.h"

namespace unixpath_test {

class UnixPathTest : public DiskFixture {
 protected:
  void SetUp() override {
    DiskFixture::SetUp();
    outside_ = scratch_ + "/outside";
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    File("file", 0644, "hello");
    Dir("sub");
    File("sub/inner", 0644, "inner");
    std::ofstream(outside_ + "/secret") << "secret";
    Link("sub", "insiderel");                    // relative, inside
    Link(root_ + "/sub", "insideabs");           // absolute, inside
    Link("../outside", "escaperel");             // relative, outside
    Link(outside_, "escapeabs");                 // absolute, outside
    Link("sub/../../share/file", "roundabout");  // climbs out and back in
    Link("missing", "dangling");
    ASSERT_TRUE(paths_.SetRoot(ZnCString(root_.c_str())));
  }

  ZnUnixPath paths_;
  std::string outside_;
};

TEST_F(UnixPathTest, RelativeKeepsPathsBeneathTheRoot) {
  struct Case {
    std::string path;
    bool beneath;
    std::string relative;
  };
  const Case cases[] = {
      {root_, true, "."},          {root_ + "/", true, "."},   {root_ + "/a/b", true, "a/b"},
      {root_ + "//a/", true, "a"}, {root_ + "x/a", false, ""}, {"/etc/passwd", false, ""},
      {scratch_, false, ""},
  };
  for (const Case& c : cases) {
    std::string relative;
    EXPECT_EQ(paths_.Relative(ZnCString(c.path.c_str()), relative), c.beneath) << c.path;
    if (c.beneath) {
      EXPECT_EQ(relative, c.relative) << c.path;
    }
  }
}

TEST_F(UnixPathTest, LinksFollowedOnlyInsideTheRootAndOnlyWhenAllowed) {
  struct Case {
    const char* name;
    bool followLinks;
    bool found;      // stat following the link succeeds
    bool directory;  // and gives a directory
  };
  const Case cases[] = {
      {"insiderel", true, true, true},
      {"insideabs", true, true, true},
      {"escaperel", true, false, false},
      {"escapeabs", true, false, false},
      {"roundabout", true, true, false},
      {"dangling", true, false, false},
      // Without followlinks every link is its own status.
      {"insiderel", false, true, false},
      {"escapeabs", false, true, false},
  };
  for (const Case& c : cases) {
    paths_.SetFollowLinks(c.followLinks);
    struct stat st;
    const bool found = paths_.Stat(CPath(c.name), true, st);
    EXPECT_EQ(found, c.found) << c.name << " follow " << c.followLinks;
    if (found) {
      EXPECT_EQ(S_ISDIR(st.st_mode), c.directory) << c.name;
    }
    if (found && !c.followLinks) {
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
    }
  }
  // An escape is refused as a missing right, not as a missing file.
  paths_.SetFollowLinks(true);
  struct stat st;
  EXPECT_FALSE(paths_.Stat(CPath("escapeabs/secret"), true, st));
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(paths_.Stat(CPath("sub/../../outside/secret"), true, st));
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(paths_.Stat(ZnCString((outside_ + "/secret").c_str()), true, st));
  // Through an inside link to a file below it.
  EXPECT_TRUE(paths_.Stat(CPath("insideabs/inner"), true, st));
  // A link in the middle of a path is refused when links are not followed.
  paths_.SetFollowLinks(false);
  EXPECT_FALSE(paths_.Stat(CPath("insiderel/inner"), true, st));
}

// The kernel refuses a walk through ".." when a rename anywhere on the host
// races with it: a busy host must not turn that into a missing file or a
// right refused at random.
TEST_F(UnixPathTest, ClimbsHoldWhileTheHostRenames) {
  const std::string a = outside_ + "/a";
  const std::string b = outside_ + "/b";
  std::ofstream(a) << "x";
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    const struct timespec pause = {0, 20000};
    while (!done.load()) {
      rename(a.c_str(), b.c_str());
      rename(b.c_str(), a.c_str());
      nanosleep(&pause, nullptr);
    }
  });
  std::map<std::string, int> wrong;
  for (int i = 0; i < 20000; ++i) {
    struct stat st;
    if (!paths_.Stat(CPath("sub/../file"), true, st)) ++wrong["found: errno " + std::to_string(errno)];
    if (paths_.Stat(CPath("sub/../../outside/secret"), true, st)) {
      ++wrong["escaped"];
    } else if (errno != EACCES) {
      ++wrong["refused: errno " + std::to_string(errno)];
    }
  }
  done = true;
  renamer.join();
  std::string report;
  for (const auto& [what, times] : wrong) report += what + " (" + std::to_string(times) + " times) ";
  EXPECT_TRUE(wrong.empty()) << report;
}

TEST_F(UnixPathTest, ChangesThroughEscapingLinksNeverReachOutside) {
  paths_.SetFollowLinks(true);
  const std::string secret = outside_ + "/secret";
  EXPECT_FALSE(paths_.Chmod(CPath("escapeabs/secret"), 0777));
  EXPECT_FALSE(paths_.Truncate(CPath("escaperel/secret"), 0));
  EXPECT_FALSE(paths_.Unlink(CPath("escapeabs/secret")));
  EXPECT_FALSE(paths_.MakeDirectory(CPath("escaperel/made"), 0755));
  EXPECT_FALSE(paths_.Rename(CPath("file"), CPath("escapeabs/file")));
  EXPECT_FALSE(paths_.Utime(CPath("escapeabs/secret"), 1, 1));
  struct stat st;
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 6);
  EXPECT_NE(st.st_mtime, 1);
  EXPECT_NE(access((outside_ + "/made").c_str(), F_OK), 0);
  EXPECT_NE(access((outside_ + "/file").c_str(), F_OK), 0);
  // Removing the link itself only removes the link.
  EXPECT_TRUE(paths_.Unlink(CPath("escapeabs")));
  EXPECT_EQ(stat(outside_.c_str(), &st), 0);
}

TEST_F(UnixPathTest, OperationsActOnTheFilesBeneathTheRoot) {
  paths_.SetFollowLinks(true);
  EXPECT_TRUE(paths_.MakeDirectory(CPath("made"), 0750));
  EXPECT_EQ(Mode("made"), 0750u);
  EXPECT_TRUE(paths_.Rename(CPath("file"), CPath("made/moved")));
  EXPECT_TRUE(Exists("made/moved"));
  EXPECT_TRUE(paths_.Chmod(CPath("insideabs/inner"), 0600));
  EXPECT_EQ(Mode("sub/inner"), 0600u);
  EXPECT_TRUE(paths_.Utime(CPath("made/moved"), 1000, 2000));
  struct stat st;
  ASSERT_EQ(stat(Path("made/moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1000);
  EXPECT_EQ(st.st_mtime, 2000);
  // Lengths beyond 4 GiB are kept whole.
  const uint64_t big = (uint64_t{1} << 32) + 10;
  EXPECT_TRUE(paths_.Truncate(CPath("made/moved"), big));
  ASSERT_EQ(stat(Path("made/moved").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), big);
  EXPECT_FALSE(paths_.Truncate(CPath("made"), 0));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(paths_.Unlink(CPath("made/moved")));
  EXPECT_TRUE(paths_.RemoveDirectory(CPath("made")));
  EXPECT_FALSE(Exists("made"));
  // The root itself has no parent inside the share.
  EXPECT_FALSE(paths_.RemoveDirectory(CPath("")));
  EXPECT_TRUE(Exists(""));
  DIR* stream = paths_.OpenDirectory(CPath("insiderel"));
  ASSERT_NE(stream, nullptr);
  EXPECT_GE(fcntl(dirfd(stream), F_GETFD) & FD_CLOEXEC, 1);
  closedir(stream);
}

// A create records the file only when it made it, and taking it back removes
// that file and never one that has come to bear its name since.
TEST_F(UnixPathTest, ACreateTakesBackOnlyTheFileItMade) {
  auto create = [&](const std::string& relative, int flags, ZnUnixPath::Made& made) {
    const int fd = paths_.Create(CPath(relative), flags, 0644, made);
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  ZnUnixPath::Made made;
  ASSERT_TRUE(create("sub/new", O_RDWR, made));
  EXPECT_TRUE(made.Holds());
  EXPECT_TRUE(made.Remove());
  EXPECT_FALSE(made.Holds());
  EXPECT_FALSE(Exists("sub/new"));

  // An existing name is opened, not made; with O_EXCL it is refused.
  ASSERT_TRUE(create("file", O_RDWR, made));
  EXPECT_FALSE(made.Remove());
  EXPECT_TRUE(Exists("file"));
  EXPECT_FALSE(create("file", O_RDWR | O_EXCL, made));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(made.Holds());

  // A name another file was renamed onto is left with that file.
  ASSERT_TRUE(create("sub/swapped", O_RDWR, made));
  File("other", 0644, "other");
  ASSERT_EQ(rename(Path("other").c_str(), Path("sub/swapped").c_str()), 0);
  EXPECT_FALSE(made.Remove());
  EXPECT_TRUE(Exists("sub/swapped"));

  // Nothing is made through a link, nor outside the root.
  EXPECT_FALSE(create("dangling", O_RDWR, made));
  EXPECT_FALSE(made.Holds());
  EXPECT_FALSE(Exists("missing"));
  EXPECT_FALSE(create("escaperel/made", O_RDWR, made));
  struct stat st;
  EXPECT_NE(lstat((outside_ + "/made").c_str(), &st), 0);
}

// The names a directory holds: a file's content, "/" for a directory, "@"
// and the target for a link.
std::map<std::string, std::string> Contents(const std::string& directory) {
  std::map<std::string, std::string> found;
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) return found;
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = directory + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      found[name] = "/";
      for (const auto& [inner, what] : Contents(path)) found[name + "/" + inner] = what;
    } else if (S_ISLNK(st.st_mode)) {
      char target[256] = {};
      found[name] = "@" + std::string(target, readlink(path.c_str(), target, sizeof(target) - 1));
    } else {
      std::ifstream in(path);
      found[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  closedir(stream);
  return found;
}

// A rename never replaces a file, whether the file system checks the new
// name itself (RENAME_NOREPLACE) or not.
class UnixPathRenameTest : public DiskFixture {
 protected:
  struct Case {
    const char* what;
    std::map<std::string, std::string> before;  // as Contents gives them; "=x" a hard link to x
    const char* from;
    const char* to;
    int error;  // 0: renamed
    std::map<std::string, std::string> after;
  };

  // The table; each case in a directory of its own. The failures, as text.
  std::vector<std::string> RunCases() {
    const Case cases[] = {
        {"to a free name", {{"a", "A"}}, "a", "b", 0, {{"b", "A"}}},
        {"a change of case", {{"a", "A"}}, "a", "A", 0, {{"A", "A"}}},
        {"into a directory", {{"a", "A"}, {"d", "/"}}, "a", "d/a", 0, {{"d", "/"}, {"d/a", "A"}}},
        {"onto another file", {{"a", "A"}, {"b", "B"}}, "a", "b", EEXIST, {{"a", "A"}, {"b", "B"}}},
        {"onto the same name in another case", {{"a", "A"}, {"A", "B"}}, "a", "A", EEXIST, {{"a", "A"}, {"A", "B"}}},
        {"onto a dangling link", {{"a", "A"}, {"l", "@gone"}}, "a", "l", EEXIST, {{"a", "A"}, {"l", "@gone"}}},
        {"a link, as itself", {{"a", "A"}, {"l", "@a"}}, "l", "m", 0, {{"a", "A"}, {"m", "@a"}}},
        {"a file onto a directory", {{"a", "A"}, {"d", "/"}}, "a", "d", EEXIST, {{"a", "A"}, {"d", "/"}}},
        {"a directory", {{"d", "/"}, {"d/x", "X"}}, "d", "e", 0, {{"e", "/"}, {"e/x", "X"}}},
        {"a directory onto an empty one", {{"d", "/"}, {"e", "/"}}, "d", "e", EEXIST, {{"d", "/"}, {"e", "/"}}},
        {"a directory onto a file", {{"d", "/"}, {"b", "B"}}, "d", "b", EEXIST, {{"d", "/"}, {"b", "B"}}},
        // As the old name in another case on a case-insensitive file system:
        // no other file, so no refusal, and nothing is lost.
        {"onto the same file", {{"a", "A"}, {"h", "=a"}}, "a", "h", 0, {{"a", "A"}, {"h", "A"}}},
        {"a missing file", {{"b", "B"}}, "a", "c", ENOENT, {{"b", "B"}}},
    };
    std::vector<std::string> failures;
    int number = 0;
    for (const Case& c : cases) {
      const std::string directory = "case" + std::to_string(number++);
      Dir(directory);
      for (const auto& [name, what] : c.before) {
        const std::string relative = directory + "/" + name;
        if (what == "/") {
          Dir(relative);
        } else if (what[0] == '@') {
          Link(what.substr(1), relative);
        } else if (what[0] == '=') {
          link(Path(directory + "/" + what.substr(1)).c_str(), Path(relative).c_str());
        } else {
          File(relative, 0644, what);
        }
      }
      errno = 0;
      const bool renamed = paths_.Rename(CPath(directory + "/" + c.from), CPath(directory + "/" + c.to));
      const int error = renamed ? 0 : errno;
      if (error != c.error) {
        failures.push_back(std::string(c.what) + ": errno " + std::to_string(error) + ", wanted " +
                           std::to_string(c.error));
      }
      if (Contents(Path(directory)) != c.after) failures.push_back(std::string(c.what) + ": the names after differ");
    }
    return failures;
  }

  ZnUnixPath paths_;
};

TEST_F(UnixPathRenameTest, NeverReplacesAFile) {
  ASSERT_TRUE(paths_.SetRoot(ZnCString(root_.c_str())));
  for (const std::string& failure : RunCases()) ADD_FAILURE() << failure;
}

// renameat2 refuses its flags here, as a file system without them does.
TEST_F(UnixPathRenameTest, NeverReplacesAFileWhereTheFileSystemCannotCheck) {
  ASSERT_TRUE(paths_.SetRoot(ZnCString(root_.c_str())));
  auto child = [this] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      std::fprintf(stderr, "no filter: %s\n", std::strerror(errno));
      _exit(100);
    }
    const std::vector<std::string> failures = RunCases();
    for (const std::string& failure : failures) std::fprintf(stderr, "%s\n", failure.c_str());
    _exit(static_cast<int>(failures.size()));
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Paths past what one openat2 takes (PATH_MAX bytes) are served like any
// other, a directory at a time, with the same rules for ".." and links.
class LongPathTest : public UnixPathTest {
 protected:
  void SetUp() override {
    UnixPathTest::SetUp();
    // 20 directories of 250 bytes: the deepest lies some 5000 bytes down.
    int at = open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (int i = 0; i < 20; ++i) {
      const std::string name = std::string(1, char('a' + i)) + std::string(249, 'x');
      ASSERT_EQ(mkdirat(at, name.c_str(), 0755), 0);
      const int next = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      close(at);
      ASSERT_GE(next, 0);
      at = next;
      parent_ = deep_;
      deep_ += (deep_.empty() ? "" : "/") + name;
    }
    const int fd = openat(at, "leaf", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "seven!!", 7), 7);
    close(fd);
    ASSERT_EQ(mkdirat(at, "sibling", 0755), 0);
    ASSERT_EQ(symlinkat("inside-target", at, "lnk"), 0);
    ASSERT_EQ(symlinkat("sibling", at, "near"), 0);
    ASSERT_EQ(symlinkat(outside_.c_str(), at, "escape"), 0);
    // Up to the directory that holds the root.
    std::string up = "..";
    for (int i = 0; i < 20; ++i) up += "/..";
    ASSERT_EQ(symlinkat(up.c_str(), at, "climb"), 0);
    deepFd_ = at;
    ASSERT_GT(Path(deep_).size(), size_t{PATH_MAX});
  }
  void TearDown() override {
    if (deepFd_ >= 0) close(deepFd_);
    UnixPathTest::TearDown();
  }
  ZnCString Deep(const std::string& below) const { return CPath(deep_ + "/" + below); }
  bool There(const char* name) const {
    struct stat st;
    return fstatat(deepFd_, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  std::string deep_;
  std::string parent_;
  int deepFd_ = -1;
};

TEST_F(LongPathTest, OperationsPastPathMax) {
  struct stat st;
  ASSERT_TRUE(paths_.Stat(Deep("leaf"), true, st)) << strerror(errno);
  EXPECT_EQ(st.st_size, 7);
  ASSERT_TRUE(paths_.Stat(CPath(deep_), true, st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // ".." at the end, as a listing's entry names its parent.
  struct stat parent;
  ASSERT_TRUE(paths_.Stat(CPath(deep_ + "/.."), true, st));
  ASSERT_TRUE(paths_.Stat(CPath(parent_), true, parent));
  EXPECT_EQ(st.st_ino, parent.st_ino);

  const int fd = paths_.Open(Deep("leaf"), O_RDONLY, 0, true);
  ASSERT_GE(fd, 0) << strerror(errno);
  char text[16] = {};
  EXPECT_EQ(read(fd, text, sizeof text), 7);
  EXPECT_STREQ(text, "seven!!");
  close(fd);

  ZnUnixPath::Made made;
  const int created = paths_.Create(Deep("new"), O_RDWR, 0644, made);
  ASSERT_GE(created, 0) << strerror(errno);
  close(created);
  EXPECT_TRUE(made.Holds());
  made.Keep();
  EXPECT_TRUE(paths_.Rename(Deep("new"), Deep("renamed")));
  EXPECT_FALSE(There("new"));
  EXPECT_TRUE(There("renamed"));
  EXPECT_TRUE(paths_.Unlink(Deep("renamed")));
  EXPECT_FALSE(There("renamed"));
  EXPECT_TRUE(paths_.MakeDirectory(Deep("made"), 0755));
  EXPECT_TRUE(paths_.RemoveDirectory(Deep("made")));
  EXPECT_FALSE(There("made"));

  DIR* stream = paths_.OpenDirectory(CPath(deep_));
  ASSERT_NE(stream, nullptr);
  bool listed = false;
  while (const dirent* entry = readdir(stream)) listed = listed || std::string(entry->d_name) == "leaf";
  closedir(stream);
  EXPECT_TRUE(listed);

  std::string target;
  ASSERT_TRUE(paths_.ReadLink(Deep("lnk"), target)) << strerror(errno);
  EXPECT_EQ(target, "inside-target");
  EXPECT_FALSE(paths_.ReadLink(Deep("leaf"), target));
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(LongPathTest, LinksAndClimbsPastPathMaxStayInside) {
  struct stat st;
  for (const bool follow : {true, false}) {
    paths_.SetFollowLinks(follow);
    // A link near the end of the path, its target beside it.
    EXPECT_EQ(paths_.Stat(Deep("near"), true, st) && S_ISDIR(st.st_mode), follow) << follow;
    // Out of the share, absolutely or by climbing: never reached.
    EXPECT_FALSE(paths_.Stat(Deep("escape/secret"), true, st)) << follow;
    EXPECT_FALSE(paths_.Stat(Deep("climb/outside/secret"), true, st)) << follow;
    std::string target;
    EXPECT_FALSE(paths_.ReadLink(Deep("escape/x"), target));
  }
  // ".." may not climb above the root however long the path.
  std::string climbing = deep_;
  for (int i = 0; i < 21; ++i) climbing += "/..";
  EXPECT_FALSE(paths_.Stat(CPath(climbing + "/outside/secret"), true, st));
  EXPECT_EQ(errno, EACCES);
  // Nothing made outside through a link past the limit.
  paths_.SetFollowLinks(true);
  EXPECT_FALSE(paths_.MakeDirectory(Deep("escape/made"), 0755));
  EXPECT_NE(access((outside_ + "/made").c_str(), F_OK), 0);
}

TEST(UnixPathNames, ConversionNeverMakesAPathOrAStepUp) {
  struct Case {
    ZnUniString name;
    bool accepted;
  };
  ZnUniString withNul("a");
  withNul.Append(0);
  withNul.Append('b');
  const Case cases[] = {
      {ZnUniString("readme.txt"), true}, {ZnUniString("."), true}, {ZnUniString(".."), false},
      {ZnUniString("a/b"), false},       {withNul, false},         {ZnUniString(""), false},
      {ZnUniString("..."), true},
  };
  for (const Case& c : cases) {
    ZnCString out;
    EXPECT_EQ(ZnUnixPath::UnixName(c.name, out), c.accepted) << S(c.name);
  }
}

}  // namespace unixpath_test
