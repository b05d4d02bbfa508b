/*
 * Tests host name and address lookups, their cache and the computation of the host's own name
 * against a resolver whose configuration the test controls. The fixture moves the process into
 * private namespaces once, and SetUp rewrites the configuration before each of its tests. Most
 * cache tests change the hosts file between two lookups: an old answer then proves that the cache
 * was used, a new one that the resolver was asked. Ageing is driven by a fake clock, and host name
 * cases run in forked children.
 */
#include <gtest/gtest.h>

#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "system/ZnDNSCache.h"
#include "system/tests/test_util.h"

namespace dnscache_test {

using qlntest::Text;
using qlntest::WriteFile;

// Joins the addresses with single spaces in list order, so that one comparison covers content,
// order and count.
std::string Addresses(ZnDList<ZnInetAddr>& list) {
  std::string out;
  ZnDListIterator<ZnInetAddr> it(list);
  while (it++) out += (out.empty() ? "" : " ") + Text(it.Current()->AsString(false));
  return out;
}

std::string Names(ZnDList<ZnUniString>& list) {
  std::string out;
  ZnDListIterator<ZnUniString> it(list);
  while (it++) out += (out.empty() ? "" : " ") + Text(*it.Current());
  return out;
}

// Stands still unless a test moves it, so cached answers age only on request; SetUp sets it back
// to 1000.
uint64_t fakeNow = 1000;
uint64_t FakeClock() { return fakeNow; }

// The test program runs in its own mount, network and host-name namespaces,
// with private /etc/hosts, /etc/nsswitch.conf and /etc/resolv.conf; the
// name server it names does not exist, so the resolver answers only from the
// hosts file (or "try again" when nsswitch.conf asks for DNS).
class Resolver : public ::testing::Test {
 protected:
  // Each early return leaves ready_ false, and SetUp then skips the tests. The namespaces belong
  // to the process and are not left again, so tests that run later see them too.
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    char dir[] = "/tmp/qln-dns-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    directory_ = dir;
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0) return;
    // Without this the bind mounts made below could propagate to the host's own mount namespace
    // and cover its files in /etc.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    if (sethostname("qlnhost", 7) != 0) return;
    // A new network namespace starts with its loopback interface down.
    if (std::system("ip link set lo up") != 0) return;
    for (const char* file : {"hosts", "nsswitch.conf", "resolv.conf", "host.conf"}) {
      if (!qlntest::BindPrivateEtcFile(directory_, file, "")) return;
    }
    ready_ = true;
  }

  static void TearDownTestSuite() {
    // directory_ is set only after mkdtemp succeeded, so the command is not run without a path.
    if (!directory_.empty()) std::system(("rm -rf " + directory_).c_str());
  }

  // Writing the files anew keeps the changes of one test from reaching the next.
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs root for private namespaces";
    ASSERT_TRUE(WriteFile("/etc/nsswitch.conf", "hosts: files\n"));
    // A forward lookup gives the first line only.
    ASSERT_TRUE(WriteFile("/etc/host.conf", "multi off\n"));
    // One attempt of one second keeps the lookups that do ask for DNS short.
    ASSERT_TRUE(WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
    Hosts(
        "10.0.0.1 ws1.example.com ws1 alias1\n"
        "10.0.0.2 Srv.Example.Com srv\n"
        "10.0.0.3 liar\n"
        "10.0.0.4 liar\n"
        "10.0.0.5 10.0.0.3\n");
    fakeNow = 1000;
  }

  static void Hosts(const std::string& lines) { ASSERT_TRUE(WriteFile("/etc/hosts", "127.0.0.1 localhost\n" + lines)); }

  static std::string directory_;
  static bool ready_;
};

std::string Resolver::directory_;
bool Resolver::ready_ = false;

