// The NetBIOS session circuit over real loopback sockets: RFC 1002 framing,
// the session request in accept and redirect mode, the time-out on the
// request and the logon, and closing.

#include <sched.h>

#include <memory>

#include "server/ZnAuthentication.h"
#include "server/ZnSession.h"
#include "server/tests/nbt_fixture.h"
#include "server/tests/session_fixture.h"

namespace circuit_test {

using nbt::Client;
using nbt::Packet;
using nbt::SessionRequest;
using nbt::TestController;

const std::string kPositive("\x82\0\0\0", 4);

class Circuit : public nbt::Environment {
 protected:
  // A controller serving on a loopback port in the given role.
  void Start(ZnNetBIOSControllerTCPIP::Role role, const std::string& profile = "") {
    Load(profile);
    controller = std::make_unique<TestController>();
    if (role == ZnNetBIOSControllerTCPIP::connectionManager) {
      ASSERT_EQ(controller->LoadRedirectPatterns(), 1);
    }
    controller->SetMaxConnects(100);
    ZnInetAddr loopback(127, 0, 0, 1);
    ASSERT_EQ(controller->Serve(role, loopback, 0), 1);
    port = controller->ListeningAddress().GetPort();
  }

  std::unique_ptr<Client> Connect() {
    auto client = std::make_unique<Client>(port);
    EXPECT_TRUE(client->connected);
    const unsigned int before = controller->Circuits().Length();
    controller->RunUntil([&] { return controller->Circuits().Length() > before; });
    return client;
  }

  ZnNetBIOSCircuitTCPIP* Only() { return static_cast<ZnNetBIOSCircuitTCPIP*>(*Member(0, controller->Circuits())); }

  void TearDown() override {
    controller.reset();
    Environment::TearDown();
  }

