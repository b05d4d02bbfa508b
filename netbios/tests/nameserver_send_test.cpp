// What the name server sends: mailslot datagrams to one address or broadcast
// per subnet, browse messages, and what a refusing peer does to the log; and
// the timer and read registrations the handlers own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "foundation/ZnEndian.h"
#include "nameserver_fixture.h"
#include "netbios/ZnNBTDatagram.h"
#include "netbios/ZnNameRegister.h"
#include "netbios/ZnNamingBrowsePacket.h"
#include "netbios/ZnNamingMailSlot.h"
#include "netbios/ZnNetLogonPacket.h"

namespace nameserver_send_test {
namespace {

using nameserver_fixture::Bytes;
using nameserver_fixture::S;
using nameserver_fixture::U;

// A UDP socket on 127.0.0.1 that collects what is sent to it.
class Catcher {
 public:
  Catcher() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname has
    // to read it back before Port() and Address() mean anything.
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  ~Catcher() { close(fd_); }
  uint16_t Port() const { return port_; }
  ZnInetAddr Address() const {
    ZnInetAddr a(127, 0, 0, 1);
    a.Port(port_);
    return a;
  }
  // The next datagram, or nothing within the wait.
  Bytes Next(int waitMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both come back as empty bytes, as does a datagram
    // without payload further down, so callers can only ask whether something with content
    // arrived.
    if (poll(&p, 1, waitMs) != 1) return {};
    // Larger than any IPv4 UDP payload, so recv does not cut a datagram short.
    Bytes b(65536);
    const ssize_t n = recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// SMB fields are little-endian, unlike the big-endian NetBIOS datagram header in front of them.
uint16_t Le16(const ZnByteBuffer& b, uint32_t at) { return ZnLEReader(b).At<uint16_t>(at).value(); }

std::string MailslotOf(const ZnByteBuffer& user) {
  // The SMB header takes 32 bytes, byte 32 counts the parameter words, and a two-byte byte count
  // follows them: 32 + 1 + 2 = 35 plus two per word. With the 17 words of a mailslot transaction
  // the name starts at 35 + 34 = 69.
  const uint32_t at = 35 + 2 * user.Data()[32];
  return std::string(reinterpret_cast<const char*>(user.Data() + at));
}

// Turns the loopback address into a one-host subnet that is its own broadcast address and points
// the server's datagram port at the catcher, so unicasts and broadcasts alike can be read back
// from one socket.
class NameServerSending : public nameserver_fixture::NameServerTest {
 protected:
  void SetUp() override {
    NameServerTest::SetUp();
    ZnInetAddr local(127, 0, 0, 1);
    // A fatal failure here keeps the test body from running with an unbound socket.
    ASSERT_EQ(server_->dgSocket.Bind(ZnSocketAddress(local), ZnSocket::Datagram, true, 0, false), 1);
    // The loopback address stands for a broadcast subnet of its own.
    const ZnInetAddr mask(255, 255, 255, 255);
    server_->broadcastInterfaces.Insert(ZnNetworkInterface(U("lo"), local, local, mask, IFF_UP | IFF_BROADCAST));
    server_->broadcastSubnets.Insert(ZnSubnet{local, mask});
    server_->dgPort = catcher_.Port();
    server_->dgAddress = ZnInetAddr(10, 0, 0, 1);
    server_->Config().namereg_nodetype = 6;
  }

  // Parses a caught datagram. The validity check is an EXPECT because gtest's ASSERT macros cannot
  // be used in a function that returns a value, so a test goes on after a bad parse.
  ZnNBTDatagram Read(const Bytes& bytes) {
    ZnNBTDatagram d;
    const unsigned char* cursor = bytes.data();
    uint32_t remaining = static_cast<uint32_t>(bytes.size());
    d.Read(cursor, remaining);
    EXPECT_TRUE(d.IsValid());
    return d;
  }

  // Being a member, it is bound before SetUp runs, which copies its port into the server.
  Catcher catcher_;
  const ZnName to_{U("CLIENT"), ZnMachine::kWorkstation, false};
  const ZnName from_{U("SRV"), ZnMachine::kServer, false};
};

TEST_F(NameServerSending, MailslotDatagramToOneAddress) {
  ZnPacket message;
  message.data = ZnByteBuffer("hello", 5);
  const ZnInetAddr to = catcher_.Address();
  // The last four numbers are all different so that a swap shows up: they must land in the SMB
  // header's 16-bit fields at offsets 24, 26, 28 and 30, in this order.
  server_->SendMailSlot(to_, from_, message, 0x4321, ZnNBTDatagram::kDirectUnique, &to, nullptr,
                        U("\\MAILSLOT\\NET\\GETDC"), 1, 2, 3, 4);
  const Bytes got = catcher_.Next();
  ASSERT_FALSE(got.empty());
  ZnNBTDatagram d = Read(got);
  EXPECT_EQ(d.msg_type(), ZnNBTDatagram::kDirectUnique);
  // SetUp chose node type 6, binary 110, and 6 & 3 = 2.
  EXPECT_EQ(d.snt(), 2);  // the node type's low two bits
  // First-fragment flag set, more-fragments flag clear and offset 0 together mean the message
  // travels whole in one datagram.
  EXPECT_EQ(d.f(), 1);
  EXPECT_EQ(d.m(), 0);
  EXPECT_EQ(d.dgm_id(), 0x4321);
  EXPECT_EQ(d.source_ip(), 0x0A000001u);
  // Stays 138 although dgPort was set to the catcher's port.
  EXPECT_EQ(d.source_port(), 138);
  EXPECT_EQ(d.packet_offset(), 0);
  EXPECT_EQ(d.dgm_length(), got.size() - ZnNBTDatagram::kHeaderBytes);
  EXPECT_EQ(S(d.sourcename().TrimmedName()), "SRV");
  EXPECT_EQ(d.sourcename().Type(), ZnMachine::kServer);
  EXPECT_EQ(S(d.destname().TrimmedName()), "CLIENT");
  const ZnByteBuffer& user = d.data().data;
  // Guards the fixed offsets read below, up to the first byte of the mailslot name at 69.
  ASSERT_GE(user.Length(), 70u);
  EXPECT_EQ(std::memcmp(user.Data(), "\xFFSMB\x25", 5), 0);
  EXPECT_EQ(Le16(user, 24), 1);
  EXPECT_EQ(Le16(user, 26), 2);
  EXPECT_EQ(Le16(user, 28), 3);
  EXPECT_EQ(Le16(user, 30), 4);
  EXPECT_EQ(MailslotOf(user), "\\MAILSLOT\\NET\\GETDC");
  // The data offset counts from the start of the SMB header. Comparing everything from there to
  // the end also shows that nothing trails the payload.
  const uint16_t offset = Le16(user, 57);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(user.Data() + offset), user.Length() - offset), "hello");
  EXPECT_EQ(Take(), "");
}

TEST_F(NameServerSending, BroadcastsGoToListedSubnetsOnly) {
  ZnNamingBrowsePacket request;
  request.opcode(ZnNamingBrowsePacket::kAnnouncementRequest);
  request.reply_system_name(ZnBrowseString(ZnCString("SRV")));

  // With neither an address nor a subnet given, the message goes to the listed subnets, here just
  // the loopback one. The empty mailslot name selects the browser's default.
  server_->SendBrowsePart(to_, from_, request, 0, ZnNBTDatagram::kDirectGroup, nullptr, nullptr, ZnUniString());
  Bytes got = catcher_.Next();
  ASSERT_FALSE(got.empty());
  ZnNBTDatagram d = Read(got);
  EXPECT_EQ(MailslotOf(d.data().data), "\\MAILSLOT\\BROWSE");
  EXPECT_EQ(Le16(d.data().data, 24), 0);

  const ZnSubnet own = *Member(0, server_->broadcastSubnets);
  server_->SendBrowsePart(to_, from_, request, 0, ZnNBTDatagram::kDirectGroup, nullptr, &own, U("LANMAN"));
  got = catcher_.Next();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(MailslotOf(Read(got).data().data), "\\MAILSLOT\\LANMAN");

  // This subnet is not in broadcastSubnets, so the send must be dropped without a report.
  const ZnSubnet elsewhere{ZnInetAddr(10, 9, 9, 255), ZnInetAddr(255, 255, 255, 0)};
  server_->SendBrowsePart(to_, from_, request, 0, ZnNBTDatagram::kDirectGroup, nullptr, &elsewhere, ZnUniString());
  // An expected silence costs the full wait, hence the short one.
  EXPECT_TRUE(catcher_.Next(300).empty());
  EXPECT_EQ(Take(), "");
}

TEST_F(NameServerSending, ARefusingPeerIsNotAFailure) {
  ZnInetAddr closed;
  {
    // Binding and then closing a socket yields a port that nobody listens on any more.
    Catcher gone;
    closed = gone.Address();
  }
  const char data[] = "x";
  long sent = 0;
  // The refusal comes back as the error of a later send.
  EXPECT_EQ(server_->SendUDPDatagram(data, 1, sent, server_->dgSocket, closed), 2);
  // Without descriptors poll just sleeps, giving the refusal time to reach the socket before the
  // next send.
  poll(nullptr, 0, 100);
  EXPECT_EQ(server_->SendUDPDatagram(data, 1, sent, server_->dgSocket, closed), 2);
  EXPECT_EQ(Take(), "");

  // The counterpart: a socket that was never opened is a failure of our own, so the result is 0
  // instead of 2 and the log gets an entry.
  ZnSocket unopened;
  EXPECT_EQ(server_->SendUDPDatagram(data, 1, sent, unopened, closed), 0);
  EXPECT_NE(Take().find("nameserver/network/write"), std::string::npos);
}

// A SAM logon request from CLIENT to WG, as its datagram.
Bytes SamLogonDatagram(const char* domain) {
  // Built from the inside out: the logon packet becomes the body of the SMB transaction, which
  // becomes the data of the datagram. Each layer has to be complete before the next one takes its
  // image and size.
  ZnNetLogonPacket sam;
  sam.opcode = ZnNetLogonPacket::kSamLogonRequest;
  sam.machinename(ZnNetLogonUniString(ZnUniString("CLIENT")));
  sam.uniusername(ZnNetLogonUniString(ZnUniString("alice")));
  // The answer is expected in this mailslot, not in the NETLOGON one that the request itself is
  // sent to.
  sam.mailslot(ZnNetLogonString(ZnCString("\\MAILSLOT\\NET\\GETDC5")));
  sam.nt_version = 11;
  sam.nt_token = 0xFFFF;
  sam.last_token = 0xFFFF;
  ZnNamingSMBMailSlotTransaction t;
  t.mailslotname(ZnNamingString(ZnCString("\\MAILSLOT\\NET\\NETLOGON")));
  ZnPacket body;
  body.data = ZnByteBuffer(sam.Where(), sam.HowBig());
  t.packet(body);
  t.tid_ = 5;
  t.mid_ = 9;
  ZnNBTDatagram d;
  d.msg_type(ZnNBTDatagram::kDirectGroup);
  d.f(1);
  d.dgm_id(0x2222);
  d.source_port(138);
  d.sourcename(ZnMachine(ZnUniString("CLIENT"), ZnMachine::kWorkstation));
  d.destname(ZnMachine(ZnUniString(domain), ZnMachine::kInternetGroup));
  ZnNBTDataFragment data;
  data.data = ZnByteBuffer(t.Where(), t.HowBig());
  d.data(data);
  // Comes last, since the length depends on the names and the data set above.
  d.SetLengthFromImage();
  return Bytes(d.Where(), d.Where() + d.HowBig());
}

TEST_F(NameServerSending, LogonRequestsAnsweredOnlyForAHeldDomain) {
  const ZnSubnet own = *Member(0, server_->broadcastSubnets);
  const ZnNetworkInterface iface = *Member(0, server_->broadcastInterfaces);
  // The server holds SRV and WG<1B> on its subnet.
  for (const auto& [text, type] :
       {std::pair<const char*, ZnMachine::nameType>{"SRV", ZnMachine::kServer}, {"WG", ZnMachine::kDomainController}}) {
    ZnName name(U(text), type, false);
    name.subnets.Insert(own);
    server_->NameRegister().AddName(name, false, false, false);
  }
  // Marks the names as registered by hand, so the test needs no registration traffic or waiting.
  // The iterator starts ahead of the first name, so it++ must come before Current().
  ZnDListIterator<ZnRegisteredName> it(server_->NameRegister().names);
  while (it++) {
    it.Current()->pendingSubnets.Flush();
    it.Current()->registeredSubnets.Insert(own);
  }

  const ZnInetAddr sender = catcher_.Address();
  // The domain that is not held goes first and gets its whole wait, so a wrong answer to it cannot
  // be taken for the answer to the second request.
  const Bytes other = SamLogonDatagram("OTHERDOM");
  server_->HandleDatagram(other.data(), other.size(), sender, iface);
  EXPECT_TRUE(catcher_.Next(300).empty());

  const Bytes request = SamLogonDatagram("WG");
  server_->HandleDatagram(request.data(), request.size(), sender, iface);
  const Bytes got = catcher_.Next();
  ASSERT_FALSE(got.empty());
  ZnNBTDatagram d = Read(got);
  // The request was a group datagram, but its answer goes to the asker alone, from SRV rather than
  // WG, repeating the request's datagram id, transaction fields and nt_version.
  EXPECT_EQ(d.msg_type(), ZnNBTDatagram::kDirectUnique);
  EXPECT_EQ(d.dgm_id(), 0x2222);
  EXPECT_EQ(S(d.sourcename().TrimmedName()), "SRV");
  EXPECT_EQ(S(d.destname().TrimmedName()), "CLIENT");
  const ZnByteBuffer& user = d.data().data;
  EXPECT_EQ(Le16(user, 24), 5);
  EXPECT_EQ(Le16(user, 30), 9);
  EXPECT_EQ(MailslotOf(user), "\\MAILSLOT\\NET\\GETDC5");
  const uint16_t offset = Le16(user, 57);
  ZnNetLogonPacket answer;
  const unsigned char* cursor = user.Data() + offset;
  uint32_t remaining = user.Length() - offset;
  answer.Read(cursor, remaining);
  ASSERT_TRUE(answer.IsValid());
  EXPECT_EQ(answer.opcode, ZnNetLogonPacket::kSamLogonResponse);
  EXPECT_EQ(answer.nt_version, 11u);
  // One request gets one answer, though the server holds two names.
  EXPECT_TRUE(catcher_.Next(300).empty());
}

TEST_F(NameServerSending, TimersAndReadsLeaveTheLoopWithTheirOwner) {
  nameserver_fixture::FakeLoop& loop = host_.loop;
  int fired = 0;
  {
    ZnNameServerTimer timer(loop, [&] { ++fired; });
    timer.Arm(server_->ExpiryTime(1000));
    // Arming an armed timer replaces its deadline, so one timeout remains, not two.
    timer.Arm(server_->ExpiryTime(2000));
    EXPECT_EQ(loop.Timeouts(), 1u);
    loop.FireFirst();
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer.Armed());
    // Left pending on purpose: the destructor has to take it off the loop without running the
    // action.
    timer.Arm(server_->ExpiryTime(1000));
  }
  EXPECT_EQ(loop.Timeouts(), 0u);
  EXPECT_EQ(fired, 1);