TEST_F(Resolver, ForwardAndReverseThroughTheHostsFile) {
  ZnDNSCache::HostEntry e;
  ASSERT_EQ(ZnDNSCache::GetHostByName("ws1", e, nullptr, false), 0);
  EXPECT_EQ(Text(e.name), "ws1.example.com");
  EXPECT_EQ(Names(e.aliases), "ws1 alias1");
  EXPECT_EQ(Addresses(e.addresses), "10.0.0.1");
  EXPECT_EQ(e.addresses.Length(), 1u);
  EXPECT_EQ(Member(0, e.addresses)->GetPort(), 0u);

  ZnDNSCache::HostEntry r;
  ASSERT_EQ(ZnDNSCache::GetHostByAddr(ZnInetAddr(10, 0, 0, 2), r, nullptr), 0);
  EXPECT_EQ(Text(r.name), "Srv.Example.Com");
  EXPECT_EQ(Names(r.aliases), "srv");

  ZnDNSCache::HostEntry none;
  EXPECT_EQ(ZnDNSCache::GetHostByName("nowhere", none, nullptr, false), ZnDNSCache::kHostNotFound);
  EXPECT_EQ(ZnDNSCache::GetHostByAddr(ZnInetAddr(10, 9, 9, 9), none, nullptr), ZnDNSCache::kHostNotFound);
}

TEST_F(Resolver, DottedAddressesAnswerThemselves) {
  ZnDNSCache cache(10);
  ZnDNSCache::HostEntry e;
  // An entry may be used again, so a leftover alias must be gone after a successful lookup.
  e.aliases.Insert("stale");
  ASSERT_EQ(ZnDNSCache::GetHostByName("10.0.0.5", e, &cache, true), 0);
  EXPECT_EQ(Text(e.name), "10.0.0.5");
  EXPECT_EQ(Addresses(e.addresses), "10.0.0.5");
  EXPECT_EQ(e.aliases.Length(), 0u);
  // Nothing is stored for a dotted address, and its text gets no final dot although the last
  // argument is true.
  EXPECT_EQ(cache.NameCount(), 0u);
}

TEST_F(Resolver, CachedAnswersAreServedUntilTheyAge) {
  ZnDNSCache cache(10);
  cache.SetClock(FakeClock);
  ZnDNSCache::HostEntry e;
  ASSERT_EQ(ZnDNSCache::GetHostByName("ws1", e, &cache, false), 0);
  EXPECT_EQ(e.status, 0);
  ASSERT_EQ(ZnDNSCache::GetHostByName("missing", e, &cache, false), ZnDNSCache::kHostNotFound);
  EXPECT_EQ(e.status, ZnDNSCache::kHostNotFound);
  EXPECT_EQ(cache.NameCount(), 2u);

  // From here on the hosts file disagrees with the cache. Both cached results, the failure
  // included, must still be served, while the lookup without a cache sees the new address.
  Hosts("10.0.0.7 ws1\n10.0.0.8 missing\n");
  ASSERT_EQ(ZnDNSCache::GetHostByName("ws1", e, &cache, false), 0);
  EXPECT_EQ(Addresses(e.addresses), "10.0.0.1");
  EXPECT_EQ(Text(e.name), "ws1.example.com");
  EXPECT_EQ(ZnDNSCache::GetHostByName("missing", e, &cache, false), ZnDNSCache::kHostNotFound);
  ASSERT_EQ(ZnDNSCache::GetHostByName("ws1", e, nullptr, false), 0);
  EXPECT_EQ(Addresses(e.addresses), "10.0.0.7");

  // Enough for the failure to expire but not for the answer: missing is looked up again and found,
  // ws1 still has its old address.
  fakeNow += ZnDNSCache::kFailureSeconds;
  ASSERT_EQ(ZnDNSCache::GetHostByName("missing", e, &cache, false), 0);
  EXPECT_EQ(Addresses(e.addresses), "10.0.0.8");
  ASSERT_EQ(ZnDNSCache::GetHostByName("ws1", e, &cache, false), 0);
  EXPECT_EQ(Addresses(e.addresses), "10.0.0.1");

  // Now ws1 has expired as well. The fresh answer replaces the old entry, so the count stays at
  // two.
  fakeNow += ZnDNSCache::kAnswerSeconds;
  ASSERT_EQ(ZnDNSCache::GetHostByName("ws1", e, &cache, false), 0);
  EXPECT_EQ(Addresses(e.addresses), "10.0.0.7");
  EXPECT_EQ(cache.NameCount(), 2u);

  // Reverse answers age the same way.
  ZnDNSCache::HostEntry r;
  ASSERT_EQ(ZnDNSCache::GetHostByAddr(ZnInetAddr(10, 0, 0, 7), r, &cache), 0);
  Hosts("10.0.0.7 renamed\n");
  ASSERT_EQ(ZnDNSCache::GetHostByAddr(ZnInetAddr(10, 0, 0, 7), r, &cache), 0);
  EXPECT_EQ(Text(r.name), "ws1");
  fakeNow += ZnDNSCache::kAnswerSeconds;
  ASSERT_EQ(ZnDNSCache::GetHostByAddr(ZnInetAddr(10, 0, 0, 7), r, &cache), 0);
  EXPECT_EQ(Text(r.name), "renamed");
}