  std::unique_ptr<TestController> controller;
  unsigned int port = 0;
};

// How a framing case ends on the client's side.
enum class End { kStayOpen, kClose, kReset };

struct FramingCase {
  const char* name;
  std::string input;
  bool byteByByte;
  End end;
  std::string response;           // expected bytes back
  bool closed;                    // the server ended the connection
  std::vector<std::string> logs;  // each must appear once in error.log
  std::vector<size_t> cuts = {};  // offsets where the input is sent apart
};

TEST_F(Circuit, FramingInAcceptMode) {
  // SMB1 messages that are no negotiate: dropped, the connection stays.
  const std::string big = "\xffSMB" + std::string(65532, 'b');
  const std::string biggest = "\xffSMB" + std::string(131067, 'c');
  const std::string smb2 = "\xfeSMB" + std::string(60, '\0');
  // Where the first message after the session request starts its body.
  const size_t first = SessionRequest().size() + 4;
  const std::vector<FramingCase> cases = {
      {"header and body in 1-byte writes", SessionRequest(), true, End::kStayOpen, kPositive, false, {}},
      {"session request without a body",
       Packet(0x81, ""),
       false,
       End::kStayOpen,
       "",
       true,
       {"A NetBIOS connection request packet had no body."}},
      {"keepalive before the session request",
       Packet(0x85, ""),
       false,
       End::kStayOpen,
       "",
       true,
       {"Didn't understand connection request packet type (133)"}},
      {"end of file inside a header",
       std::string("\x81\0", 2),
       false,
       End::kClose,
       "",
       true,
       {"unexpected end-of-file reading a NetBIOS packet header"}},
      {"end of file between packets", "", false, End::kClose, "", true, {}},
      {"reset between packets", "", false, End::kReset, "", true, {}},
      {"end of file inside a body",
       Packet(0x81, "abcdefghij").substr(0, 7),
       false,
       End::kClose,
       "",
       true,
       {"unexpected end-of-file reading a NetBIOS packet body"}},
      {"undecodable names, then a valid request",
       Packet(0x81, "garbage!") + SessionRequest(),
       false,
       End::kStayOpen,
       kPositive,
       false,
       {"Unable to decode RFC883 names"}},
      {"17-bit lengths and ignored flag bits before the negotiate",
       SessionRequest() + Packet(0, big) + Packet(0, biggest) + Packet(0, "\xffSMB" + std::string(96, 'd'), 0x7E),
       false,
       End::kStayOpen,
       kPositive,
       false,
       {"size 65536 from 127.0.0.1", "size 131071 from 127.0.0.1", "size 100 from 127.0.0.1"}},
      // Bodies that end just inside, at and just beyond one read's worth.
      {"messages around the size of one read, back to back",
       SessionRequest() + Packet(0, "\xffSMB" + std::string(8183, 'e')) +
           Packet(0, "\xffSMB" + std::string(8184, 'f')) + Packet(0, "\xffSMB" + std::string(8185, 'g')) +
           Packet(0, "\xffSMB" + std::string(20000, 'h')) + Packet(0, "\xffSMB" + std::string(1, 'i')),
       false,
       End::kStayOpen,
       kPositive,
       false,
       {"size 8187 from 127.0.0.1", "size 8188 from 127.0.0.1", "size 8189 from 127.0.0.1", "size 20004 from 127.0.0.1",
        "size 5 from 127.0.0.1"}},
      // A large body's rest is read together with what follows it: the
      // reads end inside the next header, and inside the next body.
      {"large bodies read with the start of what follows",
       SessionRequest() + Packet(0, "\xffSMB" + std::string(65532, 'j')) +
           Packet(0, "\xffSMB" + std::string(9000, 'k')) + Packet(0, "\xffSMB" + std::string(3, 'l')) +
           Packet(0, "\xffSMB" + std::string(70000, 'm')),
       false,
       End::kStayOpen,
       kPositive,
       false,
       {"size 65536 from 127.0.0.1", "size 9004 from 127.0.0.1", "size 7 from 127.0.0.1", "size 70004 from 127.0.0.1"},
       {first + 100, first + 65536 + 2, first + 65536 + 4 + 8190, first + 65536 + 4 + 9004 + 4 + 7 + 4 + 30000}},
      {"an SMB2 message first",
       SessionRequest() + Packet(0, smb2),
       false,
       End::kStayOpen,
       kPositive,
       true,
       {"size 64 from 127.0.0.1"}},
      {"zero-length session message",
       SessionRequest() + Packet(0, ""),
       false,
       End::kStayOpen,
       kPositive,
       true,
       {"Received zero length session message."}},
      {"unknown type in the session",
       SessionRequest() + Packet(0x90, "x"),
       false,
       End::kStayOpen,
       kPositive,
       true,
       {"Received invalid NBT message type (144)"}},
  };
  Start(ZnNetBIOSControllerTCPIP::sessionEngine);
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ErrorLog();
    auto client = Connect();
    if (c.byteByByte) {
      for (char byte : c.input) {
        ASSERT_TRUE(client->Send(*controller, std::string(1, byte)));
      }
    } else {
      size_t from = 0;
      for (size_t cut : c.cuts) {
        ASSERT_TRUE(client->Send(*controller, c.input.substr(from, cut - from)));
        from = cut;
      }
      ASSERT_TRUE(client->Send(*controller, c.input.substr(from)));
    }
    if (c.end == End::kClose) shutdown(client->fd, SHUT_WR);
    if (c.end == End::kReset) client->Reset();
    if (c.end != End::kReset) {
      const std::string got = client->Await(*controller, c.response.size() + 1, c.closed ? 3000 : 300);
      EXPECT_EQ(got, c.response);
      EXPECT_EQ(client->eof, c.closed);
    }
    controller->RunUntil([&] { return controller->Circuits().Empty() == c.closed; });
    EXPECT_EQ(controller->Circuits().Empty(), c.closed);
    const std::string added = ErrorLog().substr(before.size());
    for (const std::string& log : c.logs) EXPECT_NE(added.find(log), std::string::npos) << added;
    if (c.logs.empty()) {
      EXPECT_EQ(added, "");
    }
    if (!c.closed) {
      client->Close();
      controller->RunUntil([&] { return controller->Circuits().Empty(); });
    }
  }
}

