/*
 * These tests run the user and group lookups, the user cache, group lists and "~name" expansion
 * against real account files. The suite builds its accounts once, and tests then change them with
 * tools such as usermod and gpasswd to see whether a lookup answers from the cache or from the
 * files. Expected values come from the same database through getent and id where the host decides
 * them. Cache mode, lifetime, cached entries and group limit are static state, so SetUp and
 * TearDown reset them around each test. A test that changes group membership or adds an account
 * undoes it at its end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include "foundation/ZnOStream.h"
#include "system/ZnFile.h"
#include "system/ZnUnixUser.h"
#include "system/ZnUserDatabase.h"
#include "system/tests/free_ids.h"
#include "system/tests/private_accounts.h"
#include "system/tests/test_util.h"

namespace users_test {

using qlntest::QuietShell;
using qlntest::ShellTrimmed;
using qlntest::Text;

// Reads numbers parted by white space, such as the output of "id -G", and keeps their order.
// Reading stops at the first word that is not a number, and empty text gives an empty list.
std::vector<long> Numbers(const std::string& text) {
  std::vector<long> out;
  std::istringstream in(text);
  for (long n; in >> n;) out.push_back(n);
  return out;
}

// Groups kBase + 1 .. + 20, the primary group kBase + 100, users from
// kBase + 101: the first free block at or above 47000.
const long kBase = qlntest::FreeIdBlock(47000, 108);
const uint32_t kPrimary = uint32_t(kBase + 100);
const uint32_t kUser1 = kPrimary + 1;
const uint32_t kUser2 = kPrimary + 2;
const uint32_t kHome = kPrimary + 3;
const uint32_t kCache = kPrimary + 4;
// This is kBase + 107, the last of the 108 ids reserved above. The accounts qlnpw and qlnempty
// take kPrimary + 5 and + 6 in the setup script, so a new account needs a larger block.
const uint32_t kLater = kPrimary + 7;
// The search starts well past the block, so this id cannot be one that the suite hands out.
const uint32_t kNoAccount = uint32_t(qlntest::FreeIdBlock(kBase + 999, 1));

std::string Id(long id) { return std::to_string(id); }

const char kHash1[] = "$6$salt1$hashone";
const char kHash2[] = "$6$salt2$hashtwo";

// The accounts live in a private mount namespace of this test program, over
// a private copy of /etc; the host's accounts are never touched.
class Users : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    if (unshare(CLONE_NEWNS) != 0) return;
    // Without this, mounts made here could spread to the host where the root mount is shared.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    char pattern[] = "/tmp/znusers.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    scratch_ = pattern;
    const std::string& dir = scratch_;
    // The scratch directory lives only in this namespace.
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m") != 0) return;
    if (!qlntest::CoverEtc(dir)) return;

    // The commands are joined with "&&", so the first one that fails ends the script and leaves
    // ready_ false.
    std::string script = "groupadd -g " + Id(kPrimary) + " qlnprim";
    std::string all;
    for (int i = 1; i <= 20; ++i) {
      char name[16];
      snprintf(name, sizeof(name), "qlng%02d", i);
      script += " && groupadd -g " + Id(kBase + i) + " " + name;
      all += (i > 1 ? "," : "") + std::string(name);
    }
    // -N stops useradd from making a group named after the user. This user is listed in all twenty
    // groups, while its primary group qlnprim lists nobody.
    script += " && useradd -M -N -l -u " + Id(kUser1) + " -g qlnprim -G " + all + " qlnuser1";
    // Here the primary group qlng01 is also given with -G, so it does list its user.
    // UnixUserAndGroups needs both kinds.
    script += " && useradd -M -N -l -u " + Id(kUser2) + " -g qlng01 -G qlng01,qlng03 qlnuser2";
    script += " && useradd -M -N -l -u " + Id(kHome) + " -g qlnprim -d /home/qlnhome qlnhome";
    script += " && useradd -M -N -l -u " + Id(kCache) + " -g qlnprim -d /home/cache-a qlncache";
    script += " && useradd -M -N -l -u " + Id(kPrimary + 5) + " -g qlnprim -p '" + kHash1 + "' qlnpw";
    script += " && useradd -M -N -l -u " + Id(kPrimary + 6) + " -g qlnprim -p '' qlnempty";
    ready_ = QuietShell(script);
  }
  static void TearDownTestSuite() {
    if (scratch_.empty()) return;
    // The detaching unmount works even while files below are still open. The copy of /etc goes
    // with the tmpfs, so only the empty mount point is left for rmdir.
    umount2("/etc", MNT_DETACH);
    umount2(scratch_.c_str(), MNT_DETACH);
    rmdir(scratch_.c_str());
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for private accounts";
    // With root rights a failed setup is an error and not a reason to skip, so broken account
    // tools cannot pass unnoticed.
    ASSERT_TRUE(ready_);
    // Starts each test with caching on, a lifetime of 300 and no entries, whatever mode the test
    // before it left behind.
    ZnUserCache::InitialiseCache(1);
    ZnUserCache::SetLifetime(300);
    ZnUserDatabaseIterator::FlushUserCache();
  }
  // GroupListsFollowTheGroupFile ends with the limit at 16 but passes through 0 and 1, and a
  // failed assertion could leave either behind.
  void TearDown() override { ZnUnixUser::SetGroupLimit(16); }

  static inline bool ready_ = false;
  static inline std::string scratch_;
};

TEST_F(Users, LookupByNameAndNumber) {
  ZnUserDatabaseIterator users;
  ASSERT_TRUE(users.Find(ZnUniString("qlnhome")));
  ZnUserGroupDatabase::UserEntry e = users.Current();
  EXPECT_EQ(Text(e.Name()), "qlnhome");
  EXPECT_EQ(e.UserNumber(), kHome);
  EXPECT_EQ(e.GroupNumber(), kPrimary);
  EXPECT_EQ(Text(e.HomeDirectory()), "/home/qlnhome");
  // The script gives no shell, so useradd picks the host's default and the expected value has to
  // be read back.
  EXPECT_EQ(Text(e.Shell()), ShellTrimmed("getent passwd qlnhome | cut -d: -f7"));

  ASSERT_TRUE(users.Find(kUser1));
  EXPECT_EQ(Text(users.Current().Name()), "qlnuser1");
  EXPECT_FALSE(users.Find(ZnUniString("no-such-zn-user")));
  EXPECT_FALSE(users.Find(ZnUniString("")));
  EXPECT_FALSE(users.Find(kNoAccount));

  struct Case {
    std::string text;
    bool found;
    uint32_t uid;
  };
  const Case cases[] = {
      {Id(kUser1), true, kUser1},
      {"0", true, 0},
      {"qlnuser2", true, kUser2},
      {Id(kUser1) + "a", false, 0},  // a name, and no such account
      {"", false, 0},
      {"4294967296", false, 0},  // not wrapped round to root
  };
  for (const Case& c : cases) {
    EXPECT_EQ(users.FindNameOrNumber(ZnUniString(c.text.c_str())), c.found) << c.text;
    // Current is looked at only after a successful find, when it stands for the entry just found.
    if (c.found) {
      EXPECT_EQ(users.Current().UserNumber(), c.uid) << c.text;
    }
  }

  // Names that the host form would change name no account.
  ZnUniString withZero("root");
  // Read as a C string this name would end at the zero and become "root".
  withZero.Append(0);
  withZero.Append('x');
  EXPECT_FALSE(users.Find(withZero));
  ZnUniString unmappable("ro");
  // U+4E00 has no Latin-1 form. If it were dropped in conversion, "ro" and "ot" would join into
  // "root".
  unmappable.Append(0x4E00);
  unmappable.Append('o');
  unmappable.Append('t');
  EXPECT_FALSE(users.Find(unmappable));
}

TEST_F(Users, UnixUserAndGroups) {
  ZnUnixUser u(ZnUniString("qlnuser1"), true);
  ASSERT_TRUE(u.IsValid());
  EXPECT_EQ(u.UserId(), kUser1);
  EXPECT_EQ(u.GroupId(), kPrimary);
  EXPECT_EQ(u.Groups().Size(), 0u);   // not read until asked
  EXPECT_TRUE(u.MemberOf(kPrimary));  // primary group, which lists nobody
  EXPECT_FALSE(u.MemberOf(kBase + 1));

  // id -G less the primary group, which does not list the user.
  std::vector<long> expected = Numbers(ShellTrimmed("id -G qlnuser1"));
  // The primary group and the twenty others. id prints the primary one first, so erasing the first
  // number leaves what PopulateGroups should find.
  ASSERT_EQ(expected.size(), 21u);
  ASSERT_EQ(expected[0], long(kPrimary));
  expected.erase(expected.begin());

  // Limit 0 means no limit, so all twenty groups are expected.
  ZnUnixUser::SetGroupLimit(0);
  u.PopulateGroups();
  ASSERT_EQ(u.Groups().Size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(u.Groups()[i], expected[i]);

  // The server keeps the first 16 in group-database order.
  ZnUnixUser::SetGroupLimit(16);
  u.PopulateGroups();
  // A second PopulateGroups replaces the list: 16 entries, not 20 + 16.
  ASSERT_EQ(u.Groups().Size(), 16u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(u.Groups()[i], expected[i]);
  EXPECT_TRUE(u.MemberOf(kBase + 16));
  // The user is in this group by the database, but MemberOf goes by the list that was kept, and
  // the seventeenth group was cut off.
  EXPECT_FALSE(u.MemberOf(kBase + 17));

  // A primary group that lists the user is collected like any other.
  ZnUnixUser v(ZnUniString("qlnuser2"), false);
  v.PopulateGroups();
  std::vector<long> vExpected = Numbers(ShellTrimmed("id -G qlnuser2"));
  // Since qlng01 lists the user, nothing is erased from the expected list this time.
  ASSERT_EQ(v.Groups().Size(), vExpected.size());
  for (uint32_t i = 0; i < v.Groups().Size(); ++i) EXPECT_EQ(v.Groups()[i], vExpected[i]);

  ZnUnixUser missing(ZnUniString("no-such-zn-user"), true);
  EXPECT_FALSE(missing.IsValid());
  ZnUnixUser empty(ZnUniString(""), true);
  EXPECT_FALSE(empty.IsValid());
  EXPECT_TRUE(RootUser().IsValid());
  EXPECT_EQ(RootUser().UserId(), 0u);
  EXPECT_EQ(Text(RootUser().Name()), "root");
  EXPECT_EQ(NoUser().Name().Length(), 0u);
}

TEST_F(Users, StreamOutput) {
  ZnUniString out;
  {
    ZnOSStream s(&out);
    // The false flag is what brings the "<GUEST>" suffix. NoUser writes nothing after the last
    // bar.
    s << ZnUser(ZnUniString("bob"), false) << ZnUniString("|") << ZnUser(ZnUniString("amy"), true) << ZnUniString("|")
      << NoUser();
  }
  EXPECT_EQ(Text(out), "bob<GUEST>|amy|");
}

TEST_F(Users, GroupDatabase) {
  ZnGroupDatabaseIterator groups;
  ASSERT_TRUE(groups.Find(ZnUniString("qlng03")));
  EXPECT_EQ(groups.Current().GroupNumber(), uint32_t(kBase + 3));
  ZnDList<ZnUniString> members = groups.Current().Members();
  ASSERT_EQ(members.Length(), 2u);
  EXPECT_EQ(Text(*Member(0, members)), "qlnuser1");
  EXPECT_EQ(Text(*Member(1, members)), "qlnuser2");
  ASSERT_TRUE(groups.Find(kPrimary));
  EXPECT_EQ(Text(groups.Current().Name()), "qlnprim");
  // Users have qlnprim only through their own account entries, and those do not count as members
  // in the group file.
  EXPECT_EQ(groups.Current().Members().Length(), 0u);
  EXPECT_FALSE(groups.Find(ZnUniString("no-such-zn-group")));

  // After a Find the walk starts again from the first group.
  std::string names;
  while (groups++) names += Text(groups.Current().Name()) + "\n";
  // ShellTrimmed takes off the last newline, while the loop adds one after every name, so one is
  // put back.
  EXPECT_EQ(names, ShellTrimmed("getent group | cut -d: -f1") + "\n");

  ZnUserDatabaseIterator users;
  ASSERT_TRUE(users.Find(ZnUniString("qlnuser1")));
  std::string userNames;
  while (users++) userNames += Text(users.Current().Name()) + "\n";
  EXPECT_EQ(userNames, ShellTrimmed("getent passwd | cut -d: -f1") + "\n");
}

TEST_F(Users, CacheModes) {
  ZnUserDatabaseIterator users;

  // Without caching every lookup reads the database and nothing is kept.
  ZnUserCache::InitialiseCache(3);  // out of range: off
  ASSERT_TRUE(users.Find(ZnUniString("qlncache")));
  EXPECT_EQ(Text(users.Current().HomeDirectory()), "/home/cache-a");
  ASSERT_TRUE(QuietShell("usermod -d /home/cache-b qlncache"));
  ASSERT_TRUE(users.Find(ZnUniString("qlncache")));
  EXPECT_EQ(Text(users.Current().HomeDirectory()), "/home/cache-b");
  EXPECT_EQ(ZnUserDatabaseIterator::usercache.Length(), 0u);

  // Cached: the change is not seen, by name or by number.
  ZnUserCache::InitialiseCache(1);
  ASSERT_TRUE(users.Find(ZnUniString("qlncache")));
  ASSERT_TRUE(QuietShell("usermod -d /home/cache-c qlncache"));
  ASSERT_TRUE(users.Find(ZnUniString("qlncache")));
  EXPECT_EQ(Text(users.Current().HomeDirectory()), "/home/cache-b");
  // This is the first lookup by number while caching is on, and the file already says cache-c. The
  // old home therefore shows that the lookup by name also stored the entry under its number.
  ASSERT_TRUE(users.Find(kCache));
  EXPECT_EQ(Text(users.Current().Name()), "qlncache");
  EXPECT_EQ(Text(users.Current().HomeDirectory()), "/home/cache-b");

  // Entries have a lifetime.
  ZnUserCache::SetLifetime(0);
  // The entry kept with the longer lifetime has to go first, so that what follows rests on
  // lifetime 0 alone.
  ZnUserDatabaseIterator::FlushUserCache();
  ASSERT_TRUE(users.Find(ZnUniString("qlncache")));
  ASSERT_TRUE(QuietShell("usermod -d /home/cache-d qlncache"));
  ASSERT_TRUE(users.Find(ZnUniString("qlncache")));
  EXPECT_EQ(Text(users.Current().HomeDirectory()), "/home/cache-d");
  ASSERT_TRUE(users.Find(kCache));
  EXPECT_EQ(Text(users.Current().HomeDirectory()), "/home/cache-d");
}

// Lists are kept like users, but an edit of the group file shows at once.
TEST_F(Users, GroupListsFollowTheGroupFile) {
  // Each call builds a new user object, so nothing carries over from one call to the next except
  // the shared cache.
  auto groups = [](uint32_t limit) {
    ZnUnixUser::SetGroupLimit(limit);
    ZnUnixUser u(ZnUniString("qlnuser2"), true);
    u.PopulateGroups();
    std::vector<long> out;
    for (uint32_t i = 0; i < u.Groups().Size(); ++i) out.push_back(u.Groups()[i]);
    return out;
  };
  const std::vector<long> before = {kBase + 1, kBase + 3};
  const std::vector<long> after = {kBase + 1, kBase + 3, kBase + 5};
  for (unsigned int mode : {1u, 0u}) {
    SCOPED_TRACE(mode);
    ZnUserCache::InitialiseCache(mode);
    EXPECT_EQ(groups(16), before);
    EXPECT_EQ(groups(1), std::vector<long>{kBase + 1});  // each limit has its own list
    ASSERT_TRUE(QuietShell("gpasswd -a qlnuser2 qlng05"));
    EXPECT_EQ(groups(16), after);
    EXPECT_EQ(groups(0), after);
    // Restores the membership, so the round with the other cache mode starts from the same two
    // groups.
    ASSERT_TRUE(QuietShell("gpasswd -d qlnuser2 qlng05"));
    EXPECT_EQ(groups(16), before);
  }
}

TEST_F(Users, UnknownUsersAreRememberedAsUnknown) {
  ZnUserDatabaseIterator users;
  EXPECT_FALSE(users.Find(ZnUniString("qlnlater")));
  ASSERT_TRUE(QuietShell("useradd -M -N -l -u " + Id(kLater) + " -g qlnprim qlnlater"));
  EXPECT_FALSE(users.Find(ZnUniString("qlnlater")));  // from the cache
  // The failed lookup was remembered under the name only, so the number still reaches the account.
  EXPECT_TRUE(users.Find(kLater));                    // another key reads the database
  ZnUserDatabaseIterator::FlushUserCache();
  EXPECT_TRUE(users.Find(ZnUniString("qlnlater")));
  ASSERT_TRUE(QuietShell("userdel qlnlater"));
}

TEST_F(Users, EncryptedPasswordIsNeverCached) {
  ZnUserDatabaseIterator users;
  for (unsigned int mode : {2u, 1u, 0u}) {
    SCOPED_TRACE(mode);
    ZnUserCache::InitialiseCache(mode);
    ZnUserDatabaseIterator::FlushUserCache();
    // Each round starts from the first hash again, because the round before it left the second one
    // in place.
    ASSERT_TRUE(QuietShell(std::string("usermod -p '") + kHash1 + "' qlnpw"));
    ASSERT_TRUE(users.Find(ZnUniString("qlnpw")));
    EXPECT_EQ(Text(users.Current().EncryptedPassword()), kHash1);
    ASSERT_TRUE(QuietShell(std::string("usermod -p '") + kHash2 + "' qlnpw"));
    ASSERT_TRUE(users.Find(ZnUniString("qlnpw")));
    EXPECT_EQ(Text(users.Current().EncryptedPassword()), kHash2);
  }
  // An empty password field and a missing account both come back as "x", which is not a crypt
  // hash.
  EXPECT_EQ(Text(ZnUserGroupDatabase::GetEncryptedPassword(ZnUniString("qlnempty"), ZnUniString("y"))), "x");
  EXPECT_EQ(Text(ZnUserGroupDatabase::GetEncryptedPassword(ZnUniString("no-such-zn-user"), ZnUniString())), "x");
  ZnUserGroupDatabase::CleanupPasswords();
}

TEST_F(Users, HomeDirectoryExpansion) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"~qlnhome", "/home/qlnhome"},
      {"~qlnhome/docs", "/home/qlnhome/docs"},
      {"~qlnhome-not/docs", "~qlnhome-not/docs"},
      {"~", "~"},
      {"~/qlnhome", "~/qlnhome"},
  };
  for (const Case& c : cases) {
    // PathnameExpand changes the path in place. The name runs up to the slash, so "~qlnhome-not"
    // is not taken as qlnhome with a tail, and a "~" without a name or with an unknown one stays
    // as it was.
    ZnUniString path(c.in);
    ZnFile::PathnameExpand(path);
    EXPECT_EQ(Text(path), c.out);
  }
}

}  // namespace users_test
