/*
 * Compares the interface list built by ZnGetNetworkInterfaces with what the ip command reports.
 * The fixture moves the process into a new network namespace once and fills it with veth pairs,
 * some left down, with second and labelled addresses among them. The list is one object kept
 * between calls, so passing true is what has it filled again. A test that changes the addresses
 * must undo it, because all tests here share the namespace.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "system/ZnInterface.h"
#include "system/tests/test_util.h"

namespace interface_test {

using qlntest::ShellOutput;
using qlntest::Text;

std::string Mask(int prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /20 the
  // shift is 12, giving 0xFFFFF000, or 255.255.240.0.
  uint32_t m = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 255) + "." + std::to_string((m >> 8) & 255) + "." +
         std::to_string(m & 255);
}

// One line of "ip -4 -o addr show": the name (the label), address, prefix
// length and the broadcast address when one is set.
struct IpAddress {
  // The "*" default is how an unset address prints, so an entry without brd compares equal to an
  // unset broadcast.
  std::string name, address, broadcast = "*";
  int prefix = 0;
};

std::vector<IpAddress> IpAddresses() {
  std::vector<IpAddress> out;
  std::istringstream lines(ShellOutput("ip -4 -o addr show"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream tokens(line);
    std::vector<std::string> t;
    for (std::string word; tokens >> word;) t.push_back(word);
    // Past this check t[3] exists and holds address/prefix, which the split at the slash relies
    // on.
    if (t.size() < 4 || t[2] != "inet") continue;
    IpAddress a;
    size_t slash = t[3].find('/');
    a.address = t[3].substr(0, slash);
    a.prefix = std::stoi(t[3].substr(slash + 1));
    for (size_t i = 4; i < t.size(); ++i) {
      if (t[i] == "brd" && i + 1 < t.size()) a.broadcast = t[i + 1];
      // With -o, ip marks each joined line with a backslash, and the label stands right before it:
      // "qc0:7\" gives qc0:7. The second word of the line would give only the device, qc0.
      if (!t[i].empty() && t[i].back() == '\\') a.name = t[i].substr(0, t[i].size() - 1);
    }
    out.push_back(a);
  }
  return out;
}

// The interfaces live in a private network namespace of this test program.
class Interfaces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    ready_ = unshare(CLONE_NEWNET) == 0 && std::system(
                                               "ip link set lo up &&"
                                               " ip link add qa0 type veth peer name qb0 &&"
                                               " ip link add qc0 type veth peer name qd0 &&"
                                               " ip addr add 10.9.1.1/24 brd + dev qa0 &&"
                                               " ip addr add 10.9.1.2/24 dev qa0 &&"
                                               " ip addr add 10.9.2.1/16 dev qb0 &&"
                                               " ip addr add 172.16.5.5/20 brd + dev qc0 &&"
                                               " ip addr add 192.168.7.1/24 brd + dev qc0 label qc0:7 &&"
                                               " ip link set qa0 up && ip link set qb0 up") == 0;
    // The veth carrier comes up shortly after the links; wait (bounded) so the
    // flags the tests compare do not change between two readings.
    for (int i = 0; ready_ && i < 100; ++i) {
      if (ShellOutput("ip -o link show dev qa0").find("LOWER_UP") != std::string::npos &&
          ShellOutput("ip -o link show dev qb0").find("LOWER_UP") != std::string::npos)
        break;
      // A hundred rounds of 50 ms bound the wait to about five seconds plus the commands' own
      // time; ready_ stays true even if the carrier never shows.
      usleep(50 * 1000);
    }
  }
  void SetUp() override {
    // Missing root skips the test, while a failed setup under root counts as a failure.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network";
    ASSERT_TRUE(ready_);
  }
  // Static because SetUpTestSuite sets it before any fixture object exists.
  static inline bool ready_ = false;
};

TEST_F(Interfaces, ErrorRecordEmptyBeforeAnyFailure) {
  std::string reason = Text(ZnGetNetworkInterfacesError().Reason());
  EXPECT_EQ(reason.substr(0, 1), "(") << reason;
}

TEST_F(Interfaces, FirstAddressOfEachInterfaceAsIpShows) {
  // Starting from a pointer that is neither null nor valid shows that the call really stores a
  // result.
  ZnDList<ZnNetworkInterface>* list = reinterpret_cast<ZnDList<ZnNetworkInterface>*>(1);
  ASSERT_TRUE(ZnGetNetworkInterfaces(true, list));
  ASSERT_NE(list, nullptr);

  std::vector<IpAddress> expected;
  for (const IpAddress& a : IpAddresses()) {
    bool seen = false;
    for (const IpAddress& e : expected) seen = seen || e.name == a.name;
    if (!seen) expected.push_back(a);
  }
  ASSERT_EQ(expected.size(), 5u);  // lo, qb0, qa0, qc0, qc0:7
  ASSERT_EQ(list->Length(), expected.size());

  ZnDListIterator<ZnNetworkInterface> it(*list);
  for (const IpAddress& e : expected) {
    // Both sequences are walked in step, so the list must also have the order in which ip prints.
    ASSERT_TRUE(it++);
    const ZnNetworkInterface& i = *it.Current();
    SCOPED_TRACE(e.name);
    EXPECT_EQ(Text(i.Name()), e.name);
    EXPECT_EQ(Text(i.Address().AsString(true)), e.address + ":0");
    if (i.IsBroadcastValid()) {
      EXPECT_EQ(Text(i.Netmask().AsString(false)), Mask(e.prefix));
      EXPECT_EQ(Text(i.Broadcast().AsString(false)), e.broadcast);
    } else {
      // Without the broadcast flag neither is asked for.
      EXPECT_EQ(Text(i.Netmask().AsString(false)), "*");
      EXPECT_EQ(Text(i.Broadcast().AsString(false)), "*");
    }
    // The label is cut at the colon, since ip link knows the device qc0 but not qc0:7.
    std::string link = ShellOutput("ip -o link show dev " + e.name.substr(0, e.name.find(':')));
    std::string flags = link.substr(link.find('<'), link.find('>') - link.find('<') + 1);
    // UP is matched with the character before it, because a plain search would also hit the end of
    // LOWER_UP.
    EXPECT_EQ(i.IsUp(), flags.find(",UP") != std::string::npos || flags.find("<UP") != std::string::npos);
    EXPECT_EQ(i.IsRunning(), flags.find("LOWER_UP") != std::string::npos);
    EXPECT_EQ(i.IsLoopback(), e.name == "lo");
    EXPECT_EQ(i.IsBroadcastValid(), e.name != "lo");
    EXPECT_FALSE(i.IsPointToPoint());
    EXPECT_FALSE(i.IsPrivate());
    EXPECT_TRUE(i.IsUniqueAddress());
  }
  EXPECT_FALSE(it++);
}

TEST_F(Interfaces, ListKeptUntilRefresh) {
  ZnDList<ZnNetworkInterface>* first = nullptr;
  ASSERT_TRUE(ZnGetNetworkInterfaces(true, first));
  // The length is copied now because first and rebuilt turn out to be the same object, whose
  // length changes with the refresh.
  unsigned int before = first->Length();
  // qd0 has no address before this, so the new one adds exactly one entry once the list is
  // rebuilt.
  ASSERT_EQ(std::system("ip addr add 10.9.8.1/24 brd + dev qd0"), 0);

  ZnDList<ZnNetworkInterface>* kept = nullptr;
  ASSERT_TRUE(ZnGetNetworkInterfaces(false, kept));
  EXPECT_EQ(kept, first);
  EXPECT_EQ(kept->Length(), before);
  EXPECT_FALSE(ZnInetAddr(10, 9, 8, 1).IsLocal(false));

  ZnDList<ZnNetworkInterface>* rebuilt = nullptr;
  ASSERT_TRUE(ZnGetNetworkInterfaces(true, rebuilt));
  EXPECT_EQ(rebuilt, first);  // the same list, filled again
  EXPECT_EQ(rebuilt->Length(), before + 1);
  EXPECT_TRUE(ZnInetAddr(10, 9, 8, 1).IsLocal(false));
  // Restores the addresses that the five-entry expectation counts on, whatever order the tests run
  // in.
  ASSERT_EQ(std::system("ip addr del 10.9.8.1/24 dev qd0"), 0);
}

TEST_F(Interfaces, IsLocalUsesTheFirstAddressOfEachInterface) {
  EXPECT_TRUE(ZnInetAddr(127, 0, 0, 1).IsLocal(true));
  EXPECT_FALSE(ZnInetAddr(127, 0, 0, 2).IsLocal(false));
  EXPECT_TRUE(ZnInetAddr(10, 9, 1, 1).IsLocal(false));
  EXPECT_TRUE(ZnInetAddr(192, 168, 7, 1).IsLocal(false));  // a labelled address is its own entry
  EXPECT_FALSE(ZnInetAddr(10, 9, 1, 2).IsLocal(false));    // a second address of qa0
  EXPECT_FALSE(ZnInetAddr(10, 9, 1, 3).IsLocal(false));
}

}  // namespace interface_test