TEST_F(Circuit, NegotiateOpensTheSession) {
  Start(ZnNetBIOSControllerTCPIP::sessionEngine);
  auto client = Connect();
  ASSERT_TRUE(client->Send(*controller, SessionRequest("SERVER", "CLIENT42")));
  EXPECT_EQ(client->Await(*controller, 4), kPositive);
  ZnSession* session = Only()->Session();
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->Negotiated());
  EXPECT_TRUE(session->Client().TrimmedName() == ZnUniString("CLIENT42"));
  EXPECT_TRUE(session->Server().TrimmedName() == ZnUniString("SERVER"));
  EXPECT_EQ(session->Client().Address().AsString(false), ZnUniString("127.0.0.1"));
  ASSERT_TRUE(client->Send(*controller, Packet(0, nbt::Negotiate())));
  controller->RunUntil([&] { return session->Negotiated(); });
  EXPECT_TRUE(session->Negotiated());

  // Keepalives are ignored once negotiated; messages reach the session.
  client->Receive();
  ASSERT_TRUE(client->Send(*controller, Packet(0x85, "") + Packet(0, nbt::Echo("after"))));
  std::string got;
  controller->RunUntil([&] {
    got += client->Receive();
    return got.find("after") != std::string::npos || client->eof;
  });
  EXPECT_NE(got.find("after"), std::string::npos);
  EXPECT_FALSE(client->eof);
  EXPECT_FALSE(controller->Circuits().Empty());
}

// The SMB ECHOs among the frames received so far, by their data.
size_t Echoes(const std::string& got) {
  size_t n = 0;
  for (size_t at = got.find("\xFFSMB\x2B"); at != std::string::npos; at = got.find("\xFFSMB\x2B", at + 1)) ++n;
  return n;
}

// Each turn hands the session one request of those a read brought; the
// rest wait, read, for the circuit's next turns, which need nothing more
// from its socket.
TEST_F(Circuit, RequestsReadTogetherAreServedOneATurn) {
  Start(ZnNetBIOSControllerTCPIP::sessionEngine);
  auto client = Connect();
  ASSERT_TRUE(client->Send(*controller, SessionRequest() + Packet(0, nbt::Negotiate())));
  ASSERT_TRUE(controller->RunUntil([&] { return Only()->Session() && Only()->Session()->Negotiated(); }));
  client->Receive();

  const std::string three = Packet(0, nbt::Echo("one")) + Packet(0, nbt::Echo("two")) + Packet(0, nbt::Echo("three"));
  ASSERT_EQ(send(client->fd, three.data(), three.size(), 0), ssize_t(three.size()));
  std::string got;
  ASSERT_TRUE(controller->RunUntil([&] { return Echoes(got += client->Receive()) >= 1; }));
  size_t seen = Echoes(got);
  EXPECT_EQ(seen, ZnNetBIOSCircuitTCPIP::kRequestsPerTurn);
  for (int turn = 0; turn < 20 && seen < 3; ++turn) {
    controller->Turn();
    const size_t now = Echoes(got += client->Receive());
    EXPECT_LE(now, seen + ZnNetBIOSCircuitTCPIP::kRequestsPerTurn);
    seen = now;
  }
  EXPECT_EQ(seen, 3u);
  EXPECT_LT(got.find("one"), got.find("two"));
  EXPECT_LT(got.find("two"), got.find("three"));
}

