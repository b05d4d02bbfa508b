/*
 * Checks how the authentication settings of a profile are accepted, refused and reported at
 * start-up, and which Unix and authentication names they give a client. Each test writes a profile
 * through the fixture's Init, runs ZnAuthentication::Initialise and then looks at the result, the
 * static state it leaves behind and the text added to error.log. That state belongs to the class,
 * not to an object, so every check sees the outcome of the latest Init. The error log, in
 * contrast, keeps growing within a test, so the case tables compare it with a count or a copy
 * taken beforehand.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "server/ZnAuthServer.h"
#include "server/ZnAuthentication.h"
#include "server/tests/auth_testutil.h"

using namespace authtest;

namespace authconfig_test {

const char kMethod[] = "smbserver/server/authentication/method";
const char kAuthfile[] = "smbserver/server/authentication/authfile";
const char kNames[] = "smbserver/server/authentication/names";
const char kServer[] = "smbserver/server/authentication/server";
const char kMangle[] = "smbserver/server/authentication/unix/maxmangle";

class AuthConfig : public ::testing::Test {
 protected:
  // The files must belong to root for the ownership checks to pass, and some cases chown them to
  // another user, so without root the tests are skipped. The 128 zero bytes are the length of one
  // record as PyRecord packs it. In the map file the first field lists client names separated by
  // commas, the second is the Unix name and the third the authentication name.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files owned by root, private accounts";
    WriteFile(authfile_, std::string(128, '\0'), 0600);
    WriteFile(map_, "alice,a.smith:asmith:asmith-auth:::\nstar:*:starauth:::\n", 0644);
  }
  // Initialise over a profile of the method, the password file and the
  // given name entries (none: the built-in ones).
  int Init(int method, std::initializer_list<std::string> names, const std::string& more = "") {
    std::string text = Entry(kMethod, {std::to_string(method)}) + Entry(kAuthfile, {authfile_}) + more;
    if (names.size() != 0) text += Entry(kNames, names);
    // A profile that does not load gives -1, which keeps it apart from the 0 of a refused
    // configuration.
    if (!scratch_.Profile(text)) return -1;
    return ZnAuthentication::Initialise();
  }
  // Asks only the first entry that matches, ignoring what the getters return. The names start as
  // "-", so a "-" in the result means that the getter left its output alone.
  std::string Names(const std::string& user) {
    ZnUniString unixname("-");
    ZnUniString authname("-");
    ZnDListIterator<ZnAuthentication::ConfigEntry> it(ZnAuthentication::entries);
    if (!ZnAuthentication::FindMatch(it, Uni(user))) return "no entry";
    it.Current()->GetUnixName(Uni(user), unixname);
    it.Current()->GetAuthName(Uni(user), authname);
    return Text(unixname) + "|" + Text(authname);
  }

  // Must stay the first member: the two paths below are initialised from its directory, and
  // members are initialised in the order of their declaration.
  Scratch scratch_;
  std::string authfile_ = scratch_.Path("authfile");
  std::string map_ = scratch_.Path("mapfile");
};

// Every case adds the good entry "*:0::0:" after the one under test, so Init succeeds either way
// and the list length tells the outcome: 2 if the tested entry was kept, 1 if it was dropped.
TEST_F(AuthConfig, NameEntries) {
  const std::string m = map_;
  // An entry has five fields: pattern, Unix mode, its argument, authentication mode, its argument.
  // "x*:3:root:4:smbguest" thus gives names starting with x the fixed Unix user root and the fixed
  // authentication name smbguest.
  struct Case {
    std::string entry;
    bool valid;
  } cases[] = {
      {"*:0::0:", true},
      {"a*:2:" + m + ":1:", true},
      {"s*:2:" + m + ":2:" + m, true},
      {"x*:3:root:4:smbguest", true},
      {"r*:1::3:" + m, true},
      {"*:2::0:", false},   // Unix mode 2 without its file
      {"*:3::0:", false},   // fixed Unix user missing
      {"*:0", false},       // two fields
      {"*:0::0::", false},  // six fields
      {":0::0:", false},    // no pattern
      {"*:5::0:", false},   // Unix mode out of range
      {"*:-1::0:", false},
      {"*:0::5:", false},  // authentication mode out of range
      {"*:0::2:", false},  // map file missing
      {"*:0::4:", false},  // fixed authentication name missing
  };
  for (const Case& c : cases) {
    scratch_.Events();
    int before = Count(scratch_.Errors(), "authentication/init/badentry");
    EXPECT_EQ(Init(2, {c.entry, "*:0::0:"}), 1) << c.entry;
    EXPECT_EQ(ZnAuthentication::entries.Length(), c.valid ? 2u : 1u) << c.entry;
    EXPECT_EQ(Count(scratch_.Errors(), "authentication/init/badentry"), before + (c.valid ? 0 : 1)) << c.entry;
  }
  EXPECT_EQ(Count(scratch_.Errors(), "Badly formatted authentication entry in the profile: *:5::0:\n"), 1);

  // A fixed Unix user that does not exist is reported but kept.
  EXPECT_EQ(Init(2, {"*:3:nosuchznuser:0:"}), 1);
  EXPECT_EQ(ZnAuthentication::entries.Length(), 1u);
  EXPECT_EQ(Count(scratch_.Errors(), "Bad unix username(nosuchznuser) in the profile: *:3:nosuchznuser:0:"), 1);
}

// With no good entry to fall back on, start-up fails. The three are refused for a mode out of
// range, for having a single field, and for five fields with an empty pattern; each is reported,
// followed by one fatal error.
TEST_F(AuthConfig, NoValidEntry) {
  EXPECT_EQ(Init(2, {"*:9::0:", "*", "::::"}), 0);
  std::string errors = scratch_.Errors();
  EXPECT_EQ(Count(errors, "authentication/init/badentry"), 3);
  EXPECT_EQ(Count(errors, "FATAL ERROR"), 1);
  EXPECT_EQ(Count(errors, "Failed to read any valid authentication entries from the profile."), 1);
}

TEST_F(AuthConfig, HowNamesAreDerived) {
  // Order matters, as the first match wins: "*:0::0:" would hide the others if it did not come
  // last. The star entry has authentication mode 0, so its result is star and not the starauth of
  // the map file.
  ASSERT_EQ(Init(2, {"alice:2:" + map_ + ":2:" + map_, "a.smith:2:" + map_ + ":3:" + map_, "star:2:" + map_ + ":0:",
                     "root*:1::1:", "guest*:3:guest:4:smbguest", "bob:2:" + map_ + ":0:", "*:0::0:"}),
            1);
  struct Case {
    const char* user;
    const char* names;
  } cases[] = {
      {"alice", "asmith|asmith-auth"}, {"a.smith", "asmith|asmith-auth"},  // found again by its Unix name
      {"star", "star|star"},                                               // "*" maps to the client's own name
      {"ROOT", "root|ROOT"},                                               // the account whose comment is "root"
      {"guest1", "guest|smbguest"},    {"bob", "-|-"},                     // not in the map file: no names
      {"carol", "carol|carol"},
  };
  for (const Case& c : cases) EXPECT_EQ(Names(c.user), c.names) << c.user;
  // A user whose first entry yields nothing falls through to the next.
  ZnUniString unixname;
  ZnUniString authname;
  ZnAuthentication::authmethod = ZnAuthentication::kPasswordFile;
  EXPECT_EQ(ZnAuthentication::AuthenticateKnownUser(Uni("bob"), unixname, authname, ZnByteBuffer(), ZnByteBuffer(),
                                                    false, false),
            1);
  // Names gave "-" for bob because it stops at his map entry; here the name can only come from the
  // closing "*:0::0:".
  EXPECT_EQ(Text(authname), "bob");
}

TEST_F(AuthConfig, BuiltInEntries) {
  // QUORLE_DIR places the built-in map file.
  ASSERT_EQ(mkdir(scratch_.Path("qlnprofile").c_str(), 0755), 0);
  WriteFile(scratch_.Path("qlnprofile/mapfile"), "win1:unix1:auth1:::\n", 0600);
  // Must be set before Init, which reads the built-in entries, and is removed afterwards so that
  // later tests in this process do not see it.
  setenv("QUORLE_DIR", scratch_.Path("").c_str(), 1);
  ASSERT_EQ(Init(2, {}), 1);
  unsetenv("QUORLE_DIR");
  EXPECT_EQ(ZnAuthentication::entries.Length(), 2u);
  // The lookup ignores case, and the authentication name follows the Unix name: auth1 from the map
  // file is not used.
  EXPECT_EQ(Names("WIN1"), "unix1|unix1");
  EXPECT_EQ(Names("other"), "-|-");  // the map entry matches every name first
  ZnUniString unixname;
  ZnUniString authname;
  EXPECT_EQ(ZnAuthentication::AuthenticateKnownUser(Uni("other"), unixname, authname, ZnByteBuffer(), ZnByteBuffer(),
                                                    false, false),
            1);
  EXPECT_EQ(Text(unixname), "");
  EXPECT_EQ(Text(authname), "other");
}

// Only the permission bits for other users count: 0640 passes while 0604 is refused, even for the
// learning method.
TEST_F(AuthConfig, PasswordFileChecks) {
  struct Case {
    int method;
    mode_t mode;  // 0: no file
    uid_t owner;
    int result;
    const char* reason;
  } cases[] = {
      {2, 0600, 0, 1, nullptr},
      {2, 0640, 0, 1, nullptr},
      {2, 0644, 0, 0, "File must not be accessible by other users"},
      {1, 0604, 0, 0, "File must not be accessible by other users"},
      {2, 0600, 4321, 0, "File must be owned by root"},
      {2, 0, 0, 0, "Failed to open file"},
      {1, 0, 0, 1, nullptr},        // learning creates it
      {0, 0666, 4321, 1, nullptr},  // not read by Unix passwords
  };
  for (const Case& c : cases) {
    unlink(authfile_.c_str());
    if (c.mode != 0) {
      WriteFile(authfile_, "", c.mode);
      ASSERT_EQ(chown(authfile_.c_str(), c.owner, 0), 0);
    }
    std::string before = scratch_.Errors();
    EXPECT_EQ(Init(c.method, {"*:0::0:"}), c.result) << c.method << " " << std::oct << c.mode;
    // The log only grows, so cutting off its earlier length leaves just what this case reported.
    std::string added = scratch_.Errors().substr(before.size());
    EXPECT_EQ(Count(added, "authentication/init/badfile"), c.reason ? 1 : 0);
    if (c.reason) {
      EXPECT_EQ(Count(added, "Bad authentication lookup file(" + authfile_ + ") in the profile: " + c.reason), 1);
    }
  }
}

TEST_F(AuthConfig, MapFileChecks) {
  const std::string entry = "*:2:" + map_ + ":0:";
  struct Case {
    mode_t mode;  // 0: no file
    uid_t owner;
    // With the fallback entry, 2 means that the map entry was kept and 1 that it was dropped. A
    // world-readable or missing file is reported but kept; one writable by others or not owned by
    // root costs the entry.
    size_t entries;
    const char* event;
  } cases[] = {
      {0600, 0, 2, nullptr},
      {0644, 0, 2, "File should not be accessible by other users"},
      {0, 0, 2, "Failed to stat file"},
      {0620, 0, 1, "File must not be writable by group or other users"},
      {0602, 0, 1, "File must not be writable by group or other users"},
      {0600, 4321, 1, "File must be owned by root"},
  };
  for (const Case& c : cases) {
    unlink(map_.c_str());
    if (c.mode != 0) {
      WriteFile(map_, "x:y:z:::\n", c.mode);
      ASSERT_EQ(chown(map_.c_str(), c.owner, 0), 0);
    }
    std::string before = scratch_.Errors();
    EXPECT_EQ(Init(2, {entry, "*:0::0:"}), 1) << std::oct << c.mode;
    EXPECT_EQ(ZnAuthentication::entries.Length(), c.entries) << std::oct << c.mode;
    std::string added = scratch_.Errors().substr(before.size());
    EXPECT_EQ(Count(added, "authentication/init/badfile"), c.event ? 1 : 0) << std::oct << c.mode;
    if (c.event) {
      EXPECT_EQ(Count(added, c.event), 1) << std::oct << c.mode;
    }
  }
}

TEST_F(AuthConfig, MethodSettings) {
  EXPECT_EQ(Init(5, {"*:0::0:"}), 0);
  EXPECT_EQ(Count(scratch_.Errors(), "Failed to read authentication method from the profile: "), 1);

  // Passthrough without a server list stops the start-up (never a silent
  // switch to Unix passwords). A configured address is the server itself,
  // recorded even when its node status goes unanswered.
  EXPECT_EQ(Init(3, {"*:0::0:"}, Entry(kMangle, {"5"})), 0);
  EXPECT_EQ(Count(scratch_.Errors(), "authentication/lookup/failure"), 1);
  // The address is from a range reserved for documentation, so no answer is expected, and zero
  // retries keep the lookup short.
  ASSERT_EQ(
      Init(3, {"*:0::0:"},
           Entry(kServer, {"192.0.2.200"}) + Entry("smbserver/server/authentication/server/lookupretries", {"0"}) +
               Entry("smbserver/server/authentication/server/lookupdelay", {"100"})),
      1);
  ASSERT_EQ(ZnAuthServer::authserverlist.Length(), 1u);
  EXPECT_EQ(ZnAuthServer::authserver.Address().AsString(false), Uni("192.0.2.200"));
  EXPECT_EQ(ZnAuthServer::authserver.Address().GetPort(), 139u);
  EXPECT_EQ(Text(ZnAuthServer::authservername), "192.0.2.200");
  ASSERT_EQ(Init(0, {"*:0::0:"}, Entry(kMangle, {"5"})), 1);
  EXPECT_EQ(ZnAuthentication::nummangles, 5);
  EXPECT_EQ(Init(0, {"*:0::0:"}, Entry(kMangle, {"-1"})), 0);
  EXPECT_EQ(Count(scratch_.Errors(), "Failed to read password case sensitivity information from the profile: "), 1);
  // The case level is not read for the password file.
  EXPECT_EQ(Init(2, {"*:0::0:"}, Entry(kMangle, {"-1"})), 1);
  EXPECT_EQ(ZnAuthentication::authmethod, 2);
  EXPECT_EQ(Text(ZnAuthentication::authfile), authfile_);
}

}  // namespace authconfig_test
