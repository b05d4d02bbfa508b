// The name-query client against scripted responders on port 137, each test
// in a private network namespace entered by its own thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "netbios/ZnNBTNameQuery.h"
#include "netbios/tests/nbt_bytes.h"
#include "netbios/tests/query_wait.h"
#include "system/ZnEventLoop.h"

namespace namequery_test {
namespace {

using nbt_bytes::Bytes;
using nbt_bytes::Header;
using nbt_bytes::Name;
using nbt_bytes::Resource;
using nbt_bytes::U16;
using nbt_bytes::U32;
using nbt_bytes::operator+;
using query_wait::Outcome;

// Runs body on a thread of its own inside a new network namespace with lo up.
void InPrivateNetwork(const std::function<void()>& body) {
  // unshare(CLONE_NEWNET) moves just the calling thread, so the rest of the test process stays in
  // its network. Each test gets its own loopback and can bind port 137 without meeting a real name
  // service or another test.
  std::thread t([&body] {
    if (unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare: " << std::strerror(errno);
      return;
    }
    const int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ioctl(ctl, SIOCGIFFLAGS, &ifr);
    // A new network namespace starts with lo down. The flags are read first and IFF_UP added, so
    // the others keep their values.
    ifr.ifr_flags |= IFF_UP;
    ioctl(ctl, SIOCSIFFLAGS, &ifr);
    close(ctl);
    body();
  });
  // The thread holds body by reference, and the callers' lambdas may refer to their own locals, so
  // this must not return before the thread has ended.
  t.join();
}

int NameSocket(const char* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(137);
  inet_pton(AF_INET, address, &sin.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) ADD_FAILURE() << "bind " << address;
  return fd;
}

struct Seen {
  Bytes bytes;
  sockaddr_in from{};
};

// Answers every request that reaches 127.0.0.1:137 with the replies the
// script makes, each sent from 127.0.0.1 or 127.0.0.2 as it says.
class Responder {
 public:
  struct Reply {
    Bytes bytes;
    bool fromOther = false;
  };
  using Script = std::function<std::vector<Reply>(const Bytes& request)>;

  Responder(ZnEventLoopBase& loop, Script script)
      : loop_(loop), script_(std::move(script)), main_(NameSocket("127.0.0.1")), other_(NameSocket("127.0.0.2")) {
    // callback_ is initialised before the constructor body runs, so it is ready when registered
    // here. The loop is kept by reference and must outlive the responder; the tests declare it
    // first.
    loop_.AddFileEvent(static_cast<unsigned>(main_), true, false, &callback_);
  }
  ~Responder() {
    // The event is taken off the loop before the socket is closed, so the loop doesn't keep
    // watching a descriptor number that may be reused.
    loop_.RemoveFileEvent(static_cast<unsigned>(main_), true, false, &callback_);
    close(main_);
    close(other_);
  }

  // Requests in order of arrival, recorded before the script answers them; the tests use its size
  // to count what the client sent.
  std::vector<Seen> seen;

 private:
  void OnRequest(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch event) {
    if (event != ZnEvent::Happened) return;
    Seen s;
    // Room for the datagram; below, the buffer is cut to the length received, so comparisons see
    // the request's exact bytes.
    s.bytes.resize(2048);
    socklen_t len = sizeof s.from;
    const ssize_t n = recvfrom(main_, s.bytes.data(), s.bytes.size(), 0, reinterpret_cast<sockaddr*>(&s.from), &len);
    if (n < 0) return;
    s.bytes.resize(static_cast<size_t>(n));
    seen.push_back(s);
    // Replies go out in the order the script lists them, which lets a test put a forged one ahead
    // of the real one. Both sockets use source port 137, so a reply marked fromOther differs in
    // its source address alone.
    for (const Reply& r : script_(s.bytes)) {
      sendto(r.fromOther ? other_ : main_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&s.from),
             sizeof s.from);
    }
  }