// A client that sends and never reads: once its unsent replies pass their
// bound its requests are neither read nor served, so they cost the engine
// no more; once it reads, every reply comes, in order.
TEST_F(Circuit, RequestsWaitWhileTheUnsentRepliesPassTheirBound) {
  Start(ZnNetBIOSControllerTCPIP::sessionEngine);
  Client client(port, 4096);
  ASSERT_TRUE(client.connected);
  ASSERT_TRUE(controller->RunUntil([&] { return !controller->Circuits().Empty(); }));
  ASSERT_TRUE(client.Send(*controller, SessionRequest() + Packet(0, nbt::Negotiate())));
  ASSERT_TRUE(controller->RunUntil([&] { return Only()->Session() && Only()->Session()->Negotiated(); }));
  client.Receive();

  // ECHOs of 60,000 bytes asking 16 copies each, numbered in their data.
  constexpr int kCopies = 16;
  constexpr size_t kData = 60000;
  auto echo = [&](int n) {
    std::string body(32, '\0');
    body.replace(0, 5, "\xFFSMB\x2B", 5);
    body[24] = body[25] = '\xFF';
    std::string data(kData, char('A' + n % 26));
    return Packet(0, body + std::string("\x01", 1) + char(kCopies) + '\0' + char(kData & 0xFF) + char(kData >> 8) + data);
  };
  uint64_t most = 0;
  int sent = 0;
  std::string pending;
  const unsigned int fd = unsigned(Only()->Socket().FileDescriptor());
  // Until it holds back, and some turns more.
  for (int turn = 0, after = 0; turn < 2000 && after < 20; ++turn) {
    if (pending.empty() && sent < 60) pending = echo(sent++);
    const ssize_t n = send(client.fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n > 0) pending.erase(0, size_t(n));
    controller->Turn();
    most = std::max(most, Only()->UnsentBytes());
    if (after > 0 || (most > ZnNetBIOSCircuitTCPIP::kMaxUnsentReplies && !controller->IsRegistered(fd, false))) ++after;
  }
  const uint64_t replies = kCopies * (kData + 64);
  EXPECT_LE(most, ZnNetBIOSCircuitTCPIP::kMaxUnsentReplies + replies);
  EXPECT_GT(most, ZnNetBIOSCircuitTCPIP::kMaxUnsentReplies) << "the client's buffers never filled";
  EXPECT_FALSE(controller->IsRegistered(fd, false)) << "still reading";
  if (!pending.empty()) {
    ASSERT_TRUE(client.Send(*controller, pending));
  }

  // Every request sent is answered, its copies in order, the requests in
  // the order sent.
  std::string got;
  const size_t want = size_t(sent) * kCopies;
  ASSERT_TRUE(controller->RunUntil([&] { return Echoes(got += client.Receive()) >= want; }, 20000));
  EXPECT_EQ(Echoes(got), want);
  size_t at = 0;
  for (int n = 0; n < sent; ++n) {
    for (int copy = 1; copy <= kCopies; ++copy) {
      at = got.find("\xFFSMB\x2B", at);
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(uint8_t(got[at + 33]), copy) << "request " << n;
      EXPECT_EQ(got[at + 37], char('A' + n % 26)) << "request " << n << ", copy " << copy;
      at += 37 + kData;
    }
  }
}

// The loop's clock is the test's; the sockets stay real.
class ClockedController : public TestController {
 public:
  ZnTimeVal Now() const override { return now; }
  ZnTimeVal now{1000, 0};
};

class ClockedCircuit : public Circuit {
 protected:
  // A session engine on the test's clock, with guests allowed in.
  void Start() {
    const std::string authfile = root + "/authfile";
    nbt::WriteFile(authfile, "");
    chmod(authfile.c_str(), 0600);
    Load("[smbserver/server/authentication/authfile={(" + authfile + ")}]\n" +
         "[smbserver/server/authentication/names={(*:0::0:)}]\n");
    ASSERT_EQ(ZnAuthentication::Initialise(), 1);
    clock = new ClockedController;
    controller.reset(clock);
    controller->SetMaxConnects(100);
    ASSERT_EQ(controller->Serve(ZnNetBIOSControllerTCPIP::sessionEngine, ZnInetAddr(127, 0, 0, 1), 0), 1);
    port = controller->ListeningAddress().GetPort();
  }
  // Seconds after the start.
  void At(int seconds) {
    clock->now = ZnTimeVal(1000 + seconds, 0);
    controller->RunFor(50);
  }
  // One session message and the SMB reply to it.
  sessiontest::Reply Exchange(Client& client, const std::string& smb) {
    EXPECT_TRUE(client.Send(*controller, Packet(0, smb)));
    std::string got = client.Await(*controller, 4);
    size_t length = 0;
    if (got.size() >= 4) length = size_t(uint8_t(got[1]) & 1) << 16 | size_t(uint8_t(got[2])) << 8 | uint8_t(got[3]);
    if (got.size() < 4 + length) got += client.Await(*controller, 4 + length - got.size());
    return sessiontest::Reply(got.size() >= 4 + 32 ? got.substr(4) : std::string(40, '\0'));
  }
  bool Closed(Client& client) {
    client.Receive();
    return client.eof;
  }