TEST_F(Resolver, TryAgainIsNeverCached) {
  // With dns added, a name absent from the hosts file goes to the unreachable name server, which
  // gives a temporary failure instead of "not found".
  ASSERT_TRUE(WriteFile("/etc/nsswitch.conf", "hosts: files dns\n"));
  ZnDNSCache cache(10);
  ZnDNSCache::HostEntry e;
  ASSERT_EQ(ZnDNSCache::GetHostByName("nowhere.test", e, &cache, false), ZnDNSCache::kTryAgain);
  EXPECT_EQ(e.status, ZnDNSCache::kTryAgain);
  EXPECT_EQ(ZnDNSCache::GetHostByAddr(ZnInetAddr(10, 9, 9, 9), e, &cache), ZnDNSCache::kTryAgain);
  EXPECT_EQ(cache.NameCount(), 0u);
  EXPECT_EQ(cache.AddressCount(), 0u);

  // The clock is not moved: the name is found at once because the temporary failure left no entry
  // behind.
  Hosts("10.0.0.9 nowhere.test\n");
  ASSERT_EQ(ZnDNSCache::GetHostByName("nowhere.test", e, &cache, false), 0);
  EXPECT_EQ(Addresses(e.addresses), "10.0.0.9");
}

TEST_F(Resolver, TrailingDotIsAddedToTheKey) {
  ZnDNSCache cache(10);
  ZnDNSCache::HostEntry e;
  // The hosts file has no names with a final dot, so these are all misses.
  EXPECT_EQ(ZnDNSCache::GetHostByName("ws1", e, &cache, true), ZnDNSCache::kHostNotFound);
  EXPECT_EQ(ZnDNSCache::GetHostByName("ws1.", e, &cache, true), ZnDNSCache::kHostNotFound);
  EXPECT_EQ(ZnDNSCache::GetHostByName("ws1.", e, &cache, false), ZnDNSCache::kHostNotFound);
  EXPECT_EQ(cache.NameCount(), 1u);
  EXPECT_EQ(ZnDNSCache::GetHostByName("", e, &cache, true), ZnDNSCache::kHostNotFound);
  EXPECT_EQ(ZnDNSCache::GetHostByName(".", e, &cache, false), ZnDNSCache::kHostNotFound);
  EXPECT_EQ(cache.NameCount(), 2u);
  // Without the dot the name is a different key, and found.
  EXPECT_EQ(ZnDNSCache::GetHostByName("ws1", e, &cache, false), 0);
  EXPECT_EQ(cache.NameCount(), 3u);
}

TEST_F(Resolver, AddressKeysIncludeThePort) {
  ZnDNSCache cache(10);
  ZnDNSCache::HostEntry e;
  ZnInetAddr a(10, 0, 0, 1);
  ZnInetAddr b(10, 0, 0, 1);
  // a keeps port 0, so the same address now has two keys; the third lookup repeats b and adds
  // nothing.
  b.Port(139);
  ASSERT_EQ(ZnDNSCache::GetHostByAddr(a, e, &cache), 0);
  ASSERT_EQ(ZnDNSCache::GetHostByAddr(b, e, &cache), 0);
  ASSERT_EQ(ZnDNSCache::GetHostByAddr(b, e, &cache), 0);
  EXPECT_EQ(cache.AddressCount(), 2u);
}

TEST_F(Resolver, EveryTwoHundredthLookupTrimsTheCache) {
  ZnDNSCache cache(2);
  ZnDNSCache::HostEntry e;
  // Ten names and three addresses put both tables above the limit of 2, yet nothing is removed at
  // that point. The names are unknown, and their failures take up entries too.
  for (int i = 0; i < 10; ++i) ZnDNSCache::GetHostByName(("n" + std::to_string(i)).c_str(), e, &cache, false);
  ZnDNSCache::GetHostByAddr(ZnInetAddr(10, 0, 0, 1), e, &cache);
  ZnDNSCache::GetHostByAddr(ZnInetAddr(10, 0, 0, 2), e, &cache);
  ZnDNSCache::GetHostByAddr(ZnInetAddr(10, 0, 0, 3), e, &cache);
  // Thirteen lookups are done and this loop makes 186 more, 199 in total. Hits count as lookups,
  // and names and addresses share one count, so the next call is the two hundredth and trims both
  // tables.
  for (int i = 13; i < 199; ++i) ZnDNSCache::GetHostByName("n0", e, &cache, false);
  EXPECT_EQ(cache.NameCount(), 10u);
  EXPECT_EQ(cache.AddressCount(), 3u);
  ZnDNSCache::GetHostByName("n0", e, &cache, false);
  EXPECT_LT(cache.NameCount(), 10u);
  EXPECT_LT(cache.AddressCount(), 3u);
}