  ZnEventLoopBase& loop_;
  Script script_;
  int main_;
  int other_;
  ZnSimpleCallback<ZnEvent::cbdispatch, Responder> callback_{this, &Responder::OnRequest};
};

void RunFor(ZnEventLoop& loop, uint32_t seconds) { query_wait::RunFor(loop, ZnTimeVal(seconds, 0)); }

// The id is the first two bytes, high byte first: 0x12 0x34 gives 0x1234. The buffer must hold at
// least two bytes.
uint16_t IdOf(const Bytes& b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

// Works on a copy, so a script can build an answer with no id and stamp it with the one the
// request carried.
Bytes WithId(Bytes b, uint16_t id) {
  b[0] = static_cast<unsigned char>(id >> 8);
  b[1] = static_cast<unsigned char>(id);
  return b;
}

// Builds a positive answer by default. Each address takes six bytes, two zero flag bytes and four
// of address, so two addresses give a data length of 12. The ignored cases vary the flags: 0x8503
// carries an error code, and 0x0500 lacks the response bit.
Bytes NBAnswer(const std::string& name, uint8_t type, std::vector<uint32_t> addresses, uint16_t flags = 0x8500) {
  Bytes rdata;
  for (uint32_t a : addresses) rdata = rdata + U16(0) + U32(a);
  return Header(flags, 0, 1, 0, 0) + Resource(Name(name, type), 0x20, U16(static_cast<uint32_t>(rdata.size())) + rdata);
}

ZnDList<ZnInetAddr> To(const char* address) {
  ZnDList<ZnInetAddr> list(2);
  ZnInetAddr a;
  a.FromString(address, false);
  list.Insert(a);
  return list;
}

const ZnTimeVal kShort(0, 200000);
const ZnMachine kServer("SERVERB", ZnMachine::kServer);

// The replies are built from the id because the client picks it, and the test learns it when the
// request arrives.
struct IgnoredCase {
  const char* what;
  std::function<std::vector<Responder::Reply>(uint16_t id)> replies;
};

class NameQueryIgnores : public ::testing::TestWithParam<IgnoredCase> {};

// Each reply is one a forger or a confused host could send: none may end the
// query, which then fails by time-out.
TEST_P(NameQueryIgnores, AnswerThatDoesNotMatch) {
  // A reference is enough even though the body runs on another thread, because InPrivateNetwork
  // joins it before this test returns.
  const IgnoredCase& c = GetParam();
  InPrivateNetwork([&c] {
    ZnEventLoop loop(nullptr);
    Responder responder(loop, [&c](const Bytes& req) { return c.replies(IdOf(req)); });
    ZnNBTNameQuery query(&loop, 0);
    Outcome outcome{&loop};
    ZnSimpleCallback<bool, Outcome> cb(&outcome, &Outcome::On);
    // With no retries there is one request and one time-out, so a rejected reply leads to a single
    // failure callback.
    ASSERT_EQ(query.Lookup(kServer, To("127.0.0.1"), &cb, 0, kShort, false), 1);
    RunFor(loop, 5);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(query.Result(), nullptr);
    ZnDList<ZnInetAddr> out(2);
    // A leftover entry in the list: LookupResults must return 0 and also empty it, so a caller
    // can't take old addresses for an answer.
    out.Insert(ZnInetAddr(1, 2, 3, 4));
    EXPECT_EQ(query.LookupResults(out), 0);
    EXPECT_TRUE(out.Empty());
  });
}

using R = Responder::Reply;
// Apart from the negative case, which also has no address, each reply is an acceptable answer with
// one property spoiled, so a failure points to the check that let it through.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameQueryIgnores,
    ::testing::Values(
        IgnoredCase{
            "wrong id",
            [](uint16_t id) { return std::vector<R>{{WithId(NBAnswer("SERVERB", 0x20, {0x7F000001}), id ^ 1)}}; }},
        IgnoredCase{"other sender",
                    [](uint16_t id) {
                      return std::vector<R>{{WithId(NBAnswer("SERVERB", 0x20, {0x7F000001}), id), true}};
                    }},
        IgnoredCase{"other name",
                    [](uint16_t id) { return std::vector<R>{{WithId(NBAnswer("EVIL", 0x20, {0x7F000001}), id)}}; }},
        IgnoredCase{"other type",
                    [](uint16_t id) { return std::vector<R>{{WithId(NBAnswer("SERVERB", 0x1C, {0x7F000001}), id)}}; }},
        IgnoredCase{"negative",
                    [](uint16_t id) { return std::vector<R>{{WithId(NBAnswer("SERVERB", 0x20, {}, 0x8503), id)}}; }},
        IgnoredCase{
            "a request",
            [](uint16_t id) { return std::vector<R>{{WithId(NBAnswer("SERVERB", 0x20, {0x7F000001}, 0x0500), id)}}; }},
        IgnoredCase{"two records",
                    [](uint16_t id) {
                      Bytes one = NBAnswer("SERVERB", 0x20, {0x7F000001});
                      // Appends the record a second time without its 12-byte header. Byte 7 is the
                      // low byte of the answer count, so the header then announces both records.
                      Bytes two = one + Bytes(one.begin() + 12, one.end());
                      two[7] = 2;
                      return std::vector<R>{{WithId(two, id)}};
                    }},
        IgnoredCase{"cut short",
                    [](uint16_t id) {
                      Bytes b = WithId(NBAnswer("SERVERB", 0x20, {0x7F000001}), id);
                      // The record still claims six data bytes, but three of them are gone.
                      b.resize(b.size() - 3);
                      return std::vector<R>{{b}};
                    }}),
    [](const auto& info) {
      // Test names may hold letters, digits and underscores, so "wrong id" becomes wrong_id.
      std::string n = info.param.what;
      for (char& c : n)
        if (c == ' ') c = '_';
      return n;
    });

TEST(NameQueryClient, AcceptsTheMatchingAnswerAfterForgeries) {
  InPrivateNetwork([] {
    ZnEventLoop loop(nullptr);
    Responder responder(loop, [](const Bytes& req) {
      const uint16_t id = IdOf(req);
      return std::vector<R>{{WithId(NBAnswer("SERVERB", 0x20, {0x0A000009}), id), true},
                            {WithId(NBAnswer("SERVERB", 0x20, {0x7F000001, 0x7F000003}), id)}};
    });
    ZnNBTNameQuery query(&loop, 137);
    Outcome outcome{&loop};
    ZnSimpleCallback<bool, Outcome> cb(&outcome, &Outcome::On);
    ASSERT_EQ(query.Lookup(kServer, To("127.0.0.1"), &cb, 2, kShort, true), 1);
    RunFor(loop, 5);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.result);
    EXPECT_NE(query.LocalAddress().GetPort(), 137u);
    ZnDList<ZnInetAddr> out(2);
    ASSERT_EQ(query.LookupResults(out), 1);
    ASSERT_EQ(out.Length(), 2u);
    EXPECT_EQ(Member(0, out)->AsString(true), ZnUniString("127.0.0.1:0"));
    EXPECT_EQ(Member(1, out)->AsString(true), ZnUniString("127.0.0.3:0"));
    // The request: RD and B set, one NB question for SERVERB<20>.
    ASSERT_EQ(responder.seen.size(), 1u);
    // A single request was seen although two retries were allowed, since the accepted answer ended
    // the query. The comparisons start at byte 2 because the id isn't known in advance.
    const Bytes& req = responder.seen[0].bytes;
    EXPECT_EQ(Bytes(req.begin() + 2, req.begin() + 12), U16(0x0110) + U16(1) + U16(0) + U16(0) + U16(0));
    EXPECT_EQ(Bytes(req.begin() + 12, req.end()), Name("SERVERB", 0x20) + U16(0x20) + U16(1));
    EXPECT_EQ(query.Operation(), ZnNBTNameQuery::kNone);
  });
}

