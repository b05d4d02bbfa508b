// The gateway's settings: the built-in defaults, the key hierarchy, the
// profiles' precedence and reloading, the user, machine and share records of
// real accounts, stored passwords and the two client profile requests.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/ZnDatabase.h"
#include "nfsgw/ZnSMBNFSConfig.h"
#include "system/tests/free_ids.h"
#include "system/tests/private_accounts.h"

namespace {

// Encoding 46 is the number the loader gives for UTF-8, as the refresh test below shows.
ZnUniString U(const std::string& s) {
  return ZnUniString::CreateFrom(s.data(), static_cast<unsigned>(s.size()), 46, 0);
}

std::string S(const ZnUniString& text) {
  ZnByteBuffer b = text.AsEncoding(46, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

// The iterator starts before the first element, so it must be advanced once before Current() is
// read; an empty list gives an empty vector.
std::vector<std::string> V(ZnDList<ZnUniString>& list) {
  std::vector<std::string> out;
  ZnDListIterator<ZnUniString> it(list);
  while (it++) out.push_back(S(*it.Current()));
  return out;
}

// The mode is set by chmod because a newly created file's mode depends on the umask, and the
// loader's ownership and privacy checks depend on the exact bits.
void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A gateway profile and a user profile in a scratch directory, loaded.
class GatewayConfig : public ::testing::Test {
 protected:
  // A skip leaves dir empty, and TearDown still runs after it, which is why TearDown tests dir
  // before removing anything.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "profiles must be root's";
    char pattern[] = "/tmp/qlnnfsgwXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    profile = dir + "/gateway.prf";
    users = dir + "/users.prf";
  }
  // The settings are static and outlive the fixture, so they are dropped here to keep one test's
  // profiles out of the next.
  void TearDown() override {
    ZnSMBNFSConfig::CleanUp();
    if (!dir.empty()) (void)!std::system(("rm -rf " + dir).c_str());
  }
  // Returns the reason for a failure, or an empty string. With no user text the users file is not
  // written: it stays missing, or keeps what an earlier step put there.
  ZnUniString Load(const std::string& gateway, const std::string& user = "", const std::string& cmdline = "") {
    Write(profile, gateway);
    if (!user.empty()) Write(users, user);
    return ZnSMBNFSConfig::Initialise(U(profile), U(users), U(cmdline));
  }
  std::string Str(const std::string& u, const std::string& m, const std::string& s, const std::string& key) {
    ZnUniString out("<none>");
    ZnSMBNFSConfig::GetValue(U("nfsserver/shares/smb/"), U(u), U(m), U(s), U(key), out);
    return S(out);
  }

  std::string dir, profile, users;
};

// Parses the built-in profile by itself to count its keys, then loads an empty gateway profile so
// that every setting read afterwards comes from the built-in values. Adding or removing a built-in
// key means changing the count.
TEST_F(GatewayConfig, DefaultsAlone) {
  ZnDatabase db;
  ASSERT_TRUE(db.FromString(ZnUniString(config_clidef), 0));
  ZnDList<ZnUniString> keys(10);
  db.ListKeys(ZnUniString(), keys);
  EXPECT_EQ(keys.Length(), 64u);
  EXPECT_EQ(config_clidef[0], '\n');

  ASSERT_EQ(S(Load("")), "");
  ZnSMBNFSServerConfig server;
  ASSERT_EQ(S(ZnSMBNFSConfig::LoadServer(server)), "");
  EXPECT_EQ(server.port, 4242u);
  EXPECT_EQ(server.usercachemode, 2u);
  EXPECT_EQ(server.cleanupdelay, 10u);
  EXPECT_TRUE(server.paranoidupdate);
  EXPECT_EQ(server.nameencoding, 30u) << "ISO 8859-1";
  EXPECT_EQ(V(server.addresses), std::vector<std::string>{"_"});
  EXPECT_EQ(server.winsservers.Length(), 0u);
  EXPECT_EQ(Str("a", "m", "s", "/linkstring"), "-)");
  EXPECT_EQ(Str("a", "m", "s", "/hashchars"), "?\"<>*|:");
  EXPECT_EQ(Str("a", "m", "", "/domain"), "");
  ZnDList<ZnUniString> not_machines(10);
  ZnSMBNFSConfig::GetValue(U("nfsserver/shares/smb/"), U("a"), ZnUniString(), ZnUniString(), U("/notmachines"),
                           not_machines, 0, 999);
  EXPECT_EQ(V(not_machines), (std::vector<std::string>{"ls", "cd", "..+"}));
}

// A key the profile empties gives no value: the loader keeps its own
// fallback, which for these keys is not the built-in profile's value.
TEST_F(GatewayConfig, EmptiedServerKeysTakeTheLoadersFallbacks) {
  // The port falls back to 4444 where the built-in profile has 4242, the cache mode to 1 instead
  // of 2, and paranoidupdate to false instead of true. The clean-up delay is 10 either way, so
  // that check cannot tell the two sources apart.
  ASSERT_EQ(S(Load("[nfsserver/mount/port={}]\n[nfsserver/server/usercache/mode={}]\n"
                   "[nfsserver/server/cleanupdelay={}]\n[nfsserver/server/paranoidupdate={}]\n")),
            "");
  ZnSMBNFSServerConfig server;
  ASSERT_EQ(S(ZnSMBNFSConfig::LoadServer(server)), "");
  EXPECT_EQ(server.port, 4444u);
  EXPECT_EQ(server.usercachemode, 1u);
  EXPECT_EQ(server.cleanupdelay, 10u);
  EXPECT_FALSE(server.paranoidupdate);
}

TEST_F(GatewayConfig, KeyResolutionAndPrecedence) {
  const std::string base = "nfsserver/shares/smb/";
  // Each share-level candidate in turn is the most specific one present.
  const char* order[] = {"alice/pc1/docs", "*/pc1/docs", "alice/*/docs", "alice/pc1/*",
                         "*/*/docs",       "*/pc1/*",    "alice/*/*"};
  for (size_t n = 0; n < 7; ++n) {
    std::string text;
    for (size_t i = n; i < 7; ++i) text += "[" + base + order[i] + "/port={(" + std::to_string(i) + ")}]\n";
    ZnSMBNFSConfig::CleanUp();
    ASSERT_EQ(S(Load(text)), "");
    EXPECT_EQ(Str("alice", "pc1", "docs", "/port"), std::to_string(n)) << order[n];
  }
  ZnSMBNFSConfig::CleanUp();
  // An existing key with no values stops the search; levels never mix; the
  // gateway profile beats the user profile, the command line beats both.
  ASSERT_EQ(S(Load("[" + base + "alice/*/*/attribttl={}]\n[" + base + "alice/logfile={(/g)}]\n[" + base +
                       "bob/logfile={(/gateway)}]\n",
                   "[" + base + "bob/logfile={(/user)}]\n[" + base + "carol/logfile={(/user)}]\n",
                   "[" + base + "dave/logfile={(/cmd)}]\n[" + base + "bob/machinenames={(x)}]\n")),
            "");
  EXPECT_EQ(Str("alice", "pc1", "docs", "/attribttl"), "<none>");
  // The logfile entry for alice sits at user level, so a lookup that names a machine does not see
  // it.
  EXPECT_EQ(Str("alice", "pc1", "", "/logfile"), "<none>");
  EXPECT_EQ(Str("bob", "", "", "/logfile"), "/gateway");
  EXPECT_EQ(Str("carol", "", "", "/logfile"), "/user");
  EXPECT_EQ(Str("dave", "", "", "/logfile"), "/cmd");
  // GetValue returns the stored text with its placeholder. LoadUserConfig is what expands it, as
  // the test with real accounts checks.
  EXPECT_EQ(Str("erin", "", "", "/logfile"), "~%%USERNAME%%/.qlnerrors");
  ZnDList<ZnUniString> listed(10);
  ZnSMBNFSConfig::ListUsers(listed);
  auto names = V(listed);
  // Sorting keeps the comparison independent of the order ListUsers returns. bob has entries in
  // all three sources and must appear once; erin was only looked up and must not appear.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "carol", "dave"}));
}

// Each text is valid profile syntax, so Load accepts it; the value is judged only when LoadServer
// reads it. Hence the assertion on Load and the expected reason on LoadServer.
TEST_F(GatewayConfig, ServerSettingsThatCannotWork) {
  struct Case {
    std::string text;
    std::string reason;
  } const cases[] = {
      {"[nfsserver/mount/port={(70000)}]", "The key nfsserver/mount/port must hold a port from 1 to 65535"},
      {"[nfsserver/mount/port={(x)}]", "The key nfsserver/mount/port must hold a port from 1 to 65535"},
      {"[nfsserver/server/cleanupdelay={(0)}]", "The key nfsserver/server/cleanupdelay must not be 0"},
      {"[nfsserver/network/addresses={}]",
       "No addresses to accept calls from were specified.\nAdd one or more addresses to the "
       "nfsserver/network/addresses key.\n"},
      {"[nfsserver/server/winsservers={(no.such.host.invalid)}]",
       "Failed to calculate IP address of WINS server: no.such.host.invalid"},
      {"[nfsserver/server/encoding/default={(NOPE)}]",
       "Invalid file name encoding \"NOPE\" in nfsserver/server/encoding/default"},
      {"[nfsserver/server/encoding/default={(UNICODE LSB)}]",
       "Invalid file name encoding \"UNICODE LSB\" in nfsserver/server/encoding/default"},
  };
  for (const Case& c : cases) {
    // Dropping the settings first keeps one case's bad value from being blamed on the next.
    ZnSMBNFSConfig::CleanUp();
    ASSERT_EQ(S(Load(c.text)), "");
    ZnSMBNFSServerConfig server;
    EXPECT_EQ(S(ZnSMBNFSConfig::LoadServer(server)), c.reason) << c.text;
  }
}

TEST_F(GatewayConfig, RefreshFollowsTheProfilesTime) {
  ASSERT_EQ(S(Load("[nfsserver/mount/port={(1000)}]\n")), "");
  // Starts as true so that the check below proves Refresh writes false, rather than leaving the
  // variable alone.
  bool changed = true;
  EXPECT_EQ(S(ZnSMBNFSConfig::Refresh(changed)), "");
  EXPECT_FALSE(changed);
  // Reads the port from the settings in memory, not from the file, and so shows which profile is
  // in force.
  auto port = [] {
    ZnSMBNFSServerConfig server;
    ZnSMBNFSConfig::LoadServer(server);
    return server.port;
  };
  // Sets the time by hand, since two writes within one second could look alike. The first time
  // used lies far before the file's real one, so the test also holds that a different time counts
  // as a change, not just a newer one.
  auto touch = [&](time_t when) {
    struct utimbuf t = {when, when};
    utime(profile.c_str(), &t);
  };
  Write(profile, "[nfsserver/mount/port={(2000)}]\n");
  touch(1000000000);
  EXPECT_EQ(S(ZnSMBNFSConfig::Refresh(changed)), "");
  EXPECT_TRUE(changed);
  EXPECT_EQ(port(), 2000u);
  // Unparsable: the old settings stay, and each later refresh tries again.
  Write(profile, "[nfsserver/mount/port={(3000)}\n");
  touch(1000000100);
  // The second pass repeats the refresh with the file untouched. It must fail again, which shows
  // that a failed parse does not mark the file's time as loaded.
  for (int i = 0; i < 2; ++i) {
    std::string reason = S(ZnSMBNFSConfig::Refresh(changed));
    // Finding the text at position 0 makes this a prefix test; whatever the parser adds after the
    // newline is left open.
    EXPECT_EQ(reason.rfind("Failed to parse contents of config file: " + profile + "\n", 0), 0u) << reason;
    EXPECT_FALSE(changed);
    EXPECT_EQ(port(), 2000u);
  }
  Write(profile, "[nfsserver/mount/port={(3000)}]\n");
  // The same time as the broken version had: the corrected file must still be loaded, because the
  // failed attempt was not remembered as done.
  touch(1000000100);
  EXPECT_EQ(S(ZnSMBNFSConfig::Refresh(changed)), "");
  EXPECT_EQ(port(), 3000u);

  // The client-name encoding as a reload finds it; an unknown one leaves
  // the one in force.
  uint32_t encoding = 30;
  Write(profile, "[nfsserver/server/encoding/default={(UTF-8)}]\n");
  touch(1000000200);
  EXPECT_EQ(S(ZnSMBNFSConfig::Refresh(changed)), "");
  EXPECT_EQ(S(ZnSMBNFSConfig::LoadNameEncoding(encoding)), "");
  EXPECT_EQ(encoding, 46u);
  Write(profile, "[nfsserver/server/encoding/default={(KLINGON)}]\n");
  touch(1000000300);
  EXPECT_EQ(S(ZnSMBNFSConfig::Refresh(changed)), "");
  // The variable still holds 46 from the UTF-8 step, and a refused name must leave it so.
  EXPECT_NE(S(ZnSMBNFSConfig::LoadNameEncoding(encoding)), "");
  EXPECT_EQ(encoding, 46u);
}

// Initialise is called directly in these steps because Load would write the gateway profile again
// with mode 0600 and hide the case under test.
TEST_F(GatewayConfig, ProfilesMustBeRootsAndPasswordsPrivate) {
  const std::string password = "[nfsserver/shares/smb/alice/pc1/password={(00)}]\n";
  Write(profile, password, 0644);
  std::string reason = S(ZnSMBNFSConfig::Initialise(U(profile), U(users), ZnUniString()));
  EXPECT_EQ(reason, "The profile " + profile + " holds a password and must be readable by root alone");
  ZnSMBNFSConfig::CleanUp();
  // Mode 0664 lets the group write, which is refused even for an empty profile; no password is
  // involved here.
  Write(profile, "", 0664);
  reason = S(ZnSMBNFSConfig::Initialise(U(profile), U(users), ZnUniString()));
  EXPECT_EQ(reason, "The profile " + profile + " must be owned by root and writable by root alone");
  ZnSMBNFSConfig::CleanUp();
  // The gateway profile is now acceptable, so the failure must come from the user profile, whose
  // password the group could read.
  Write(profile, "", 0644);
  Write(users, password, 0640);
  EXPECT_NE(S(ZnSMBNFSConfig::Initialise(U(profile), U(users), ZnUniString())), "");
  ZnSMBNFSConfig::CleanUp();
  // An unreadable user profile fails the load; only a missing one is empty.
  ASSERT_EQ(unlink(users.c_str()), 0);
  // Root ignores permission bits, so a mode of 0 would not make the file unreadable. A directory
  // under that name exists but cannot be read as a file.
  ASSERT_EQ(mkdir(users.c_str(), 0700), 0);
  EXPECT_NE(S(ZnSMBNFSConfig::Initialise(U(profile), U(users), ZnUniString())), "");
}

TEST_F(GatewayConfig, StoredPasswordsFromTheAdministratorsScript) {
  ASSERT_EQ(S(Load("")), "");
  // Runs the script and returns its first output line without the newline, or an empty string on
  // failure. The path is relative, so the test depends on its working directory, and the single
  // quotes mean that neither argument may contain one.
  auto enciphered = [](const std::string& user, const std::string& password) {
    std::string cmd = "/usr/bin/python3 ../scripts/nfsgw-password.py '" + user + "' '" + password + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[512] = {};
    if (p == nullptr || fgets(line, sizeof line, p) == nullptr) line[0] = 0;
    if (p != nullptr) pclose(p);
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  for (const std::string password : {"secret", "", "a", "exactly7", "a much longer password with spaces"}) {
    ZnUniString text = U(enciphered("alice", password));
    // An empty text deciphers to an empty password without error, so a script that failed to run
    // would otherwise pass the "" case.
    ASSERT_FALSE(S(text).empty());
    // DecryptString replaces the text in place and returns a reason, empty on success. The user
    // name takes part in the key, so it must match the one given to the script.
    EXPECT_EQ(S(ZnSMBNFSConfig::DecryptString(text, U("alice"))), "");
    EXPECT_EQ(S(text), password);
  }
  // Another user's key reads something else; lengths that cannot be blocks fail.
  ZnUniString other = U(enciphered("alice", "secret"));
  // The result is ignored on purpose: a wrong key may or may not be noticed, and the test only
  // requires that the password does not come out.
  ZnSMBNFSConfig::DecryptString(other, U("bob"));
  EXPECT_NE(S(other), "secret");
  // One extra digit at the end cannot form a byte, and the expected result shows it being ignored.
  ZnUniString odd = U(enciphered("alice", "secret") + "F");
  EXPECT_EQ(S(ZnSMBNFSConfig::DecryptString(odd, U("alice"))), "");
  EXPECT_EQ(S(odd), "secret");
  ZnUniString short_text = U("0011223344");
  EXPECT_EQ(S(ZnSMBNFSConfig::DecryptString(short_text, U("alice"))),
            "The password was not a correctly encoded string");
  ZnUniString empty;
  EXPECT_EQ(S(ZnSMBNFSConfig::DecryptString(empty, U("alice"))), "");
}

TEST_F(GatewayConfig, RecordsOfRealAccounts) {
  // Three consecutive ids: the group, then qlnalice, then qlnbob. As the uid and gid differ,
  // mixing them up would fail the checks below.
  const long group = qlntest::FreeIdBlock(47810, 3);
  const long uid = group + 1;
  ASSERT_TRUE(qlntest::InPrivateAccounts(
      "groupadd -g " + std::to_string(group) + " qlnnfs && useradd -M -N -u " + std::to_string(uid) +
          " -g qlnnfs -d /home/qlnalice qlnalice && useradd -M -N -u " + std::to_string(uid + 1) + " -g qlnnfs qlnbob",
      [&](const std::string&) {
        const std::string base = "nfsserver/shares/smb/";
        ASSERT_EQ(S(Load("[" + base + "qlnalice/uid={(-5)}]\n[" + base + "qlnbob/uid={(0)}]\n[" + base +
                         "qlnbob/*/unixname={(qlnalice)}]\n[" + base + "qlnghost/*/machinenames={(*)}]\n[" + base +
                         "qlnalice/pc1/docs/unixperms={(0)}]\n[" + base + "qlnalice/bad/encoding={(NOPE)}]\n[" + base +
                         "qlnbob/*/*/nbtname={(*)}]\n[" + base + "*/*/*/unixperms={(448)}]\n[" + base +
                         "qlnbob/*/maxopenfiles={}]\n")),
                  "");
        ZnSMBNFSUserConfig alice;
        ASSERT_EQ(S(ZnSMBNFSConfig::LoadUserConfig(U("qlnalice"), alice)), "");
        // The configured -5 is not used as a uid; a negative value gives way to the account's own.
        EXPECT_EQ(alice.uid, uid);
        EXPECT_EQ(alice.gid, group);
        // 320 is 0500 in octal.
        EXPECT_EQ(alice.unixperms, 320u);
        EXPECT_FALSE(alice.rootaccess);
        // The ~ placeholder becomes the home directory from the account record, which is why
        // useradd names one explicitly.
        EXPECT_EQ(S(alice.logfile), "/home/qlnalice/.qlnerrors");
        EXPECT_EQ(V(alice.notmachines), (std::vector<std::string>{"ls", "cd", "..+"}));
        ZnSMBNFSUserConfig bob;
        ASSERT_EQ(S(ZnSMBNFSConfig::LoadUserConfig(U("qlnbob"), bob)), "");
        // Zero is a real setting, unlike the negative value above, and must not be mistaken for
        // "not set".
        EXPECT_EQ(bob.uid, 0);
        ZnSMBNFSUserConfig ghost;
        // qlnghost has an entry in the profile but no account, so the load has to fail instead of
        // producing a record without an owner.
        EXPECT_EQ(S(ZnSMBNFSConfig::LoadUserConfig(U("qlnghost"), ghost)),
                  "Failed to find UNIX user \"qlnghost\" whilst loading config for qlnghost");

        ZnSMBNFSMachineConfig pc;
        ASSERT_EQ(S(ZnSMBNFSConfig::LoadMachineConfig(U("qlnbob"), U("pc1.example.org"), pc)), "");
        // The name is cut at the first dot: pc1.example.org gives pc1.
        EXPECT_EQ(S(pc.nbtname), "pc1");
        EXPECT_EQ(S(pc.winname), "qlnalice");
        // The unixname entry maps qlnbob to qlnalice on every machine, so the uid is that of
        // qlnalice, and winname follows it too.
        EXPECT_EQ(pc.uid, uid);
        EXPECT_EQ(pc.port, 139u);
        EXPECT_EQ(pc.maxopenfiles, 50u) << "a key with no value falls back to the built-in default";
        ZnSMBNFSMachineConfig plain;
        ASSERT_EQ(S(ZnSMBNFSConfig::LoadMachineConfig(U("qlnalice"), U("pc1"), plain)), "");
        EXPECT_EQ(plain.maxopenfiles, 50u);
        ZnSMBNFSMachineConfig dotted;
        ASSERT_EQ(S(ZnSMBNFSConfig::LoadMachineConfig(U("qlnbob"), U(".hidden"), dotted)), "");
        // Cutting at a leading dot would leave nothing, so the whole name is kept.
        EXPECT_EQ(S(dotted.nbtname), ".hidden");
        ZnSMBNFSMachineConfig bad;
        EXPECT_EQ(S(ZnSMBNFSConfig::LoadMachineConfig(U("qlnalice"), U("bad"), bad)),
                  "Invalid 8bit encoding \"NOPE\" for qlnalice on bad");

        ZnSMBNFSShareConfig docs;
        // Permissions of 0 on this exact share shut it off. The wildcard entry of 448, which is
        // 0700 in octal, is less specific and does not reopen it, but does apply to the share
        // "other" below.
        EXPECT_EQ(S(ZnSMBNFSConfig::LoadShareConfig(U("qlnalice"), U("pc1"), U("docs"), docs)),
                  "The share qlnalice/pc1/docs has been configured to be inaccessable");
        ZnSMBNFSShareConfig other;
        ASSERT_EQ(S(ZnSMBNFSConfig::LoadShareConfig(U("qlnalice"), U("pc1"), U("other"), other)), "");
        EXPECT_EQ(other.unixperms, 448u);
        EXPECT_EQ(S(other.linkstring), "-)");
        EXPECT_TRUE(other.matchlong && other.matchcase && other.syncwrites && other.nosetreadonly);
        // Loading the same share again must give the same name, so the first load may not alter
        // the settings the second one reads.
        ZnSMBNFSShareConfig again;
        ASSERT_EQ(S(ZnSMBNFSConfig::LoadShareConfig(U("qlnalice"), U("pc1"), U("other"), again)), "");
        EXPECT_EQ(S(again.winname), S(other.winname));
      }));
}

TEST_F(GatewayConfig, ClientProfilesReplaceOnlyTheirOwnEntries) {
  const std::string base = "nfsserver/shares/smb/";
  ASSERT_EQ(S(Load("", "[" + base + "bob/*/machinenames={(b)}]\n")), "");
  // Another user's change since the last load is kept.
  Write(users, ReadAll(users) + "[" + base + "carol/*/machinenames={(c)}]\n");
  // The update is merged with the users file as it is on disk now, not with the copy loaded
  // earlier; otherwise the entry for carol would be lost.
  const std::string reply =
      S(ZnSMBNFSConfig::SetClientConfig(U("alice"), U("[" + base + "alice/*/machinenames={(a)}]"), false));
  // Success is told from refusal by the "S:" at the start, as a refusal returns the bare reason.
  EXPECT_EQ(reply.rfind("S:alice:/alice/:", 0), 0u) << reply;
  struct stat st;
  ASSERT_EQ(stat(users.c_str(), &st), 0);
  // The rewritten file may hold passwords, so it must still be private to root.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string written = ReadAll(users);
  for (const char* who : {"alice", "bob", "carol"}) {
    EXPECT_NE(written.find(base + who + "/*/machinenames"), std::string::npos) << who << written;
  }
  // The name "root" alone gives no extra rights; only the last argument does. The names "*" and
  // "a/b" are refused because they would act as a wildcard or add a level to the key path.
  struct Refused {
    std::string user, text, reason;
  } const refused[] = {
      {"alice", "[" + base + "bob/*/machinenames={(x)}]",
       "Not allowed to set keys outside your share: " + base + "bob/*/machinenames"},
      {"alice", "[" + base + "alice/*/uid={(0)}]",
       "Not allowed to alter the ownership of files in your shares: " + base + "alice/*/uid"},
      {"root", "[" + base + "bob/*/machinenames={(x)}]",
       "Not allowed to set keys outside your share: " + base + "bob/*/machinenames"},
      {"*", "", "Not a user name the configuration can hold: *"},
      {"a/b", "", "Not a user name the configuration can hold: a/b"},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(S(ZnSMBNFSConfig::SetClientConfig(U(r.user), U(r.text), false)), r.reason) << r.user;
  }
  // No refused request may have touched the file, not even in part.
  EXPECT_EQ(ReadAll(users), written);
  // The verified superuser may set any key.
  EXPECT_EQ(S(ZnSMBNFSConfig::SetClientConfig(U("bob"), U("[" + base + "bob/*/uid={(0)}]\n[" + base + "zed/*/x={(1)}]"),
                                              true))
                .rfind("S:bob:", 0),
            0u);

  bool changed = false;
  // SetClientConfig changed the file but not the loaded settings, so a refresh has to report a
  // change before the new entries can be read.
  ASSERT_EQ(S(ZnSMBNFSConfig::Refresh(changed)), "");
  EXPECT_TRUE(changed);
  ZnUniString own;
  ZnSMBNFSConfig::GetClientConfig(U("alice"), own);
  EXPECT_NE(S(own).find(base + "alice/*/machinenames"), std::string::npos) << S(own);
  EXPECT_EQ(S(own).find("carol"), std::string::npos);
  // The variable still holds the text for alice, so this also checks that a user without entries
  // gets an emptied result.
  ZnSMBNFSConfig::GetClientConfig(U("nobody"), own);
  EXPECT_EQ(S(own), "");
}

}  // namespace
