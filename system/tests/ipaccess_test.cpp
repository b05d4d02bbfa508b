/*
 * Checks how a list of local:remote:action entries decides about a pair of addresses. Decide puts
 * each case through both ZnIPAccessAction and ZnIsIPAccessAllowed and requires them to agree.
 * Address patterns need no setup; name patterns run against private resolver files in separate
 * namespaces, so the machine's own names cannot affect them. The last test swaps in its own DNS
 * cache to count which lookups take place.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "system/ZnDNSCache.h"
#include "system/ZnIPAccess.h"
#include "system/tests/test_util.h"

namespace ipaccess_test {

using qlntest::Text;

ZnInetAddr Address(const std::string& text) {
  ZnInetAddr a;
  // The result is not checked: a refused text leaves the unset address, so case texts must be
  // valid dotted addresses.
  a.FromString(text.c_str(), false);
  return a;
}

struct Outcome {
  bool found;
  std::string action;
};

Outcome Decide(const std::vector<std::string>& entries, const std::string& local, const std::string& remote) {
  ZnDList<ZnUniString> list(5);
  for (const std::string& e : entries) list.Insert(e.c_str());
  // The marker text shows whether the action was written; without a match it must come back
  // unchanged.
  ZnUniString action("untouched");
  bool found = ZnIPAccessAction(Address(local), Address(remote), list, action);
  // Allowed means a match whose action is exactly "1". The entry "*:*:1 " therefore matches, yet
  // does not allow, because its action keeps the blank.
  EXPECT_EQ(ZnIsIPAccessAllowed(Address(local), Address(remote), list), found && Text(action) == "1");
  return {found, Text(action)};
}

TEST(IPAccess, AddressPatterns) {
  // Entries are tried in order, and those without exactly three fields are passed over: of "*:*",
  // "*:*:*:1" and "*:*:0" only the last counts, giving "0".
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    std::string local, remote;
    bool found;
    std::string action;
  } cases[] = {
      {"the default allows all", {"*:*:1"}, "10.1.1.1", "192.168.9.9", true, "1"},
      {"a local subnet", {"192.168.1.*:*:1", "*:*:0"}, "192.168.1.5", "10.0.0.1", true, "1"},
      {"another local subnet", {"192.168.1.*:*:1", "*:*:0"}, "192.168.10.5", "10.0.0.1", true, "0"},
      {"? is one character", {"*:10.0.0.?:0"}, "10.1.1.1", "10.0.0.7", true, "0"},
      {"? is not two", {"*:10.0.0.?:0"}, "10.1.1.1", "10.0.0.10", false, "untouched"},
      {"? at the start of a range", {"*:10.0.0.?:0"}, "10.1.1.1", "10.0.0.0", true, "0"},
      {"two and four fields are skipped", {"*:*", "*:*:*:1", "*:*:0"}, "10.1.1.1", "10.0.0.1", true, "0"},
      {"an empty pattern matches no address", {"*::1"}, "10.1.1.1", "10.0.0.1", false, "untouched"},
      {"the first match decides", {"*:*:0", "*:*:1"}, "10.1.1.1", "10.0.0.1", true, "0"},
      {"local first, remote second", {"10.0.0.1:10.1.1.1:1"}, "10.1.1.1", "10.0.0.1", false, "untouched"},
      {"both patterns", {"10.1.1.1:10.0.0.1:1"}, "10.1.1.1", "10.0.0.1", true, "1"},
      {"an empty action", {"*:*:"}, "10.1.1.1", "10.0.0.1", true, ""},
      {"1 and a blank", {"*:*:1 "}, "10.1.1.1", "10.0.0.1", true, "1 "},
      {"other actions", {"*:*:yes"}, "10.1.1.1", "10.0.0.1", true, "yes"},
      {"empty list", {}, "10.1.1.1", "10.0.0.1", false, "untouched"},
      {"empty items", {"", ":"}, "10.1.1.1", "10.0.0.1", false, "untouched"},
  };
  for (const Case& c : cases) {
    Outcome o = Decide(c.entries, c.local, c.remote);
    EXPECT_EQ(o.found, c.found) << c.what;
    EXPECT_EQ(o.action, c.action) << c.what;
  }
}

// Host names come from private /etc/hosts and /etc/nsswitch.conf in mount and
// network namespaces of this test program.
class IPAccessNames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    char dir[] = "/tmp/qln-ipaccess-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    // Stored before the steps that can fail, so that TearDownTestSuite removes the directory even
    // after an early return.
    directory_ = dir;
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return;
    // Stops mounts made here from propagating back to the parent namespace, where they would cover
    // the machine's real /etc files.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    // Two addresses share the name liar, and "multi off" keeps the forward lookup to the first,
    // 10.0.0.3. "hosts: files" keeps DNS out of the answers.
    const char* files[][2] = {
        {"hosts",
         "127.0.0.1 localhost\n"
         "10.0.0.1 ws1.example.com ws1\n"
         "10.0.0.2 WS2.Example.Com\n"
         "10.0.0.3 liar\n"
         "10.0.0.4 liar\n"
         "10.1.1.1 server.example.com\n"},
        {"nsswitch.conf", "hosts: files\n"},
        {"host.conf", "multi off\n"},
    };
    for (const auto& file : files) {
      if (!qlntest::BindPrivateEtcFile(directory_, file[0], file[1])) return;
    }
    ready_ = true;
  }

  static void TearDownTestSuite() {
    if (!directory_.empty()) std::system(("rm -rf " + directory_).c_str());
  }

  void SetUp() override {
    // Any setup failure leads to a skip here, not only missing root.
    if (!ready_) GTEST_SKIP() << "needs root for private namespaces";
  }

  static std::string directory_;
  static bool ready_;
};

std::string IPAccessNames::directory_;
bool IPAccessNames::ready_ = false;

TEST_F(IPAccessNames, NamePatternsMatchTheConfirmedName) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    std::string remote;
    bool allowed;
  } cases[] = {
      {"a named client", {"*:ws*:1"}, "10.0.0.1", true},
      {"letter case is ignored", {"*:ws*.example.com:1"}, "10.0.0.2", true},
      {"no reverse entry: the dotted text", {"*:ws*:1"}, "10.0.0.99", false},
      {"a confirmed name", {"*:LIAR:1"}, "10.0.0.3", true},
      // The reverse answer for 10.0.0.4 is liar, which is 10.0.0.3 forward.
      {"an unconfirmed name", {"*:liar:1"}, "10.0.0.4", false},
      {"the local side by name", {"server.*:*:1"}, "10.0.0.99", true},
      {"a name pattern with ? ", {"*:ws?.example.com:1", "*:*:0"}, "10.0.0.1", true},
  };
  // Only the action is compared, so a "0" entry and no match at all both count as not allowed.
  for (const Case& c : cases) EXPECT_EQ(Decide(c.entries, "10.1.1.1", c.remote).action == "1", c.allowed) << c.what;
}

TEST_F(IPAccessNames, OnlyNamePatternsLookUpNames) {
  ZnDNSCache cache(10);
  // The previous cache is kept so it can be put back before the local one goes out of scope;
  // otherwise the global setting would point at a dead object.
  ZnDNSCache* previous = ZnDNS::SetCache(&cache);
  Decide({"10.1.1.*:10.0.0.*:1", "*:*:0"}, "10.1.1.1", "10.0.0.1");
  EXPECT_EQ(cache.AddressCount(), 0u);
  // The remote name is looked up; the local address is never named.
  Decide({"*:nomatch:1", "*:ws*:0", "*:*:1"}, "10.1.1.1", "10.0.0.1");
  EXPECT_EQ(cache.AddressCount(), 1u);
  ZnDNS::SetCache(previous);
}

}  // namespace ipaccess_test