  ClockedController* clock = nullptr;
};

// The request time-out runs from the connection to its session request, and
// again from the session request to a logon; a logon, even one logged off
// again, ends it for good.
TEST_F(ClockedCircuit, AConnectionThatDoesNotLogOnInTimeIsClosed) {
  using sessiontest::NegotiateBytes;
  using sessiontest::NTSetup;
  const std::string report = "did not log on within 60 seconds of its session request";
  Start();
  auto silent = Connect();
  auto requestOnly = Connect();
  auto late = Connect();
  auto guest = Connect();
  ASSERT_TRUE(requestOnly->Send(*controller, SessionRequest("SERVER", "ONLYREQ")));
  EXPECT_EQ(requestOnly->Await(*controller, 4), kPositive);
  ASSERT_TRUE(guest->Send(*controller, SessionRequest("SERVER", "GUEST")));
  EXPECT_EQ(guest->Await(*controller, 4), kPositive);
  EXPECT_EQ(Exchange(*guest, NegotiateBytes({"NT LM 0.12"})).Word(0), 0);
  EXPECT_EQ(Exchange(*guest, NTSetup("visitor", "").Bytes()).Error(), 0u);

  At(10);
  sessiontest::Message logoff(sessiontest::kLogoff);
  logoff.uid = 1;
  logoff.Block(std::string("\xFF\0\0\0", 4), "");
  EXPECT_EQ(Exchange(*guest, logoff.Bytes()).Error(), 0u);

  At(30);
  ASSERT_TRUE(late->Send(*controller, SessionRequest("SERVER", "LATE")));
  EXPECT_EQ(late->Await(*controller, 4), kPositive);
  EXPECT_EQ(Exchange(*late, NegotiateBytes({"NT LM 0.12"})).Word(0), 0);

  At(59);
  EXPECT_EQ(controller->Circuits().Length(), 4u);
  At(60);
  EXPECT_TRUE(Closed(*silent));
  EXPECT_TRUE(Closed(*requestOnly));
  EXPECT_FALSE(Closed(*late)) << "its session request restarted the time-out";
  EXPECT_EQ(controller->Circuits().Length(), 2u);
  EXPECT_EQ(Count(report), 1u) << "a connection without a session request goes without a report";
  EXPECT_EQ(Count("The client ONLYREQ 127.0.0.1 " + report), 1u);

  At(89);
  EXPECT_FALSE(Closed(*late));
  At(90);
  EXPECT_TRUE(Closed(*late)) << "a negotiate is no logon";
  EXPECT_EQ(Count("The client LATE 127.0.0.1 " + report), 1u);

  At(600);
  EXPECT_FALSE(Closed(*guest));
  EXPECT_EQ(controller->Circuits().Length(), 1u);
  const std::string echoed = Exchange(*guest, nbt::Echo("still here")).raw;
  EXPECT_NE(echoed.find("still here"), std::string::npos);
}

TEST_F(Circuit, KeepalivesGoToEveryCircuit) {
  Start(ZnNetBIOSControllerTCPIP::sessionEngine, "[smbserver/netbios/ip/keepaliveinterval={(1)}]\n");
  auto client = Connect();
  ASSERT_TRUE(client->Send(*controller, SessionRequest()));
  EXPECT_EQ(client->Await(*controller, 4), kPositive);
  EXPECT_EQ(client->Await(*controller, 4, 3000), std::string("\x85\0\0\0", 4));
}

// The kernel's sizes of a TCP socket accepted on loopback with nothing set.
std::pair<unsigned int, unsigned int> KernelBufferSizes() {
  ZnSocket listener, client, accepted;
  ZnInetAddr loopback(127, 0, 0, 1), bound;
  EXPECT_EQ(listener.Bind(loopback, ZnSocket::Stream, true, 0, false), 1);
  EXPECT_EQ(listener.Listen(5), 1);
  EXPECT_EQ(listener.LocalAddress(bound), 1);
  EXPECT_EQ(client.Connect(bound), 1);
  EXPECT_EQ(accepted.AcceptFrom(listener), 1);
  return {accepted.GetReceiveBufferSize(), accepted.GetTransmitBufferSize()};
}