TEST(NameQueryClient, SilentAddressGetsRetriesPlusOneRequestsAndOneFailure) {
  InPrivateNetwork([] {
    ZnEventLoop loop(nullptr);
    Responder responder(loop, [](const Bytes&) { return std::vector<R>{}; });
    ZnNBTNameQuery query(&loop, 0);
    query.SetDefaults(2, ZnTimeVal(0, 100000));
    Outcome outcome{&loop};
    ZnSimpleCallback<bool, Outcome> cb(&outcome, &Outcome::On);
    // A retry count of -1 and a zero time-out select the values given to SetDefaults: two retries
    // after the first request make the three requests expected below.
    ASSERT_EQ(query.Lookup(kServer, To("127.0.0.1"), &cb, -1, ZnTimeVal(0, 0), false), 1);
    RunFor(loop, 5);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.result);
    ASSERT_EQ(responder.seen.size(), 3u);
    // Retries repeat the request byte for byte, id included, so a late answer to an earlier try
    // still matches.
    EXPECT_EQ(responder.seen[0].bytes, responder.seen[2].bytes);
    // The loop is idle again: nothing of the query is left registered.
    RunFor(loop, 1);
    EXPECT_EQ(outcome.calls, 1);
  });
}

TEST(NameQueryClient, FreshIdsAndAReplacedQueryNeverCallsBack) {
  InPrivateNetwork([] {
    ZnEventLoop loop(nullptr);
    Responder responder(loop, [](const Bytes& req) {
      return std::vector<R>{{WithId(NBAnswer("SERVERB", 0x20, {0x7F000001}), IdOf(req))}};
    });
    ZnNBTNameQuery query(&loop, 0);
    Outcome first{&loop};
    Outcome second{&loop};
    ZnSimpleCallback<bool, Outcome> cb1(&first, &Outcome::On);
    ZnSimpleCallback<bool, Outcome> cb2(&second, &Outcome::On);
    ASSERT_EQ(query.Lookup(kServer, To("127.0.0.1"), &cb1, 0, kShort, false), 1);
    // Starts before the loop has run, so it replaces the first query while that one is pending.
    // Both requests still reach the responder, and both are answered.
    ASSERT_EQ(query.Lookup(kServer, To("127.0.0.1"), &cb2, 0, kShort, false), 1);
    RunFor(loop, 5);
    // Extra running time, in which a late answer to the replaced query could still trigger a
    // callback that must not come.
    RunFor(loop, 1);
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 1);
    EXPECT_TRUE(second.result);
    ASSERT_EQ(responder.seen.size(), 2u);
    // With a different id for each query, the answer to the replaced one can't be taken for the
    // answer to the new one.
    EXPECT_NE(IdOf(responder.seen[0].bytes), IdOf(responder.seen[1].bytes));
  });
}

