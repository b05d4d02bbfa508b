// The name server's front end: which interfaces it serves, which interface a
// sender is reached through, and what becomes of every kind of received
// name-service packet and datagram before the handlers see it.
#include <arpa/inet.h>
#include <poll.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "foundation/ZnEndian.h"
#include "nameserver_fixture.h"
#include "netbios/ZnNBTDatagram.h"
#include "netbios/ZnNamingBrowsePacket.h"
#include "netbios/ZnNamingMailSlot.h"
#include "netbios/ZnNetLogonPacket.h"

namespace nameserver_front_test {
namespace {

using nameserver_fixture::Bytes;
using nameserver_fixture::Interface;
using nameserver_fixture::S;
using nameserver_fixture::U;

ZnInetAddr A(const char* dotted) {
  ZnInetAddr a;
  a.FromString(ZnUniString(dotted), false);
  return a;
}

const ZnInetAddr kMask24(255, 255, 255, 0);

class NameServerInterfaces : public nameserver_fixture::NameServerTest {};

// Walks through the flags that decide what is served. An interface must be up and not loopback to
// count as local, and must also be able to broadcast to be served.
TEST_F(NameServerInterfaces, ServedInterfacesAndSubnets) {
  ZnDList<ZnNetworkInterface> host(4);
  host.Insert(Interface("lo", A("127.0.0.1"), A("255.0.0.0"), IFF_UP | IFF_LOOPBACK));
  host.Insert(Interface("eth0", A("10.1.0.5"), kMask24));
  host.Insert(Interface("eth1", A("10.1.0.6"), kMask24));
  host.Insert(Interface("eth2", A("10.2.0.5"), kMask24, IFF_UP));         // no broadcast
  host.Insert(Interface("eth3", A("10.3.0.5"), kMask24, IFF_BROADCAST));  // down
  ASSERT_TRUE(server_->UseInterfaces(host));
  EXPECT_EQ(host_.ended, 0);
  // These are eth0, eth1 and eth2. The last cannot broadcast, which leaves two to serve, yet its
  // address still counts as the server's own further down.
  EXPECT_EQ(server_->localInterfaces.Length(), 3u);
  ASSERT_EQ(server_->broadcastInterfaces.Length(), 2u);
  EXPECT_EQ(S(Member(1, server_->broadcastInterfaces)->Name()), "eth1");
  // Two interfaces on one subnet serve one subnet.
  ASSERT_EQ(server_->broadcastSubnets.Length(), 1u);
  EXPECT_EQ(S(Member(0, server_->broadcastSubnets)->address.AsString(false)), "10.1.0.255");
  ZnInetAddr own;
  // With several interfaces the address given is that of the first.
  ASSERT_TRUE(server_->GetIPAddr(own));
  EXPECT_EQ(S(own.AsString(false)), "10.1.0.5");
  EXPECT_TRUE(server_->IsIPAddressMe(A("10.2.0.5")));
  EXPECT_FALSE(server_->IsIPAddressMe(A("10.3.0.5")));

  // Names in the configuration narrow the choice and match without regard to case, so ETH1 picks
  // eth1 alone. The second UseInterfaces also has to replace the earlier list: added to it, the
  // result would have three entries instead of one.
  server_->Config().interfaces.Flush();
  server_->Config().interfaces.Insert(U("ETH1"));
  ASSERT_TRUE(server_->UseInterfaces(host));
  ASSERT_EQ(server_->broadcastInterfaces.Length(), 1u);
  EXPECT_EQ(S(Member(0, server_->broadcastInterfaces)->Name()), "eth1");
}

// A link added without a broadcast address reads 0.0.0.0: served with its
// subnet's broadcast address, reported once, never mistaken for a mismatch.
TEST_F(NameServerInterfaces, UnsetBroadcastIsWorkedOut) {
  ZnDList<ZnNetworkInterface> host(4);
  // Built directly, since the Interface helper would fill in the very broadcast address that has
  // to be missing here.
  host.Insert(ZnNetworkInterface(U("v0"), A("10.213.0.1"), ZnInetAddr(), kMask24, IFF_UP | IFF_BROADCAST));
  host.Insert(Interface("eth0", A("10.1.0.5"), kMask24));
  ASSERT_TRUE(server_->UseInterfaces(host));
  EXPECT_EQ(host_.ended, 0);
  ASSERT_EQ(server_->broadcastInterfaces.Length(), 2u);
  EXPECT_EQ(S(Member(0, server_->broadcastInterfaces)->Broadcast().AsString(false)), "10.213.0.255");
  EXPECT_EQ(S(Member(0, server_->broadcastSubnets)->address.AsString(false)), "10.213.0.255");
  // The address worked out must reach the local list as well as the served one, or the two would
  // describe the same link differently.
  EXPECT_EQ(S(Member(0, server_->localInterfaces)->Broadcast().AsString(false)), "10.213.0.255");
  const std::string log = Take();
  EXPECT_NE(log.find("The interface v0 has no broadcast address: 10.213.0.255, worked out"), std::string::npos) << log;
  EXPECT_EQ(log.find("eth0"), std::string::npos) << log;
}

TEST_F(NameServerInterfaces, StartUpFailuresEndTheServer) {
  struct Case {
    const char* what;
    std::vector<ZnNetworkInterface> interfaces;
    const char* report;
  };
  const ZnNetworkInterface inconsistent(U("eth0"), A("10.0.0.5"), A("10.0.0.127"), kMask24, IFF_UP | IFF_BROADCAST);
  const Case cases[] = {
      {"no interface", {}, "nameserver/network/interface"},
      {"only loopback",
       {Interface("lo", A("127.0.0.1"), A("255.0.0.0"), IFF_UP | IFF_LOOPBACK)},
       "Couldn't find any valid broadcast interfaces"},
      {"bad broadcast", {inconsistent}, "eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZnDList<ZnNetworkInterface> list(4);
    for (const ZnNetworkInterface& i : c.interfaces) list.Insert(i);
    // One server runs through all the cases, so the count is compared with its value before each
    // call: every failure asks the host to end exactly once.
    const int before = host_.ended;
    EXPECT_FALSE(server_->UseInterfaces(list));
    EXPECT_EQ(host_.ended, before + 1);
    EXPECT_NE(Take().find(c.report), std::string::npos);
  }
}

TEST_F(NameServerInterfaces, BestInterfaceMatch) {
  struct Case {
    std::vector<const char*> interfaces;
    const char* address;
    int port;
    const char* chosen;
  };
  const Case cases[] = {
      {{"10.1.1.1", "192.168.1.5"}, "192.168.1.77", 137, "192.168.1.5"},
      // 22 leading bits each: the earlier wins.
      {{"192.168.2.5", "192.168.3.5"}, "192.168.1.77", 137, "192.168.2.5"},
      // Nothing in common: the first.
      {{"10.1.1.1", "11.1.1.1"}, "200.1.1.1", 137, "10.1.1.1"},
      // An interface's own or broadcast address, port and all.
      {{"10.1.1.1", "10.1.1.2"}, "10.1.1.2", 0, "10.1.1.2"},
      {{"10.1.1.1", "10.1.2.1"}, "10.1.2.255", 0, "10.1.2.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    server_->broadcastInterfaces.Flush();
    for (const char* a : c.interfaces) server_->broadcastInterfaces.Insert(Interface("e", A(a), kMask24));
    ZnInetAddr address = A(c.address);
    address.Port(static_cast<unsigned int>(c.port));
    const ZnNetworkInterface* best = server_->BestInterfaceMatch(address);
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(S(best->Address().AsString(false)), c.chosen);
  }
  server_->broadcastInterfaces.Flush();
  // With no interfaces there is no match at all, so a caller has to be ready for a null pointer.
  EXPECT_EQ(server_->BestInterfaceMatch(A("10.0.0.1")), nullptr);
  server_->broadcastInterfaces.Insert(Interface("e", A("10.1.1.1"), kMask24));
  server_->broadcastInterfaces.Insert(Interface("f", A("10.1.2.1"), kMask24));
  // The form that takes a subnet finds the interface on it, here f. A subnet that none of them is
  // on still gets an interface, the first.
  const ZnSubnet second{A("10.1.2.255"), kMask24};
  EXPECT_EQ(S(server_->BestInterfaceMatch(second)->Name()), "f");
  EXPECT_EQ(S(server_->BestInterfaceMatch(ZnSubnet{A("10.9.9.255"), kMask24})->Name()), "e");
  EXPECT_TRUE(ZnNameServer::IsIPOnSubnet(second, A("10.1.2.77")));
  EXPECT_FALSE(ZnNameServer::IsIPOnSubnet(second, A("10.1.3.77")));
}

TEST_F(NameServerInterfaces, ExpiryTimesRunOnTheHostClock) {
  host_.now = ZnTimeVal(1000, 900000);
  // The argument is in milliseconds and the microseconds carry over: 900000 plus 500000 makes one
  // second and 400000, so 1000 + 2 + 1 gives 1003.
  EXPECT_EQ(server_->ExpiryTime(2500), ZnTimeVal(1003, 400000));
  // 5000000 ms is 5000000000 microseconds, more than 32 bits can hold, so this case fails if the
  // product is formed in 32 bits.
  EXPECT_EQ(server_->ExpiryTime(5000000), ZnTimeVal(6000, 900000));
  // While the server exists, a new name takes its stamp from the host's clock too, not from the
  // system's.
  EXPECT_EQ(ZnName().created, host_.now);
}

// A datagram from 10.0.0.9 to SRV<20> carrying user data.
Bytes Datagram(uint8_t type, const ZnByteBuffer& user) {
  ZnNBTDatagram d;
  d.msg_type(type);
  d.f(1);
  d.dgm_id(7);
  d.source_ip(0x0A000009);
  d.source_port(138);
  d.sourcename(ZnMachine(ZnUniString("CLIENT"), ZnMachine::kWorkstation));
  d.destname(ZnMachine(ZnUniString("SRV"), ZnMachine::kServer));
  ZnNBTDataFragment data;
  data.data = user;
  d.data(data);
  // Has to come after the names and the data are set, since the length is taken from the finished
  // image.
  d.SetLengthFromImage();
  return Bytes(d.Where(), d.Where() + d.HowBig());
}

// Wraps a message in the SMB transaction that a mailslot write is sent as. The result is the user
// data for Datagram, not a packet in itself.
ZnByteBuffer MailslotWrite(const char* mailslot, const Bytes& message) {
  ZnNamingSMBMailSlotTransaction t;
  t.mailslotname(ZnNamingString(ZnCString(mailslot)));
  ZnPacket body;
  body.data = ZnByteBuffer(message.data(), static_cast<uint32_t>(message.size()));
  t.packet(body);
  return ZnByteBuffer(t.Where(), t.HowBig());
}

// The recording handlers ignore the contents, so this message only has to read as a valid browse
// packet; one that does not is never offered.
Bytes HostAnnouncement() {
  ZnNamingBrowsePacket p;
  p.opcode(ZnNamingBrowsePacket::kHostAnnouncement);
  p.periodicity(720000);
  p.name(ZnBrowseName(ZnCString("PEER")));
  p.server_type(0x203);
  p.comment(ZnBrowseString(ZnCString("x")));
  return Bytes(p.Where(), p.Where() + p.HowBig());
}

// An SMB Transaction header of n bytes whose mailslot name has no end.
ZnByteBuffer Unterminated(uint32_t n) {
  // Needs n of at least 33 for the word count at byte 32. The 17 words fill bytes 33 to 66 and the
  // byte count 67 and 68, so the name starts at 69. With n = 60 not even the fixed part fits; with
  // n = 90 the name is 21 letters with no zero after them.
  Bytes u(n, 'A');
  const unsigned char head[] = {0xFF, 'S', 'M', 'B', 0x25};
  std::memcpy(u.data(), head, 5);
  std::memset(u.data() + 5, 0, std::min<uint32_t>(64, n - 5));
  u[32] = 17;
  return ZnByteBuffer(u.data(), n);
}

class NameServerDatagrams : public nameserver_fixture::NameServerTest {
 protected:
  // Hands the bytes straight to the server without a socket, so each case is over when the call
  // returns.
  void Receive(const Bytes& bytes) { server_->HandleDatagram(bytes.data(), bytes.size(), sender_, iface_); }

  ZnInetAddr sender_ = A("10.0.0.9");
  ZnNetworkInterface iface_ = Interface("eth0", A("10.0.0.1"), kMask24);
};

TEST_F(NameServerDatagrams, FrontEnd) {
  const Bytes lanman = Datagram(ZnNBTDatagram::kDirectGroup, MailslotWrite("\\MAILSLOT\\LANMAN", HostAnnouncement()));
  Bytes farOffset = lanman;
  // The transaction's data offset, in the user data after the two names.
  const size_t offsetAt = ZnNBTDatagram::kHeaderBytes + 68 + 57;
  // In the position above, 68 skips two encoded names of 34 bytes each, and 57 is the 33 bytes
  // ahead of the words plus twelve words. The offset is stored low byte first, so these two bytes
  // read as 255, beyond the end of this short transaction.
  farOffset[offsetAt] = 0xFF;
  farOffset[offsetAt + 1] = 0x00;
  Bytes error = {0x13, 0x02, 0, 7, 10, 0, 0, 9, 0, 138, 0x82};
  // One word more than a mailslot write has: the name is looked for after
  // however many words came, and the data where the offset says.
  const ZnByteBuffer write = MailslotWrite("\\MAILSLOT\\LANMAN", HostAnnouncement());
  Bytes wider(write.Data(), write.Data() + write.Length());
  // The 17 words end at byte 66, so the new one goes in at 67 and moves the byte count, the name
  // and the message on by two. The offset field at 57 lies ahead of it and stays put, but its
  // value must grow by 2, or it would point two bytes short of the message.
  wider[32] = 18;
  wider.insert(wider.begin() + 33 + 2 * 17, {0, 0});
  ZnStore(&wider[57], static_cast<uint16_t>(ZnLoad<uint16_t>(&wider[57]) + 2));

  struct Case {
    const char* what;
    Bytes bytes;
    const char* logged;  // the event line, or "" for a silent drop
    std::vector<std::string> offered;
  };
  const std::vector<std::string> none;
  // All three are asked because each take is 0. Datagrams go to the group handler before the
  // master, the other way round from name-service packets.
  const std::vector<std::string> browsers = {"intranet:dg", "group:dg", "master:dg"};
  // Two kinds of refusal are told apart. User data too short for its headers, or an offset past
  // the end, is dropped without a word; data long enough but wrong is reported with the sender.
  // Once the mailslot name could be read, the report carries that too. Mailslot names are matched
  // with regard to case.
  const Case cases[] = {
      {"garbage", Bytes{1, 2, 3}, "nameserver/badpacket/info\t10.0.0.9\n", none},
      {"error datagram", error, "", none},
      {"query datagram", Datagram(ZnNBTDatagram::kQueryRequest, ZnByteBuffer()), "", none},
      {"short user data", Datagram(ZnNBTDatagram::kBroadcast, ZnByteBuffer("0123456789", 10)), "", none},
      {"not SMB", Datagram(ZnNBTDatagram::kBroadcast, ZnByteBuffer(std::string(40, 'x').c_str(), 40)),
       "nameserver/badpacket/info\t10.0.0.9\n", none},
      {"short transaction", Datagram(ZnNBTDatagram::kBroadcast, Unterminated(60)), "", none},
      {"unterminated mailslot", Datagram(ZnNBTDatagram::kBroadcast, Unterminated(90)),
       "nameserver/badpacket/info\t10.0.0.9\n", none},
      {"other mailslot", Datagram(ZnNBTDatagram::kBroadcast, MailslotWrite("\\MAILSLOT\\MESSNGR", HostAnnouncement())),
       "nameserver/badpacket/info\t10.0.0.9\t\\MAILSLOT\\MESSNGR\n", none},
      {"lower-case mailslot",
       Datagram(ZnNBTDatagram::kBroadcast, MailslotWrite("\\mailslot\\browse", HostAnnouncement())),
       "nameserver/badpacket/info\t10.0.0.9\t\\mailslot\\browse\n", none},
      {"offset past the end", farOffset, "", none},
      {"bad browse message", Datagram(ZnNBTDatagram::kBroadcast, MailslotWrite("\\MAILSLOT\\BROWSE", Bytes{1})),
       "nameserver/badpacket/info\t10.0.0.9\t\\MAILSLOT\\BROWSE\n", none},
      {"bad logon message", Datagram(ZnNBTDatagram::kBroadcast, MailslotWrite("\\MAILSLOT\\NET\\NETLOGON", Bytes{7})),
       "nameserver/badpacket/info\t10.0.0.9\t\\MAILSLOT\\NET\\NETLOGON\n", none},
      {"lanman announcement", lanman, "", browsers},
      {"eighteen words", Datagram(ZnNBTDatagram::kDirectGroup, ZnByteBuffer(wider.data(), uint32_t(wider.size()))), "",
       browsers},
      {"browse announcement",
       Datagram(ZnNBTDatagram::kDirectUnique, MailslotWrite("\\MAILSLOT\\BROWSE", HostAnnouncement())), "", browsers},
      {"own mailslot", Datagram(ZnNBTDatagram::kBroadcast, MailslotWrite("\\MAILSLOT\\QUILLFEN", HostAnnouncement())),
       "", browsers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls_.clear();
    Receive(c.bytes);
    // Take joins both logs, so an empty string here means that neither an event nor an error was
    // written.
    EXPECT_EQ(Take(), c.logged);
    EXPECT_EQ(calls_, c.offered);
  }
}

TEST_F(NameServerDatagrams, LongDatagramsAreReadWhole) {
  ZnInetAddr local(127, 0, 0, 1);
  // No port is given, so the system picks a free one, and LocalAddress is asked below where to
  // send.
  ASSERT_EQ(server_->dgSocket.Bind(ZnSocketAddress(local), ZnSocket::Datagram, true, 0, false), 1);
  ZnInetAddr bound;
  ASSERT_EQ(server_->dgSocket.LocalAddress(bound), 1);
  // BestInterfaceMatch finds nothing in an empty list, so an interface is put in before a datagram
  // comes through the socket.
  server_->broadcastInterfaces.Insert(iface_);

  ZnNetLogonPacket sam;
  sam.opcode = ZnNetLogonPacket::kSamLogonRequest;
  sam.machinename(ZnNetLogonUniString(ZnUniString("CLIENT")));
  // At two bytes a character the user name alone takes 800 bytes, which carries the datagram past
  // the 900 checked below.
  sam.uniusername(ZnNetLogonUniString(U(std::string(400, 'a'))));
  sam.mailslot(ZnNetLogonString(ZnCString("\\MAILSLOT\\NET\\GETDC1")));
  sam.nt_version = 11;
  sam.nt_token = 0xFFFF;
  sam.last_token = 0xFFFF;
  const Bytes message(sam.Where(), sam.Where() + sam.HowBig());
  const Bytes datagram = Datagram(ZnNBTDatagram::kDirectUnique, MailslotWrite("\\MAILSLOT\\NET\\NETLOGON", message));
  ASSERT_GT(datagram.size(), 900u);

  // Cut short, the request would not read.
  Receive(Bytes(datagram.begin(), datagram.begin() + 600));
  // Shows that a request cut at 600 bytes leaves a trace in the log. The call also clears that
  // trace, so the empty log at the end speaks for the socket read alone.
  EXPECT_NE(Take(), "");

  const int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(sendto(peer, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(bound.SockAddr()),
                   sizeof(sockaddr_in)),
            static_cast<ssize_t>(datagram.size()));
  // The datagram is already queued at the receiving socket, so closing the sender does not lose
  // it.
  close(peer);
  // Waits up to two seconds for the datagram, so that the read below does not find an empty
  // socket.
  pollfd ready{server_->dgSocket.FileDescriptor(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 2000), 1);
  // FakeLoop never polls, so the test fills in the callback argument itself and calls the read
  // handler directly.
  ZnNameServer::UDPReadAvail_CallbackStruct source;
  source.socket = &server_->dgSocket;
  server_->UDPDatagramServiceReadAvail(source);
  EXPECT_EQ(Take(), "");
}

TEST_F(NameServerDatagrams, TheFirstTakerEndsTheOffer) {
  const Bytes lanman = Datagram(ZnNBTDatagram::kDirectGroup, MailslotWrite("\\MAILSLOT\\LANMAN", HostAnnouncement()));
  // The intranet handler still comes first and passes, then the group handler takes the datagram
  // and the master is not asked.
  group_->take = 1;
  Receive(lanman);
  EXPECT_EQ(calls_, (nameserver_fixture::Calls{"intranet:dg", "group:dg"}));
  calls_.clear();
  intranet_->take = 1;
  Receive(lanman);
  EXPECT_EQ(calls_, (nameserver_fixture::Calls{"intranet:dg"}));
}

TEST_F(NameServerDatagrams, NameNobodyHoldsIsDropped) {
  // CheckName now refuses the destination SRV<20>. The datagram itself is well formed, so it is
  // dropped without a report.
  master_->accept = 0;
  Receive(Datagram(ZnNBTDatagram::kDirectGroup, MailslotWrite("\\MAILSLOT\\LANMAN", HostAnnouncement())));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(Take(), "");
}

// A broadcast name query for FOO<20>.
Bytes NameQuery() {
  // Id 0x1234, flags 0x0110 for recursion desired and broadcast, and a count of one question; the
  // other three counts are zero.
  Bytes b = {0x12, 0x34, 0x01, 0x10, 0, 1, 0, 0, 0, 0, 0, 0};
  const ZnUniString encoded = ZnMachine(ZnUniString("FOO"), ZnMachine::kServer).EncodeRFC883();
  for (uint32_t i = 0; i < encoded.Length(); ++i) b.push_back(static_cast<unsigned char>(encoded.CharAt(i)));
  // Question type 0x0020 (NB) and class 1 (IN), high byte first. The encoded name has to bring its
  // own length byte and closing zero, as none is added here.
  for (unsigned char c : {0, 0x20, 0, 1}) b.push_back(c);
  return b;
}

TEST_F(NameServerDatagrams, NameServicePackets) {
  // Three bytes fall short of the 12-byte header, so the packet is reported and no handler sees
  // it.
  const Bytes garbage = {0x12, 0x34, 0x01};
  server_->HandleNameService(garbage.data(), garbage.size(), sender_, iface_);
  EXPECT_EQ(Take(), "nameserver/badpacket/info\t10.0.0.9\n");
  EXPECT_TRUE(calls_.empty());

  const Bytes query = NameQuery();
  server_->HandleNameService(query.data(), query.size(), sender_, iface_);
  EXPECT_EQ(Take(), "");
  // Here the master comes before the group handler, so when the master takes the query below, the
  // group never hears of it.
  EXPECT_EQ(calls_, (nameserver_fixture::Calls{"intranet:ns", "master:ns", "group:ns"}));
  calls_.clear();
  master_->take = 1;
  server_->HandleNameService(query.data(), query.size(), sender_, iface_);
  EXPECT_EQ(calls_, (nameserver_fixture::Calls{"intranet:ns", "master:ns"}));
}

TEST_F(NameServerDatagrams, NewsReachTheBrowsers) {
  const ZnName srv(U("SRV"), ZnMachine::kServer, false);
  server_->NameRegOkay(srv);
  server_->FoundNewWorkgroup(ZnWorkgroup(ZnMachine(U("WG"), ZnMachine::kWorkstation)));
  server_->FindOtherWorkgroups();
  // A registered name is told to both browsers, group first; a new workgroup goes to the group
  // handler only, and the search for others to the master only. RecordingIntranet records none of
  // these, so the list says nothing about it.
  EXPECT_EQ(calls_, (nameserver_fixture::Calls{"group:okay SRV", "master:okay SRV", "group:found WG", "master:find"}));
  calls_.clear();
  server_.reset();
  // Destroying the server does not call ShutDown on the handlers. The list can still be read
  // because it belongs to the fixture.
  EXPECT_EQ(calls_, nameserver_fixture::Calls{});
}

}  // namespace
}  // namespace nameserver_front_test