TEST(ResolverCodes, HErrnoValues) {
  // The four resolver errors map to 1 to 4; values outside them, 0 included, count as 3, the same
  // as NO_RECOVERY.
  struct Case {
    int error, code;
  } cases[] = {{HOST_NOT_FOUND, 1}, {TRY_AGAIN, 2}, {NO_RECOVERY, 3}, {NO_DATA, 4}, {0, 3}, {5, 3}, {-1, 3}};
  for (const Case& c : cases) EXPECT_EQ(ZnDNS::herrortocode(c.error), c.code) << c.error;
  EXPECT_EQ(Text(ZnDNS::Canonicalise("Srv.Example.COM")), "srv.example.com");
}

TEST_F(Resolver, AddressListAndNamesAreReplacedOnlyOnSuccess) {
  ZnDList<ZnInetAddr> list(5);
  // The old content shows both rules: it survives a failed lookup, and a successful one replaces
  // it instead of adding to it.
  list.Insert(ZnInetAddr(1, 2, 3, 4));
  EXPECT_EQ(ZnDNS::GetAddressList("nowhere", list, false), ZnDNSCache::kHostNotFound);
  EXPECT_EQ(Addresses(list), "1.2.3.4");
  ASSERT_EQ(ZnDNS::GetAddressList("srv", list, false), 0);
  EXPECT_EQ(Addresses(list), "10.0.0.2");

  ZnUniString canonical("old");
  ZnDList<ZnUniString> aliases(5);
  aliases.Insert("x");
  EXPECT_EQ(ZnDNS::GetAllNames("nowhere", canonical, aliases, false), ZnDNSCache::kHostNotFound);
  EXPECT_EQ(Text(canonical), "old");
  EXPECT_EQ(Names(aliases), "x");
  ASSERT_EQ(ZnDNS::GetAllNames("alias1", canonical, aliases, false), 0);
  EXPECT_EQ(Text(canonical), "ws1.example.com");
  EXPECT_EQ(Names(aliases), "ws1 alias1");
}

TEST_F(Resolver, GetNameConfirmsTheReverseAnswer) {
  ZnDNSCache cache(10);
  // The cache is a local object, so the previous one has to be put back before the test ends; the
  // last line does this and checks that this cache was still installed.
  ZnDNSCache* previous = ZnDNS::SetCache(&cache);
  struct Case {
    ZnInetAddr address;
    int code;
    std::string name;
  } cases[] = {
      {ZnInetAddr(10, 0, 0, 1), 0, "ws1.example.com"},
      {ZnInetAddr(10, 0, 0, 2), 0, "Srv.Example.Com"},
      // "liar" forward gives only 10.0.0.3.
      {ZnInetAddr(10, 0, 0, 4), 0, "10.0.0.4"},
      // A reverse answer that claims another address.
      {ZnInetAddr(10, 0, 0, 5), 0, "10.0.0.5"},
      {ZnInetAddr(10, 9, 9, 9), ZnDNSCache::kHostNotFound, "unchanged"},
  };
  for (int round = 0; round < 2; ++round) {  // the second round from the cache
    for (const Case& c : cases) {
      ZnUniString name("unchanged");
      EXPECT_EQ(ZnDNS::GetName(c.address, name), c.code);
      EXPECT_EQ(Text(name), c.name);
    }
  }
  EXPECT_EQ(ZnDNS::SetCache(previous), &cache);
}

