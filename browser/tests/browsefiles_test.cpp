// The browse-list files as the master browser writes and reloads them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "browser/ZnBrowseFiles.h"

namespace browsefiles_test {
namespace {

// Checks ZnBrowseFiles by writing browse lists to disk, then reading them back or inspecting the
// resulting files with lstat. The fixture gives each test a new temporary directory and removes it
// afterwards, so saved lists and the count towards the file cap never carry over. Between them the
// tests cover expiry on reload, the escaping of names taken from the network, the limits on files,
// entries and comment length, and symbolic links.
std::string Narrow(const ZnUniString& s) {
  std::string out;
  for (uint32_t i = 0; i < s.Length(); ++i) out.push_back(static_cast<char>(s.CharAt(i)));
  return out;
}

class BrowseFilesTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so the template has to be a writable array. A failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    char templ[] = "/tmp/browsefilesXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  ZnUniString Dir() const { return ZnUniString(dir_.c_str()); }
  // Uses lstat so that a symbolic link is seen as itself, not as the file it points to.
  bool Exists(const std::string& name) const {
    struct stat st;
    return lstat((dir_ + "/" + name).c_str(), &st) == 0;
  }

  std::string dir_;
};

TEST_F(BrowseFilesTest, ServerListRoundTrip) {
  ZnBrowseFiles files(Dir());
  ZnBrowseMember m;
  m.serverName = ZnUniString("SRV1");
  m.comment = ZnUniString("a comment");
  m.serverType = 0x203;
  m.expiry = ZnTimeVal(2000, 0);
  m.address = ZnInetAddr(192, 168, 1, 10);
  m.subnet = ZnBrowseSubnet{0xC0A801FF, 0xFFFFFF00};
  ZnBrowseMember old = m;
  old.serverName = ZnUniString("OLD");
  old.expiry = ZnTimeVal(1000, 0);
  ZnBrowseListDump list;
  list.entries().Insert(ZnBrowseFiles::ServerEntry(m));
  list.entries().Insert(ZnBrowseFiles::ServerEntry(old));
  // In a server entry subnet() carries the broadcast address; in a workgroup entry it carries a
  // prefix length.
  EXPECT_EQ(Member(0, list.entries())->subnet(), 0xC0A801FFu);
  ASSERT_EQ(files.Write(ZnUniString("WG_________A"), list, kBrowseServers), 1);
  EXPECT_TRUE(Exists("WG_________A.serverlist"));

  std::vector<ZnBrowseMember> back;
  ASSERT_TRUE(files.ReadServers(ZnUniString("WG_________A"), ZnTimeVal(1000, 0), back));
  ASSERT_EQ(back.size(), 1u);  // expiry 1000 is not later than now
  EXPECT_EQ(Narrow(back[0].serverName), "SRV1");
  EXPECT_EQ(Narrow(back[0].comment), "a comment");
  EXPECT_EQ(back[0].serverType, 0x203u);
  EXPECT_EQ(back[0].expiry, ZnTimeVal(2000, 0));
  EXPECT_TRUE(back[0].address.IsAddressEqual(m.address));
  // A list that was never written gives false, which tells it apart from one whose entries have
  // all expired.
  EXPECT_FALSE(files.ReadServers(ZnUniString("MISSING"), ZnTimeVal(0, 0), back));
}

TEST_F(BrowseFilesTest, WorkgroupListReload) {
  ZnBrowseFiles files(Dir());
  ZnBrowseListDump list;
  const ZnBrowseSubnet lan{0xC0A801FF, 0xFFFFFF00};
  list.entries().Insert(ZnBrowseFiles::WorkgroupEntry(ZnUniString("WG"), lan, 5000, false));
  list.entries().Insert(ZnBrowseFiles::WorkgroupEntry(ZnUniString("ALL"), lan, 5000, true));
  list.entries().Insert(ZnBrowseFiles::WorkgroupEntry(ZnUniString("GONE"), lan, 100, false));
  ZnBrowseEntryDump wide = ZnBrowseFiles::WorkgroupEntry(ZnUniString("WIDE"), lan, 5000, false);
  // An IPv4 prefix runs from 0 to 32, so 33 is the first value past the end.
  wide.subnet(33);  // names no netmask: left out
  list.entries().Insert(wide);
  list.entries().Insert(ZnBrowseFiles::WorkgroupEntry(ZnUniString("ANY"), ZnBrowseSubnet{0, 0}, 5000, false));
  ASSERT_EQ(files.Write(ZnBrowseFiles::kAllWorkgroups, list, kBrowseWorkgroups), 1);
  EXPECT_TRUE(Exists("all_the_workgroups.wgrouplist"));

  std::vector<ZnBrowseFiles::SavedWorkgroup> back;
  ASSERT_TRUE(files.ReadWorkgroups(ZnTimeVal(100, 0), back));
  // Five entries went in. GONE expires at 100, which is not later than the time passed, and WIDE
  // has no valid prefix, leaving WG, ALL and ANY in the order they were inserted.
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(Narrow(back[0].name), "WG");
  EXPECT_EQ(back[0].subnet, lan);  // 192.168.1.255 and prefix 24
  EXPECT_FALSE(back[0].ubiquitous);
  EXPECT_EQ(back[0].expiry, ZnTimeVal(5000, 0));
  EXPECT_TRUE(back[1].ubiquitous);
  EXPECT_EQ(back[2].subnet, (ZnBrowseSubnet{0, 0}));
}

TEST_F(BrowseFilesTest, NetworkNamesStayInTheDirectoryAndFilesAreCapped) {
  // The second argument caps the number of files at three. Server and workgroup lists count
  // together: the two escaped names and THIRD use it up, so FOURTH is refused.
  ZnBrowseFiles files(Dir(), 3);
  ZnBrowseListDump list;
  EXPECT_EQ(files.Write(ZnUniString("../X"), list, kBrowseServers), 1);
  EXPECT_EQ(files.Write(ZnUniString("A/B"), list, kBrowseWorkgroups), 1);
  // The leading dot becomes %2E and the slash %2F, while the second dot stays. With no slash left,
  // the name is a single path component and cannot climb out of the directory.
  EXPECT_TRUE(Exists("%2E.%2FX.serverlist"));
  EXPECT_TRUE(Exists("A%2FB.wgrouplist"));
  // Nothing was made beside the directory.
  struct stat st;
  EXPECT_NE(lstat((dir_ + "/../X.serverlist").c_str(), &st), 0);

  EXPECT_EQ(files.Write(ZnUniString("THIRD"), list, kBrowseServers), 1);
  EXPECT_EQ(files.Write(ZnUniString("FOURTH"), list, kBrowseServers), 0);
  EXPECT_FALSE(Exists("FOURTH.serverlist"));
  // A file already written is written again.
  EXPECT_EQ(files.Write(ZnUniString("THIRD"), list, kBrowseServers), 1);
  EXPECT_EQ(files.Write(ZnUniString(""), list, kBrowseServers), 0);
  // No directory: nothing lands in "/".
  ZnBrowseFiles nowhere{ZnUniString()};
  EXPECT_EQ(nowhere.Write(ZnUniString("NOWHERE"), list, kBrowseServers), 0);
  struct stat root;
  EXPECT_NE(lstat("/NOWHERE.serverlist", &root), 0);
}

TEST_F(BrowseFilesTest, CommentsAreCutAndServerListsHaveAnEntryCap) {
  // The cut falls between 47 and 48: a comment of 47 characters is kept whole, one of 48 loses its
  // last.
  struct Case {
    size_t given;
    size_t kept;
  } cases[] = {{0, 0}, {9, 9}, {47, 47}, {48, 47}, {60000, 47}};
  for (const Case& c : cases) {
    const std::string text(c.given, 'c');
    EXPECT_EQ(ZnBrowseComment(ZnCString(text.c_str())).Length(), c.kept) << c.given;
  }

  // A file saved with a whole long comment (by an older writer, or by
  // hand) is cut as it is read.
  ZnBrowseFiles files(Dir());
  ZnBrowseMember m;
  m.serverName = ZnUniString("SERVER_NAME_15C");
  m.comment = ZnUniString(std::string(1000, 'c').c_str());
  m.expiry = ZnTimeVal(2000, 0);
  ZnBrowseListDump saved;
  // Goes straight into the dump, not through Append, with the expiry set late enough that the
  // reload returns it.
  saved.entries().Insert(ZnBrowseFiles::ServerEntry(m));
  ASSERT_EQ(files.Write(ZnUniString("OLD"), saved, kBrowseServers), 1);
  std::vector<ZnBrowseMember> back;
  ASSERT_TRUE(files.ReadServers(ZnUniString("OLD"), ZnTimeVal(0, 0), back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].comment.Length(), kBrowseCommentLimit);

  // The fullest server list, every name and comment at its longest, stays
  // under a megabyte.
  m.comment = ZnUniString(std::string(kBrowseCommentLimit, 'c').c_str());
  ZnBrowseListDump list;
  uint32_t appended = 0;
  // Append returns 1 for an entry taken and 0 once the list is full, so the five extra tries add
  // nothing to the sum. The same member is offered each time, which shows that the cap counts
  // entries, not distinct servers.
  for (uint32_t i = 0; i < ZnBrowseFiles::kMaxFileEntries + 5; ++i)
    appended += files.Append(list, ZnBrowseFiles::ServerEntry(m));
  EXPECT_EQ(appended, ZnBrowseFiles::kMaxFileEntries);
  ASSERT_EQ(files.Write(ZnUniString("FULL"), list, kBrowseServers), 1);
  struct stat st;
  ASSERT_EQ(lstat((dir_ + "/FULL.serverlist").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1 << 20);
}

// Plants a link under the name the server list would use. Reading must fail instead of parsing the
// target, and writing must put a regular file in the link's place.
TEST_F(BrowseFilesTest, SymbolicLinkIsNotFollowed) {
  const std::string target = dir_ + "/target";
  FILE* f = std::fopen(target.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("keep", f);
  std::fclose(f);
  ASSERT_EQ(symlink(target.c_str(), (dir_ + "/WG.serverlist").c_str()), 0);
  std::vector<ZnBrowseMember> back;
  ZnBrowseFiles files(Dir());
  EXPECT_FALSE(files.ReadServers(ZnUniString("WG"), ZnTimeVal(0, 0), back));
  ZnBrowseListDump list;
  EXPECT_EQ(files.Write(ZnUniString("WG"), list, kBrowseServers), 1);
  // The link was replaced, the file it pointed at left alone.
  struct stat st;
  ASSERT_EQ(lstat((dir_ + "/WG.serverlist").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(lstat(target.c_str(), &st), 0);
  // Still the four bytes of "keep": a write through the link would have changed the size.
  EXPECT_EQ(st.st_size, 4);
}

}  // namespace
}  // namespace browsefiles_test
