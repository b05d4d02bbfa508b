// The connection-tree base: path components, the resolvers, settings, files
// and wildcard options.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "config/ZnSMBConfig.h"
#include "smb/tests/smb_fixture.h"

namespace tree_test {

// Checks how share paths are split and resolved, and how a tree reads its settings and label, by
// comparing results as plain strings. The path tests run a FakeTree's resolvers over MapDirectory,
// whose Find answers from a fixed table and logs what was asked, so a test can check the error
// code, the directory reached and the last probe made. The settings and label tests use NamedTree
// instead, because there the share name decides the outcome. The settings test loads a profile
// into the static ZnSMBConfig before it builds its tree, and unloads it at the end.
std::string Utf8(const ZnUniString& s) {
  ZnByteBuffer b = s.AsEncoding(46, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

std::string Joined(const char* path) {
  ZnDList<ZnUniString> out(10);
  ZnConnectionTree::Components(ZnUniString(path), out);
  std::string joined;
  // The iterator starts before the first element, so it++ has to come ahead of Current(). An empty
  // list leaves the string empty.
  ZnDListIterator<ZnUniString> it(out);
  while (it++) joined += (joined.empty() ? "" : ",") + Utf8(*it.Current());
  return joined;
}

// A ".." removes the component before it and does nothing at the root: a\b\..\..\c collects a and
// b, drops both, then keeps c. Only exact "." and ".." are special, so "..." and " ." stay as
// names.
TEST(Components, Table) {
  const struct {
    const char* path;
    const char* components;
  } cases[] = {
      {"\\a\\b\\c", "a,b,c"},
      {"a/b/c", "a,b,c"},
      {"a\\\\b\\.\\c\\", "a,b,c"},
      {"..\\a", "a"},
      {"a\\..\\b", "b"},
      {"a\\b\\..\\..\\c", "c"},
      {"", ""},
      {"\\", ""},
      {"..\\..\\..", ""},
      {"a\\...\\b", "a,...,b"},
      {"a\\ .\\b", "a, .,b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Joined(c.path), c.components) << c.path;
}

// A directory over a made-up tree: "d" and "d\e" are directories, "f" and
// "d\g" files.
class MapDirectory : public ZnDirectory {
 public:
  explicit MapDirectory(ZnConnectionTree* tree) : ZnDirectory(tree, nullptr) {}
  std::vector<std::string> lookups;
  // Logs "directory|name@depth" before the table is consulted, so failed lookups show up too. The
  // "." keys stand for the directory itself; a name outside the table gives 0x0201.
  uint32_t Find(const ZnUniString& name, unsigned int depth, ZnDirectoryEntry& entry) override {
    const std::string key = std::string(Path().Data()) + "|" + Utf8(name);
    lookups.push_back(key + "@" + std::to_string(depth));
    static const std::map<std::string, uint16_t> known = {{"/tmp|.", 0x10},    {"/tmp|d", 0x10},   {"/tmp|f", 0x20},
                                                          {"/tmp/d|e", 0x10},  {"/tmp/d|g", 0x20}, {"/tmp/d|.", 0x10},
                                                          {"/tmp/d/e|.", 0x10}};
    auto it = known.find(key);
    if (it == known.end()) return 0x0201;
    entry.attributes = it->second;
    entry.name.unixname = ZnCString(Utf8(name).c_str());
    return 0;
  }
};

class TreeTest : public ::testing::Test {
 protected:
  TreeTest() : tree(session), dir(&tree) {}
  // Declaration order matters: tree is built from session and dir from tree's address, and members
  // are constructed in this order.
  FakeSession session;
  FakeTree tree;
  MapDirectory dir;
};

TEST_F(TreeTest, Resolvers) {
  ZnDirectoryEntry entry;
  EXPECT_EQ(tree.PathToDirAndEntry(ZnUniString("\\d\\g"), &dir, entry), 0u);
  EXPECT_EQ(std::string(dir.Path().Data()), "/tmp/d");
  EXPECT_EQ(std::string(entry.name.unixname.Data()), "g");
  EXPECT_EQ(tree.PathToDirAndEntry(ZnUniString(""), &dir, entry), 0u);
  // An empty path has no component to look up, so the root is asked for its own "." entry at depth
  // 0.
  EXPECT_EQ(dir.lookups.back(), "/tmp|.@0");
  EXPECT_EQ(tree.PathToDirAndEntry(ZnUniString("d\\x"), &dir, entry), 0x0201u);

  ZnUniString name;
  // A lone separator leaves no last component to return as the name, hence the not-found code.
  EXPECT_EQ(tree.PathToDirAndName(ZnUniString("\\"), &dir, name), 0x0201u);
  // The last component need not exist: "new" is not in the table, yet the call succeeds once d and
  // e resolve.
  EXPECT_EQ(tree.PathToDirAndName(ZnUniString("d\\e\\new"), &dir, name), 0u);
  EXPECT_EQ(Utf8(name), "new");
  EXPECT_EQ(std::string(dir.Path().Data()), "/tmp/d/e");

  EXPECT_EQ(tree.PathToDir(ZnUniString(""), &dir), 0u);
  EXPECT_EQ(tree.PathToDir(ZnUniString("d\\e"), &dir), 0u);
  // Two components were descended, d and e, so the final "." probe carries depth 2.
  EXPECT_EQ(dir.lookups.back(), "/tmp/d/e|.@2");

  EXPECT_EQ(tree.PathToDirWithSearch(ZnUniString(""), &dir), 0u);
  EXPECT_EQ(Utf8(dir.SearchName()), "*");
  EXPECT_EQ(tree.PathToDirWithSearch(ZnUniString("d\\*.TXT"), &dir), 0u);
  // The pattern comes back in lower case, and an empty path above searches for "*".
  EXPECT_EQ(Utf8(dir.SearchName()), "*.txt");
  EXPECT_EQ(std::string(dir.Path().Data()), "/tmp/d");

  // Through a plain file: a bad path, whichever resolver.
  EXPECT_EQ(tree.PathToDirAndEntry(ZnUniString("f\\x"), &dir, entry), 0x0301u);
  EXPECT_EQ(tree.PathToDirAndName(ZnUniString("f\\x"), &dir, name), 0x0301u);
  EXPECT_EQ(tree.PathToDir(ZnUniString("f\\x"), &dir), 0x0301u);
  EXPECT_EQ(tree.PathToDirWithSearch(ZnUniString("f\\x"), &dir), 0x0301u);
  // Here the file is the last component, which still fails because this resolver needs a
  // directory.
  EXPECT_EQ(tree.PathToDir(ZnUniString("f"), &dir), 0x0301u);
}

TEST_F(TreeTest, NulInAComponentIsRefused) {
  // The NUL is appended separately because a C string literal would end at it. The empty lookup
  // log shows that the path is refused before any directory is asked.
  ZnUniString path("d");
  path.Append(0);
  path.Append('x');
  ZnDirectoryEntry entry;
  EXPECT_EQ(tree.PathToDirAndEntry(path, &dir, entry), 0x0301u);
  EXPECT_TRUE(dir.lookups.empty());
}

TEST_F(TreeTest, BaseValuesAndAccessors) {
  EXPECT_EQ(Utf8(tree.ConfigPrefix()), "smbserver/server/shares/unix/disk/share/");
  EXPECT_EQ(tree.FilenameConfig()->manglechar, '~');
  EXPECT_EQ(tree.FilenameConfig()->manglelength, 2u);
  EXPECT_EQ(Utf8(tree.VolumeLabel()), "Share");
  EXPECT_EQ(Utf8(tree.GetVolumeFSType()), "QLN");
  EXPECT_FALSE(tree.Writable());
  ZnConnectionTree::VolumeInfo info;
  MessageBuilder b(0x80);
  b.Block({}, {});
  ZnSMBRequest request(session);
  ASSERT_TRUE(request.AssignNewMessage(b.Message()));
  EXPECT_EQ(tree.GetVolumeInfo(request, info), 0x0F01u);
  EXPECT_EQ(tree.SetUserContext(request), 0u);
  // With no users left, the request's user is unknown, so the call that just returned 0 now fails
  // and also records the error in the request.
  session.users.clear();
  EXPECT_EQ(tree.SetUserContext(request), 0x5B02u);
  EXPECT_EQ(request.GetError(), 0x5B02u);
  EXPECT_EQ(tree.GetFile(request, 3), nullptr);
  EXPECT_EQ(request.GetError(), 0x0601u);
}

// A tree under a share name of the test's choosing.
struct NamedTree : public ZnConnectionTree {
  // The share name goes into both the UNC path and the tree's own name. AllocDir returns null and
  // the file calls return 1, so this tree serves settings and label checks, not path or file work.
  NamedTree(FakeSession& s, const char* share)
      : ZnConnectionTree(s, 1, ZnUniString("\\\\S\\") + ZnUniString(share), ZnUniString(share), ZnCString("/tmp"),
                         UnixTree) {}
  void PopulateUser(unsigned short, const ZnSMBUser&) override {}
  void RemoveUser(unsigned short) override {}
  uint32_t FileAllocate(ZnSMBRequest&, ZnUniString, const SMB_FILEMODE&, const SMB_ACCESSMASK&, const SMB_OPENFUNCTION&,
                        ZnSMBFile*&, bool&) override {
    return 1;
  }
  uint32_t FileOpen(ZnSMBRequest&, ZnSMBFile*) override { return 1; }
  ZnDirectory* AllocDir() override { return nullptr; }
};

TEST(TreeSettings, ReadUnderTheLowerCasedPrefix) {
  // A writable array, since mkstemp replaces the X's in place with the name it picks.
  char profile[] = "/tmp/qln-profile-XXXXXX";
  int fd = mkstemp(profile);
  ASSERT_GE(fd, 0);
  // The keys spell the share "projects" while the tree below is named "Projects". The value 35 is
  // the character code of '#'.
  const std::string text =
      "[smbserver/server/shares/unix/disk/projects/files/manglechar={(35)}]\n"
      "[smbserver/server/shares/unix/disk/projects/files/manglelength={(9)}]\n"
      "[smbserver/server/shares/unix/disk/projects/files/longwithbad={(1)}]\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  const int loaded = ZnSMBConfig::Initialise(ZnUniString(profile), ZnUniString(""));
  // Removed before the skip check, so a rejected profile leaves no temporary file behind.
  unlink(profile);
  if (!loaded) GTEST_SKIP() << "profile not accepted: " << Utf8(ZnSMBConfig::lasterror);
  FakeSession session;
  NamedTree tree(session, "Projects");
  EXPECT_EQ(tree.FilenameConfig()->manglechar, '#');
  EXPECT_EQ(tree.FilenameConfig()->manglelength, 2u);  // 9 is out of bounds
  EXPECT_EQ(tree.FilenameConfig()->longwithbad, 1u);
  ZnSMBConfig::Uninitialise();
}

TEST(TreeOptions, MatchWildcardOption) {
  ZnDList<ZnUniString> options(10);
  // This entry has no separator and is passed over: the name "nosep" further down falls through to
  // "*" and gets "none".
  options.Insert(ZnUniString("nosep"));
  options.Insert(ZnUniString("*.txt:lf:x:y"));
  options.Insert(ZnUniString("*:none"));
  ZnUniString v1("old1"), v2("old2");
  // Both "*.txt" and "*" fit READ.TXT; the earlier entry wins and case is ignored. Its text splits
  // at the first two separators only, so v2 keeps the rest, "x:y".
  EXPECT_EQ(ZnConnectionTree::MatchWildcardOption(options, ZnUniString("READ.TXT"), v1, v2, ':'), 1);
  EXPECT_EQ(Utf8(v1), "lf");
  EXPECT_EQ(Utf8(v2), "x:y");
  EXPECT_EQ(ZnConnectionTree::MatchWildcardOption(options, ZnUniString("nosep"), v1, v2, ':'), 1);
  EXPECT_EQ(Utf8(v1), "none");
  EXPECT_EQ(Utf8(v2), "");
  ZnDList<ZnUniString> empty(10);
  EXPECT_EQ(ZnConnectionTree::MatchWildcardOption(empty, ZnUniString("a"), v1, v2, ':'), 0);
  // Without a match the outputs are left alone, so v1 still holds the value from the previous
  // call.
  EXPECT_EQ(Utf8(v1), "none");
}

// The label keeps the share name's case: of the 14 characters in "FourteenLetter" the last two are
// dropped, while a shorter name passes unchanged.
TEST(TreeLabel, CutToTwelve) {
  FakeSession session;
  NamedTree tree(session, "FourteenLetter");
  EXPECT_EQ(Utf8(tree.VolumeLabel()), "FourteenLett");
  NamedTree small(session, "Small");
  EXPECT_EQ(Utf8(small.VolumeLabel()), "Small");
}

}  // namespace tree_test