TEST_F(Resolver, FullyQualifiedNames) {
  Hosts(
      "10.0.0.1 ws1.example.com ws1\n"
      "10.0.0.2 Srv.Example.Com srv\n"
      "10.0.0.6 canon.example.com Box.Example.Com box\n"
      "10.0.0.5 dotted.name.test\n");
  // The canonical name is taken when it begins with the name asked for, ignoring case. For box it
  // is canon.example.com, which does not, so the aliases are searched. An unknown name stays as it
  // was.
  struct Case {
    std::string name;
    int code;
    std::string result;
  } cases[] = {
      {"ws1", 0, "ws1.example.com"},
      {"WS1", 0, "ws1.example.com"},
      {"srv", 0, "Srv.Example.Com"},
      {"box", 0, "Box.Example.Com"},  // the first alias that begins with it
      {"nowhere", ZnDNSCache::kHostNotFound, "nowhere"},
      {"dotted.name.test", 0, "dotted.name.test"},
      {"10.0.0.5", 0, "10.0.0.5"},
  };
  for (const Case& c : cases) {
    ZnUniString name(c.name.c_str());
    EXPECT_EQ(ZnDNS::GetFQName(name, false), c.code) << c.name;
    EXPECT_EQ(Text(name), c.result) << c.name;
  }
}

// Runs the host's name computation in a child, which starts with none of it
// cached; gives "name|domain".
std::string HostNameInChild(const std::string& hosts, const std::string& resolv) {
  // Setup errors come back as plain words, which equal no expected result and so show up in the
  // failed comparison.
  if (!WriteFile("/etc/hosts", "127.0.0.1 localhost\n" + hosts)) return "fixture";
  if (!WriteFile("/etc/resolv.conf", resolv)) return "fixture";
  int pipes[2];
  if (pipe(pipes) != 0) return "pipe";
  pid_t child = fork();
  if (child == 0) {
    close(pipes[0]);
    std::string out = Text(ZnDNS::GetFQHostName()) + "|" + Text(ZnDNS::GetDomainName());
    // Asks for the name again, since computing the domain must not change it.
    out += "|" + Text(ZnDNS::GetFQHostName());
    ssize_t written = write(pipes[1], out.data(), out.size());
    // _exit ends the child without running the exit handlers and stream flushes inherited from the
    // test program.
    _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  // The parent has to close its copy of the writing end, or the read loop would not see the end of
  // the data.
  close(pipes[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = read(pipes[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(pipes[0]);
  int status = 0;
  // Collects the child; its status is not examined, as missing output already fails the
  // comparison.
  waitpid(child, &status, 0);
  return out;
}

TEST_F(Resolver, HostNameAndDomain) {
  // Expected texts hold name, domain and name again. In the third case the domain line is
  // indented, split by a tab and followed by another word, yet gives corp.test; in the fourth the
  // comment line is ignored and the last search value ends at its comma. A domain counts only if
  // the host name joined to it resolves: without a qlnhost.corp.test entry the name stays bare and
  // the domain empty.
  struct Case {
    const char* what;
    std::string hosts, resolv, expected;
  } cases[] = {
      {"qualified by the hosts file", "10.1.1.1 qlnhost.example.com qlnhost\n", "",
       "qlnhost.example.com|example.com|qlnhost.example.com"},
      {"not resolvable at all", "", "domain corp.test\n", "qlnhost||qlnhost"},
      {"the domain line wins over search lines", "10.1.1.1 qlnhost\n10.1.1.1 qlnhost.corp.test\n",
       "search a.test\n  domain\tcorp.test other\nsearch last.test\n", "qlnhost.corp.test|corp.test|qlnhost.corp.test"},
      {"the last search line", "10.1.1.1 qlnhost\n10.1.1.1 qlnhost.last.test\n",
       "# domain commented.test\nsearch a.test b.test\nsearch last.test,x.test\n",
       "qlnhost.last.test|last.test|qlnhost.last.test"},
      {"an empty domain line gives the search value", "10.1.1.1 qlnhost\n10.1.1.1 qlnhost.s.test\n",
       "search s.test\ndomain\n", "qlnhost.s.test|s.test|qlnhost.s.test"},
      {"a domain whose qualified name is unknown", "10.1.1.1 qlnhost\n", "domain corp.test\n", "qlnhost||qlnhost"},
      {"a configuration without a domain", "10.1.1.1 qlnhost\n", "nameserver 127.0.0.1\n", "qlnhost||qlnhost"},
  };
  for (const Case& c : cases) EXPECT_EQ(HostNameInChild(c.hosts, c.resolv), c.expected) << c.what;
}

}  // namespace dnscache_test
