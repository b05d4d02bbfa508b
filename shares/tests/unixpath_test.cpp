// Resolution of share paths beneath the root: ".." and links never lead out,
// links are followed only when the share allows them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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