// The configured sizes only ever raise the buffers: with the built-in
// profile's 32768 the kernel's own (autotuned) sizes stay.
TEST_F(Circuit, SocketBuffersKeepTheKernelsSizes) {
  const auto kernel = KernelBufferSizes();
  ASSERT_GT(kernel.first, 32768u) << "a loopback socket starts larger than the profile's value";
  Start(ZnNetBIOSControllerTCPIP::sessionEngine);
  auto client = Connect();
  EXPECT_EQ(Only()->Socket().GetReceiveBufferSize(), kernel.first);
  EXPECT_EQ(Only()->Socket().GetTransmitBufferSize(), kernel.second);
}

// In a network namespace whose TCP sockets start small, a larger configured
// size is applied (the kernel reports twice what was asked).
TEST_F(Circuit, SocketBuffersGrowToTheConfiguredSizes) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  nbt::WriteFile("/proc/sys/net/ipv4/tcp_rmem", "4096 8192 6291456");
  nbt::WriteFile("/proc/sys/net/ipv4/tcp_wmem", "4096 8192 4194304");
  const auto kernel = KernelBufferSizes();
  ASSERT_LT(kernel.first, 32768u);
  Start(ZnNetBIOSControllerTCPIP::sessionEngine,
        "[smbserver/netbios/ip/netsettings/rcvbufsize={(40000)}]\n"
        "[smbserver/netbios/ip/netsettings/sndbufsize={(50000)}]\n");
  auto client = Connect();
  EXPECT_EQ(Only()->Socket().GetReceiveBufferSize(), 2 * 40000u);
  // Loopback sockets expand their send buffer when they connect, so this
  // one is asked only to be at least the configured size.
  EXPECT_GE(Only()->Socket().GetTransmitBufferSize(), 2 * 50000u);
}

// Output queued behind a client that does not read: a graceful shutdown
// delivers it before closing, an immediate one drops it.
TEST_F(Circuit, GracefulShutdownWritesQueuedOutputImmediateDropsIt) {
  Start(ZnNetBIOSControllerTCPIP::sessionEngine, "[smbserver/netbios/ip/netsettings/sndbufsize={(4096)}]\n");
  for (auto method : {ZnNetBIOSController::graceful, ZnNetBIOSController::immediate}) {
    SCOPED_TRACE(method);
    auto client = Connect();
    ASSERT_TRUE(client->Send(*controller, SessionRequest()));
    EXPECT_EQ(client->Await(*controller, 4), kPositive);
    // More than loopback's largest autotuned buffers hold on both ends.
    const size_t total = 128 * (4 + ZnNetBIOSMessage::kMaxSize);
    for (int i = 0; i < 128; ++i) {
      auto* message = new ZnNetBIOSMessage;
      ASSERT_TRUE(message->Allocate(ZnNetBIOSMessage::kMaxSize));
      std::memset(message->Data(), 'q', ZnNetBIOSMessage::kMaxSize);
      Only()->Send(message);
    }
    ASSERT_GT(Only()->QueuedPackets(), 0u);
    controller->Shutdown(method, nullptr);
    std::string got;
    controller->RunUntil(
        [&] {
          got += client->Receive();
          return client->eof;
        },
        // 16 MB through loopback: generous for a loaded machine.
        30000);
    EXPECT_TRUE(client->eof);
    if (method == ZnNetBIOSController::graceful) {
      EXPECT_EQ(got.size(), total);
    } else {
      EXPECT_LT(got.size(), total);
    }
    EXPECT_TRUE(controller->Circuits().Empty());
    ZnNetBIOSControllerTCPIP::shutdownState = 0;
  }
}

