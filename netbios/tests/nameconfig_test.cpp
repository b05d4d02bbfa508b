// The name server's settings from profiles: fallbacks for values out of
// range, host names that do not resolve, the names list and pattern matching.
// Host names come from a private /etc/hosts in a mount namespace of the
// test's own.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/ZnLog.h"
#include "config/ZnSMBConfig.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/tests/nameserver_fixture.h"
#include "system/ZnSysInfo.h"

namespace nameconfig_test {
namespace {

// Turns a ZnUniString into a std::string for comparisons and messages. An empty encoding returns
// early, so Data() isn't used when there are no bytes.
std::string S(const ZnUniString& u) {
  ZnByteBuffer b = u.AsEncoding(46, 0);
  return b.Length() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

// Joins the elements with single spaces, so one string comparison checks content, order and length
// of a list at once. The iterator starts before the first element, which is why it++ comes before
// Current(). An empty list gives "".
std::string Join(ZnDList<ZnUniString>& list) {
  std::string out;
  ZnDListIterator<ZnUniString> it(list);
  while (it++) out += (out.empty() ? "" : " ") + S(*it.Current());
  return out;
}

std::string Join(ZnDList<ZnInetAddr>& list) {
  std::string out;
  ZnDListIterator<ZnInetAddr> it(list);
  while (it++) out += (out.empty() ? "" : " ") + S(it.Current()->AsString(false));
  return out;
}

// Replaces the whole file. The tests also use it with an empty text to clear the error log between
// two configurations.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Counts occurrences by searching again one character after each hit, so overlapping matches count
// too: "aa" occurs twice in "aaa". The match is case-sensitive.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Load puts this prefix before each key, and the checks on the log expect the full key, prefix
// included.
const std::string kKey = "smbserver/netbios/ip/naming/";

// The suite shares one mount namespace with its own resolver files, while each test gets a fresh
// scratch directory and error log. A failed step in the suite setup leaves ready_ false, and SetUp
// then skips the tests instead of running them against the machine's real host names.
class NameConfig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    char dir[] = "/tmp/qlnnameconfXXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    // Stored before the steps that may fail, so that TearDownTestSuite removes the directory
    // whichever of them returns early.
    etc_ = dir;
    if (unshare(CLONE_NEWNS) != 0) return;
    // A new mount namespace can inherit shared propagation from its parent. Making the whole tree
    // private keeps the bind mounts below from spreading to the rest of the system.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    // "multi" has two addresses, and "multi on" asks the resolver for both. With "hosts: files"
    // lookups stay within the hosts file, so unknown names fail without a query to a real DNS
    // server.
    const std::pair<const char*, const char*> files[] = {
        {"hosts", "127.0.0.1 localhost\n10.0.0.1 wins1\n10.0.0.2 multi\n10.0.0.3 multi\n"},
        {"nsswitch.conf", "hosts: files\n"},
        {"host.conf", "multi on\n"},
        {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"}};
    for (const auto& [name, text] : files) {
      const std::string source = etc_ + "/" + name;
      const std::string target = std::string("/etc/") + name;
      // A bind mount needs an existing target, so a machine that lacks one of these files under
      // /etc ends here with ready_ still false.
      if (!WriteFile(source, text) || mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    }
    // Set last, after all four files are in place.
    ready_ = true;
  }
  static void TearDownTestSuite() {
    // The mounts aren't undone: they belong to the private namespace, which goes away with the
    // process. Removing the source files doesn't touch the system's own files under /etc.
    if (!etc_.empty()) std::system(("rm -rf " + etc_).c_str());
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs root for a private mount namespace";
    // A fatal failure inside the helper returns from the helper alone; this wrapper makes it end
    // SetUp as well.
    ASSERT_NO_FATAL_FAILURE(nameserver_fixture::MakeScratchErrorLog("qlnnameprof", dir_, logger_));
  }
  void TearDown() override {
    ZnSMBConfig::Uninitialise();
    // TearDown also runs after a skipped SetUp. dir_ is still empty then, and the check keeps rm
    // from being run without a path.
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  // Loads the profile entries (key below the naming prefix, values).
  void Load(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Each entry becomes one bracketed line: "namereg/refreshinterval" with "{(7)}" gives
    // [smbserver/netbios/ip/naming/namereg/refreshinterval={(7)}]. No entries give an empty
    // profile. The tests call Uninitialise before they load a second one.
    std::string text;
    for (const auto& [key, values] : entries) text += "[" + kKey + key + "=" + values + "]\n";
    const std::string profile = dir_ + "/current.prf";
    ASSERT_TRUE(WriteFile(profile, text));
    ASSERT_EQ(ZnSMBConfig::Initialise(ZnUniString(profile.c_str()), ZnUniString("")), 1) << S(ZnSMBConfig::lasterror);
  }

  std::string Errors() {
    // Flushing first brings messages the logger still holds into the file. The result covers what
    // was logged since the file was last cleared.
    logger_->Flush();
    return ReadFile(dir_ + "/error.log");
  }

  static std::string etc_;
  static bool ready_;
  std::string dir_;
  ZnLog* logger_ = nullptr;
};

std::string NameConfig::etc_;
bool NameConfig::ready_ = false;

TEST_F(NameConfig, TheDefaultProfile) {
  // With an empty profile each setting takes the value for an absent key, and the last check
  // expects nothing to be logged for that.
  Load({});
  ZnNameConfig c;
  EXPECT_EQ(Join(c.interfaces), "*");
  EXPECT_FALSE(c.wins_client_run);
  EXPECT_FALSE(c.wins_server_run);
  EXPECT_FALSE(c.behaviour_bind);
  EXPECT_TRUE(c.behaviour_namereg_respond);
  // For an absent key this is 60 and the query timeout 1000. A key that is present but unusable
  // gives 20 and 400 instead, as the next test shows, so the two sets of values mustn't be merged.
  EXPECT_EQ(c.wins_server_syncperiod, 60u);
  EXPECT_EQ(c.wins_server_querytimeout, 1000u);
  EXPECT_EQ(c.namereg_refreshinterval, 5000u);
  EXPECT_EQ(c.merge_syncmaxtime, 10u);
  EXPECT_EQ(Join(c.election_os), "*:*:0:18 *:*:1:18");
  EXPECT_EQ(Join(c.servers_filter), "*:*:1");
  EXPECT_EQ(Errors(), "");
}

TEST_F(NameConfig, ValuesOutOfRangeKeepTheirFallbacks) {
  struct Case {
    std::string key, values;
    // A pointer to member lets one loop check a different setting in each case.
    uint32_t ZnNameConfig::*member;
    uint32_t expected;
  };
  const Case cases[] = {
      {"namereg/refreshinterval", "{(0)}", &ZnNameConfig::namereg_refreshinterval, 5000},
      {"namereg/refreshinterval", "{(100000)}", &ZnNameConfig::namereg_refreshinterval, 5000},
      {"namereg/refreshinterval", "{(7)}", &ZnNameConfig::namereg_refreshinterval, 7},
      {"wins/server/syncperiod", "{(0)}", &ZnNameConfig::wins_server_syncperiod, 20},
      {"wins/server/syncperiod", "{(100000)}", &ZnNameConfig::wins_server_syncperiod, 20},
      {"wins/server/querytimeout", "{}", &ZnNameConfig::wins_server_querytimeout, 400},
      {"servers/entriesperpacket", "{(100)}", &ZnNameConfig::servers_entriesperpacket, 8},
      {"namereg/nodetype", "{(5)}", &ZnNameConfig::namereg_nodetype, 0},
      {"behaviour/joingroup/respond", "{(6)}", &ZnNameConfig::behaviour_joingroup_respond, 1},
  };
  for (const Case& c : cases) {
    Load({{c.key, c.values}});
    // The settings are read and their errors logged while this object is constructed, so Load has
    // to come first and Errors() after it.
    ZnNameConfig config;
    EXPECT_EQ(config.*c.member, c.expected) << c.key << c.values;
    const std::string errors = Errors();
    // The expected value 7 marks the one valid case, which must log nothing; each other case must
    // log exactly one error. A new case with a valid value other than 7 would need this condition
    // changed.
    EXPECT_EQ(Count(errors, "Error reading nameserver configuration:"), c.expected == 7 ? 0u : 1u) << c.key;
    if (c.expected != 7) {
      EXPECT_NE(errors.find(kKey + c.key), std::string::npos) << errors;
    }
    // TearDown runs once per test, not once per case, so the loop itself drops the configuration
    // and empties the log. Otherwise errors of one case would be counted in the next.
    ZnSMBConfig::Uninitialise();
    ASSERT_TRUE(WriteFile(dir_ + "/error.log", ""));
  }
}

TEST_F(NameConfig, FlagsAndInterfaces) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    bool bind, namereg, server;
    std::string interfaces;
    size_t errors;
  };
  // A bind value of 2 or an empty list counts as false without an error. A 3 for the respond or
  // run flag is logged and leaves the default, true for the first and false for the second, hence
  // two errors in that case. An empty interface list falls back to "*".
  const Case cases[] = {
      {{{"behaviour/bind", "{(1)}"}}, true, true, false, "*", 0},
      {{{"behaviour/bind", "{(2)}"}}, false, true, false, "*", 0},
      {{{"behaviour/bind", "{}"}}, false, true, false, "*", 0},
      {{{"behaviour/namereg/respond", "{(0)}"}, {"wins/server/run", "{(1)}"}}, false, false, true, "*", 0},
      {{{"behaviour/namereg/respond", "{(3)}"}, {"wins/server/run", "{(3)}"}}, false, true, false, "*", 2},
      {{{"interfaces", "{}"}}, false, true, false, "*", 0},
      {{{"interfaces", "{(eth*)(v0)}"}}, false, true, false, "eth* v0", 0},
  };
  for (const Case& c : cases) {
    Load(c.entries);
    ZnNameConfig config;
    EXPECT_EQ(config.behaviour_bind, c.bind) << c.entries[0].first;
    EXPECT_EQ(config.behaviour_namereg_respond, c.namereg) << c.entries[0].first;
    EXPECT_EQ(config.wins_server_run, c.server) << c.entries[0].first;
    EXPECT_EQ(Join(config.interfaces), c.interfaces);
    EXPECT_EQ(Count(Errors(), "Error reading nameserver configuration:"), c.errors) << c.entries[0].first;
    ZnSMBConfig::Uninitialise();
    ASSERT_TRUE(WriteFile(dir_ + "/error.log", ""));
  }
}

TEST_F(NameConfig, HostNamesThatDoNotResolve) {
  // The run flag is set, yet the client must stay off because neither server resolves. The log
  // gets one entry for each name.
  Load({{"wins/client/run", "{(1)}"}, {"wins/client/servers", "{(nowhere1)(nowhere2)}"}});
  ZnNameConfig off;
  EXPECT_FALSE(off.wins_client_run);
  EXPECT_EQ(Join(off.wins_client_servers), "");
  std::string errors = Errors();
  EXPECT_EQ(Count(errors, "Error in nameserver configuration key: " + kKey + "wins/client/servers\n"), 2u) << errors;
  EXPECT_NE(errors.find("nowhere1 could not be resolved"), std::string::npos) << errors;
  EXPECT_NE(errors.find("nowhere2 could not be resolved"), std::string::npos) << errors;
  ZnSMBConfig::Uninitialise();
  ASSERT_TRUE(WriteFile(dir_ + "/error.log", ""));

  Load({{"wins/client/run", "{(1)}"},
        {"wins/client/servers", "{(nowhere)(wins1)(multi)(10.0.0.9)}"},
        {"wins/server/sync", "{(multi)(gone)}"},
        {"internet/workgroups/import", "{(multi)(10.0.0.8)(bad)}"}});
  ZnNameConfig on;
  EXPECT_TRUE(on.wins_client_run);
  EXPECT_EQ(Join(on.wins_client_servers), "10.0.0.1 10.0.0.2 10.0.0.9");
  EXPECT_EQ(Join(on.wins_server_sync), "10.0.0.2");
  EXPECT_EQ(Join(on.internet_workgroups_import), "10.0.0.2 10.0.0.3 10.0.0.8");
  errors = Errors();
  // The two are "nowhere" and "gone". The import list reports "bad" with another wording, "could
  // not be parsed", which is checked separately.
  EXPECT_EQ(Count(errors, "could not be resolved"), 2u) << errors;
  // The message for this list spells Nameserver with a capital N, unlike the one for the server
  // list above, and Count distinguishes case.
  EXPECT_EQ(Count(errors, "Error in Nameserver configuration key: " + kKey + "internet/workgroups/import\n"), 1u)
      << errors;
  EXPECT_NE(errors.find("bad could not be parsed"), std::string::npos) << errors;

  // Without a server that resolves, run is not even read.
  ZnSMBConfig::Uninitialise();
  ASSERT_TRUE(WriteFile(dir_ + "/error.log", ""));
  Load({{"wins/client/run", "{(7)}"}, {"wins/client/servers", "{}"}});
  ZnNameConfig quiet;
  EXPECT_FALSE(quiet.wins_client_run);
  EXPECT_EQ(Errors(), "");
}

TEST_F(NameConfig, NameInfo) {
  // A value holds name, workgroup, three more fields and a comment. The comment takes the rest of
  // the value, colons included, so the second one yields "a:b". A "*" as name stands for this
  // host, not for any machine, which is why NOBODY finds nothing.
  Load({{"names", "{(a:b:c:d:e)(fred:*:x:y:z:a:b)(*:WG:1:2:3:this host)}"}});
  struct Case {
    std::string machine;
    int found;
    std::string name, workgroup, comment;
  };
  // Taken from the system, so the case for "*" works whatever the machine is called.
  const std::string host = S(ZnSysInfoHostName());
  const Case cases[] = {
      {"FRED", 1, "fred", "*", "a:b"},
      {"Fred", 1, "fred", "*", "a:b"},
      {"A", 0, "n", "w", "c"},  // the five-field value is ignored
      {host, 1, host, "WG", "this host"},
      {"NOBODY", 0, "n", "w", "c"},
  };
  for (const Case& c : cases) {
    // Recognisable start values: where nothing is found, the cases expect "n", "w" and "c" back,
    // which shows that the arguments were left alone. On a match the name comes back as the
    // profile spells it, "fred" for FRED.
    ZnUniString name("n");
    ZnUniString workgroup("w");
    ZnUniString comment("c");
    const ZnMachine machine(ZnUniString(c.machine.c_str()), ZnMachine::kServer);
    EXPECT_EQ(ZnNameConfig::NameInfo(machine, name, workgroup, comment), c.found) << c.machine;
    EXPECT_EQ(S(name), c.name) << c.machine;
    EXPECT_EQ(S(workgroup), c.workgroup) << c.machine;
    EXPECT_EQ(S(comment), c.comment) << c.machine;
  }
}

TEST(NameConfigMatch, IgnoresCase) {
  ZnDList<ZnUniString> values(4);
  values.Insert(ZnUniString("other:*:1"));
  // The first fields are patterns for the subjects, in order: "fred" matches FRED and "w?" matches
  // WG. The fields left over, 7 and x, are the result. The value before it fails on its first
  // field.
  values.Insert(ZnUniString("fred:w?:7:x"));
  ZnDList<ZnUniString> subjects(4);
  subjects.Insert(ZnUniString("FRED"));
  subjects.Insert(ZnUniString("WG"));
  ZnDList<ZnUniString> texts(4);
  ASSERT_EQ(ZnNameConfig::Match(values, subjects, texts, ':'), 1);
  EXPECT_EQ(Join(texts), "7 x");
  ZnDList<int> numbers(4);
  ASSERT_EQ(ZnNameConfig::Match(values, subjects, numbers, ':'), 1);
  // The field "x" still takes a place in the integer list, so positions stay the same as in the
  // text form. Its value isn't checked.
  ASSERT_EQ(numbers.Length(), 2u);
  EXPECT_EQ(*Member(0, numbers), 7);
  subjects.Flush();
  subjects.Insert(ZnUniString("BOB"));
  subjects.Insert(ZnUniString("WG"));
  // Neither value starts with a pattern for BOB. The result is 0 and the texts from the earlier
  // match must remain.
  EXPECT_EQ(ZnNameConfig::Match(values, subjects, texts, ':'), 0);
  EXPECT_EQ(Join(texts), "7 x");
}

}  // namespace
}  // namespace nameconfig_test