// Nothing is sent, so no private network is needed. The failure shows in the return value alone,
// so a caller that waits for the callback without checking it would wait in vain.
TEST(NameQueryClient, EmptyListFailsWithoutCallback) {
  ZnEventLoop loop(nullptr);
  ZnNBTNameQuery query(&loop, 0);
  Outcome outcome{&loop};
  ZnSimpleCallback<bool, Outcome> cb(&outcome, &Outcome::On);
  EXPECT_EQ(query.Lookup(kServer, ZnDList<ZnInetAddr>(2), &cb, 0, kShort, false), 0);
  EXPECT_EQ(query.Operation(), ZnNBTNameQuery::kNone);
  EXPECT_EQ(outcome.calls, 0);
}

// Builds a node status reply listing two names. Each entry is 15 characters padded with spaces, a
// suffix byte and two flag bytes, 18 in all. With the count byte and 46 zero bytes at the end the
// data is 1 + 36 + 46 = 83 bytes long.
Bytes NodeStatusAnswer(const Bytes& questionName) {
  auto entry = [](std::string n, uint8_t suffix, uint16_t flags) {
    n.resize(15, ' ');
    return Bytes(n.begin(), n.end()) + Bytes{suffix} + U16(flags);
  };
  Bytes names = entry("SERVERB", 0x20, 0x0400) + entry("TESTWG", 0x00, 0x8400);
  Bytes rdata = Bytes{2} + names + Bytes(46, 0);
  return Header(0x8400, 0, 1, 0, 0) + questionName + U16(0x21) + U16(1) + U32(0) +
         U16(static_cast<uint32_t>(rdata.size())) + rdata;
}

TEST(NameQueryClient, NodeStatusAsksTheWildcardAndListsNames) {
  InPrivateNetwork([] {
    ZnEventLoop loop(nullptr);
    Responder responder(loop, [](const Bytes& req) {
      // The question name comes back as asked.
      const Bytes name(req.begin() + 12, req.begin() + 12 + 34);
      return std::vector<R>{{WithId(NodeStatusAnswer(name), IdOf(req)), true},
                            {WithId(NodeStatusAnswer(name), IdOf(req))}};
    });
    ZnNBTNameQuery query(&loop, 0);
    Outcome outcome{&loop};
    ZnSimpleCallback<bool, Outcome> cb(&outcome, &Outcome::On);
    // The target has no name, just an address set through Name(at), which is where the request
    // goes.
    ZnMachine target("", ZnMachine::kWorkstation);
    ZnInetAddr at(127, 0, 0, 1);
    target.Name(at);
    ASSERT_EQ(query.NodeStatus(target, &cb, 0, kShort, false), 1);
    RunFor(loop, 5);
    // An ASSERT, since the request and the names examined below are of use only after a successful
    // answer.
    ASSERT_TRUE(outcome.result);
    const Bytes& req = responder.seen.at(0).bytes;
    // RD clear, one NBSTAT question for "*" padded with zero bytes.
    EXPECT_EQ(Bytes(req.begin() + 2, req.begin() + 4), U16(0));
    // Each byte is written as two letters, one per half, counted from 'A'. The "*" is 0x2A, so 2
    // gives C and 10 gives K; each of the 15 zero bytes gives AA. That makes the 32 characters
    // announced by the first byte.
    Bytes star{32, 'C', 'K'};
    for (int i = 0; i < 15; ++i) star = star + Bytes{'A', 'A'};
    star.push_back(0);
    EXPECT_EQ(Bytes(req.begin() + 12, req.end()), star + U16(0x21) + U16(1));
    ZnDList<ZnMachine> names(2);
    ASSERT_EQ(query.NodeStatusResults(names), 1);
    ASSERT_EQ(names.Length(), 2u);
    EXPECT_EQ(Member(0, names)->TrimmedName(), ZnUniString("SERVERB"));
    // The type is the suffix byte from the entry, and the trimmed name has lost its padding
    // spaces.
    EXPECT_EQ(Member(0, names)->Type(), 0x20);
    EXPECT_EQ(Member(1, names)->TrimmedName(), ZnUniString("TESTWG"));
    // The reply came from port 137, but the listed machines carry port 139 with the responder's
    // address.
    EXPECT_EQ(Member(1, names)->Address().AsString(true), ZnUniString("127.0.0.1:139"));
  });
}

}  // namespace
}  // namespace namequery_test