// Retarget responses of the connection manager; each row is a profile, the
// session address file, the names called and calling, and the answer.
struct RedirectCase {
  const char* name;
  std::string patterns;
  std::string sessionFile;
  const char* called;
  std::string answer;
  std::string log;
};

std::string Retarget(unsigned char a, unsigned char b, unsigned char c, unsigned char d, unsigned int port) {
  std::string body;
  body += char(a);
  body += char(b);
  body += char(c);
  body += char(d);
  body += char(port >> 8);
  body += char(port & 0xFF);
  return Packet(0x84, body);
}

TEST_F(Circuit, RedirectMode) {
  const std::vector<RedirectCase> cases = {
      {"no patterns, manager on any address", "", std::string("*:139\0", 6), "SERVER", Retarget(127, 0, 0, 1, 139), ""},
      {"no published address", "", "", "SERVER", Packet(0x83, "\x83"), "session has not registered address"},
      {"pattern to the manager", "(OTHER:*:10.9.9.9:77)(server:*:*:0)", std::string("127.0.0.1:4139\0", 15), "SERVER",
       Retarget(127, 0, 0, 1, 4139), ""},
      {"pattern with its own port", "(*:*:*:1139)", std::string("*:139\0", 6), "ANY", Retarget(127, 0, 0, 1, 1139), ""},
      {"pattern to another host", "(SERV?R:CL*:10.1.2.3:445)", std::string("*:139\0", 6), "SERVER",
       Retarget(10, 1, 2, 3, 445), ""},
      {"host without a port", "(SERVER:*:10.1.2.3:0)", std::string("*:139\0", 6), "SERVER", Packet(0x83, "\x83"),
       "Can't redirect because address \"10.1.2.3\" or port 0 is invalid."},
      {"port beyond 16 bits", "(SERVER:*:*:70000)", std::string("*:139\0", 6), "SERVER", Packet(0x83, "\x83"),
       "or port 70000 is invalid."},
      {"pattern of three fields", "(a:b:c)", std::string("*:139\0", 6), "SERVER", Retarget(127, 0, 0, 1, 139),
       "invalid redirection pattern while reading from the profile: \"a:b:c\""},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    nbt::WriteFile(sessionFile, c.sessionFile);
    Start(ZnNetBIOSControllerTCPIP::connectionManager,
          c.patterns.empty() ? "" : "[smbserver/netbios/ip/connectionmanager/redirectpatterns={" + c.patterns + "}]\n");
    const std::string before = ErrorLog();
    auto client = Connect();
    ASSERT_TRUE(client->Send(*controller, SessionRequest(c.called, "CLIENT")));
    EXPECT_EQ(client->Await(*controller, c.answer.size() + 1), c.answer);
    EXPECT_TRUE(client->eof);
    EXPECT_TRUE(controller->RunUntil([&] { return controller->Circuits().Empty(); }));
    const std::string added = ErrorLog().substr(before.size());
    if (c.log.empty()) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find(c.log), std::string::npos) << added;
    }
    controller.reset();
    ZnSMBConfig::Uninitialise();
    delete ZnLog::the_logger;
  }
}

// A session manager that comes back on another port is found again: the
// file is read afresh when it changes, and an emptied file means no address.
TEST_F(Circuit, RedirectFollowsTheSessionAddressFile) {
  nbt::WriteFile(sessionFile, std::string("*:1139\0", 7));
  Start(ZnNetBIOSControllerTCPIP::connectionManager);
  const std::vector<std::pair<std::string, std::string>> steps = {
      {std::string("*:1139\0", 7), Retarget(127, 0, 0, 1, 1139)},
      {std::string("*:2139\0", 7), Retarget(127, 0, 0, 1, 2139)},
      {"", Packet(0x83, "\x83")},
  };
  for (const auto& [file, answer] : steps) {
    nbt::WriteFile(sessionFile + ".new", file);
    ASSERT_EQ(rename((sessionFile + ".new").c_str(), sessionFile.c_str()), 0);
    auto client = Connect();
    ASSERT_TRUE(client->Send(*controller, SessionRequest()));
    EXPECT_EQ(client->Await(*controller, answer.size() + 1), answer);
  }
}

}  // namespace circuit_test