  // A timer that re-arms itself from its own action stays armed once.
  {
    std::unique_ptr<ZnNameServerTimer> timer;
    // The action reaches the timer through the captured pointer variable, which is still null
    // while the timer is being built and filled by the time it fires.
    timer = std::make_unique<ZnNameServerTimer>(loop, [&] {
      ++fired;
      timer->Arm(server_->ExpiryTime(10));
    });
    timer->Arm(server_->ExpiryTime(10));
    loop.FireFirst();
    loop.FireFirst();
    // One firing from the first block plus two here; each of the two armed the timer again,
    // leaving one timeout.
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(loop.Timeouts(), 1u);
  }
  EXPECT_EQ(loop.Timeouts(), 0u);

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int reads = 0;
  {
    ZnNameServerReadEvent event(loop, pipeFds[0], [&] { ++reads; });
    EXPECT_TRUE(loop.Reading(pipeFds[0]));
    // Nothing is written to the pipe; the fake loop runs the action itself.
    loop.Ready(pipeFds[0]);
    EXPECT_EQ(reads, 1);
  }
  // The registration must be gone before the descriptor is closed, since the number can be reused
  // for another file.
  EXPECT_FALSE(loop.Reading(pipeFds[0]));
  close(pipeFds[0]);
  close(pipeFds[1]);
}

}  // namespace
}  // namespace nameserver_send_test
