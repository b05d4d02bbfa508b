// The name register's and the WINS server's sections of the diagnostic
// report, from small fixtures on a fixed clock (local times in UTC).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/ZnOStream.h"
#include "netbios/ZnName.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameRegister.h"
#include "netbios/ZnNameServer.h"
#include "netbios/ZnNameServerHost.h"
#include "netbios/ZnReplicationWINS.h"
#include "netbios/ZnWinsEntry.h"
#include "netbios/ZnWinsServer.h"
#include "netbios/tests/nbtns_fake_loop.h"

namespace report_sections_test {
namespace {

// The string is built from the buffer's pointer and length, so an embedded zero byte would show up
// in a comparison instead of cutting the text short.
std::string S(const ZnUniString& u) {
  ZnByteBuffer b = u.AsEncoding(46, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

// The port matters only where a fixture passes one. The address is then no longer identical to the
// same four bytes with port 0, which the HOST1 entry below relies on.
ZnInetAddr A(unsigned char a, unsigned char b, unsigned char c, unsigned char d, unsigned int port = 0) {
  ZnInetAddr x(a, b, c, d);
  x.Port(port);
  return x;
}

ZnName Name(const char* text, unsigned int type, bool group = false) {
  return ZnName(ZnUniString(text), static_cast<ZnMachine::nameType>(type), group);
}

const ZnSubnet kNetA{A(10, 1, 255, 255), A(255, 255, 0, 0)};
const ZnSubnet kNetB{A(192, 168, 1, 255), A(255, 255, 255, 0)};
const ZnSubnet kHost{A(10, 7, 7, 7), A(255, 255, 255, 255)};

// 2023/11/14 22:13:20 UTC.
constexpr uint32_t kNow = 1700000000;

// The expected texts contain local times, so two things are pinned for each test: the time zone,
// through TZ, and the clock the server sees, through the fake loop host.
class ReportSections : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied before setenv runs, because the pointer from getenv need not survive a
    // change of the environment. The separate flag tells an unset TZ from one set to an empty
    // string, so TearDown can restore either state.
    if (tz != nullptr) savedTz_ = tz;
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // The C library keeps its zone data until tzset reads TZ again, so each change of the variable
    // is followed by this call.
    tzset();
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

  // A template, so that the name register and the WINS server share it. Each call writes to a
  // fresh stream, so a second dump of the same object holds only its own text.
  template <typename Handler>
  std::string Dump(Handler& handler) {
    ZnOSStream out;
    handler.Dump(out);
    return S(out);
  }

  // The host must stay declared before the server, which takes it in its constructor: members are
  // built in declaration order and destroyed in reverse. The clock stands at 22:13:20.250.
  nbtns_fake_loop::LoopHost host_{ZnTimeVal(kNow, 250000)};
  ZnNameServer server_{host_};

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

// Fills only the list of subnets the name belongs to. The tests add the registered, believed and
// pending sets themselves, since those decide the lines under each subnet.
ZnRegisteredName Registered(const ZnName& name, std::initializer_list<ZnSubnet> subnets) {
  ZnRegisteredName entry(name);
  for (const ZnSubnet& s : subnets) entry.subnets.Insert(s);
  return entry;
}

TEST_F(ReportSections, NameRegisterOwnedBelievedPendingAndAliases) {
  ZnNameRegister& reg = server_.NameRegister();
  EXPECT_EQ(Dump(reg), "\n\n== Name Registration Status\n\nNo netbios names\n");

  // Registered on the first subnet, which adds no line there, and only believed on the second,
  // which gives "Not owned. (But believed)".
  ZnRegisteredName srv = Registered(Name("SRV", 0x20), {kNetA, kNetB});
  srv.registeredSubnets.Insert(kNetA);
  srv.believedSubnets.Insert(kNetB);
  reg.names.Insert(srv);
  // The first subnet is pending but not registered, so it gets both "Not owned." and
  // "Registering"; the second is registered and gets neither. The broadcastOnly mark stays out of
  // this first report.
  ZnRegisteredName wg = Registered(Name("WG", 0x1E, true), {kNetA, kNetB});
  wg.broadcastOnly = 1;
  wg.registeredSubnets.Insert(kNetB);
  wg.pendingSubnets.Insert(kNetA);
  reg.names.Insert(wg);
  // Owned and refreshing at once; stands for another host.
  ZnRegisteredName alias = Registered(Name("OTHER", 0x20), {kHost});
  alias.registeredSubnets.Insert(kHost);
  alias.pendingSubnets.Insert(kHost);
  reg.names.Insert(alias);
  reg.aliases.Insert({Name("OTHER", 0x20), A(10, 7, 7, 9)});

  const std::string broadcast =
      "\n\n== Name Registration Status\n\n"
      "NetBIOS names\n"
      " |- SRV            <20>\n"
      " |   |- Unique\n"
      " |   |- 10.1.255.255/16\n"
      " |   |- 192.168.1.255/24\n"
      " |   |- Not owned. (But believed)\n"
      " |- WG             <1E>\n"
      " |   |- Group\n"
      " |   |- 10.1.255.255/16\n"
      " |   |- Not owned.\n"
      " |   |- Registering\n"
      " |   |- 192.168.1.255/24\n"
      " |- OTHER          <20>\n"
      " |   |- Unique\n"
      " |   |- 10.7.7.7/32\n"
      " |   |- Registering\n"
      " |   |- Alias for 10.7.7.9\n";
  EXPECT_EQ(Dump(reg), broadcast);

  // Only a WINS client says which names went by broadcast alone.
  server_.Config().wins_client_run = true;
  std::string wins = broadcast;
  const std::string group = " |   |- Group\n";
  // WG is the only group, so the first match is its line. The rest of the text is reused
  // unchanged, which also shows that the client setting adds nothing to the other names.
  wins.insert(wins.find(group) + group.size(), " |   |- Registered by broadcast\n");
  EXPECT_EQ(Dump(reg), wins);
}

ZnWINSEntry Entry(const ZnName& name, std::initializer_list<ZnInetAddr> addresses, const ZnInetAddr& source,
                  const ZnInetAddr& syncsource, const ZnTimeVal& expiry, bool broadcast = false) {
  ZnDList<ZnInetAddr> list(2);
  for (const ZnInetAddr& a : addresses) list.Insert(a);
  ZnWINSEntry entry(name, list, source, 0, broadcast);
  entry.syncsource = syncsource;
  // The field named created carries the expiry time: the report prints it after "Expires at" and
  // compares it with the clock.
  entry.created = expiry;
  return entry;
}

TEST_F(ReportSections, WinsServerOffAndEmpty) {
  ZnWinsServer& wins = server_.WinsServer();
  // The same server object is dumped before and after the flag changes, so the report has to read
  // the setting at the time of the dump.
  EXPECT_EQ(Dump(wins), "\n\n== WINS Server Status\n\nNot running as a WINS server.\n");
  server_.Config().wins_server_run = true;
  EXPECT_EQ(Dump(wins),
            "\n\n== WINS Server Status\n\n"
            "WINS Replications.\n"
            " |- No current replications.\n"
            "WINS Database.\n"
            " |- No names registered.\n");
}

TEST_F(ReportSections, WinsServerPartnersAndEntries) {
  server_.Config().wins_server_run = true;
  ZnWinsServer& wins = server_.WinsServer();
  wins.ReplicationAvailable(A(10, 9, 9, 9));
  wins.ReplicationAvailable(A(10, 9, 9, 10));
  // An assertion that ends the test, because the lines below index both elements.
  ASSERT_EQ(wins.Replications().size(), 2u);
  // The first has pulled once and failed since; the second never succeeded.
  ZnWINSReplication& pulled = *wins.Replications()[0];
  // The partner name brings two more lines with it, empty here because the fixture leaves their
  // values unset. The second partner has no name and shows none of the three.
  pulled.partnerName = ZnUniString("PARTNER");
  // One hour before the clock's second gives 21:13:20, and 123000 microseconds print as .123. Both
  // partners' next attempt is 60 seconds after the clock, at 22:14:20.250, although their last
  // failures differ.
  pulled.lastFailure = ZnTimeVal(kNow - 3600, 123000);
  wins.Replications()[1]->lastFailure = ZnTimeVal(kNow - 60, 0);

  // As a source this default address makes an entry static; as a syncsource it leaves out the
  // "Last synchronised from" line.
  const ZnInetAddr none;
  const ZnInetAddr partner = A(10, 9, 9, 9);
  const ZnTimeVal now(kNow, 250000);
  ZnWINSEntryTable& db = wins.Database();
  // Registered by its own node: the source carries the sender's port.
  db.Append(Entry(Name("HOST1", 0x20), {A(10, 1, 1, 5)}, A(10, 1, 1, 5, 137), none, now + ZnTimeVal(600, 0), true));
  // The source equals the first address, port included, and no "Registered by" line is expected,
  // unlike HOST1 with its port 137. The expiry is 2 h 59 min ahead, so 22:13:20.250 becomes
  // 01:12:20.250 on the next day, and the hours are cut down to 2, not rounded to 3.
  db.Append(Entry(Name("MULTI", 0x20), {A(10, 1, 1, 7), A(10, 2, 1, 7), A(10, 3, 1, 7)}, A(10, 1, 1, 7), partner,
                  now + ZnTimeVal(2 * 3600 + 59 * 60, 0)));
  // Static: nothing but its address, whatever else it holds.
  db.Append(Entry(Name("PRINTER", 0x20), {A(10, 1, 1, 9)}, none, partner, ZnTimeVal()));
  // A second entry of HOST1, registered for it by another node and pulled,
  // already expired: it joins the first block.
  db.Append(Entry(Name("HOST1", 0x20), {A(10, 1, 1, 6)}, A(10, 1, 1, 50), partner, ZnTimeVal(kNow, 249999)));
  // Expiring exactly now is not expired yet; a group with no address.
  db.Append(Entry(Name("WG", 0x1C, true), {}, A(10, 1, 1, 60), partner, now));

  // The text is compared whole, so order counts too: blocks follow the first appearance of each
  // name, and the late HOST1 entry moves up into the first block.
  EXPECT_EQ(Dump(wins),
            "\n\n== WINS Server Status\n\n"
            "WINS Replications.\n"
            " |- 10.9.9.9\n"
            " |   |- PARTNER\n"
            " |   |- \n"
            " |   |- \n"
            " |   |- Last replication failed at 2023/11/14 21:13:20.123\n"
            " |   |- Next replication at 2023/11/14 22:14:20.250\n"
            " |\n"
            " |- 10.9.9.10\n"
            " |   |- Last replication failed at 2023/11/14 22:12:20.000\n"
            " |   |- Next replication at 2023/11/14 22:14:20.250\n"
            " |\n"
            "WINS Database.\n"
            " |- HOST1          <20>\n"
            " |   |- Unique\n"
            " |   |- 10.1.1.5\n"
            " |   |   |- Registered by broadcast.\n"
            " |   |   |- Registered by 10.1.1.5\n"
            " |   |- 10.1.1.6\n"
            " |   |   |- Registered by 10.1.1.50\n"
            " |   |   |- Last synchronised from 10.9.9.9\n"
            " |   |   |- Expired.\n"
            " |- MULTI          <20>\n"
            " |   |- Unique\n"
            " |   |- Multi-homed node\n"
            " |   |   |- 10.1.1.7\n"
            " |   |   |- 10.2.1.7\n"
            " |   |   |- 10.3.1.7\n"
            " |   |   |- Last synchronised from 10.9.9.9\n"
            " |   |   |- Expires at 2023/11/15 01:12:20.250 (in 2 hours)\n"
            " |- PRINTER        <20>\n"
            " |   |- Unique\n"
            " |   |- 10.1.1.9\n"
            " |   |   |- Static entry.\n"
            " |- WG             <1C>\n"
            " |   |- Group\n"
            " |   |- Multi-homed node\n"
            " |   |   |- Registered by 10.1.1.60\n"
            " |   |   |- Last synchronised from 10.9.9.9\n"
            " |   |   |- Expires at 2023/11/14 22:13:20.250 (in 0 hours)\n");
}

}  // namespace
}  // namespace report_sections_test
