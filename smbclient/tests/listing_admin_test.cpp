// Directory listing, file information and remote administration against a
// scripted peer: a loopback TCP server on its own thread that answers the
// session request, the log-on, and then each request with the replies the
// test gives, recording what the client sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ZnDList.h"
#include "foundation/ZnEndian.h"
#include "smbclient/ZnSMBCObjects.h"
#include "smbclient/ZnSMBClient.h"
#include "smbclient/generated/smbclientvalues.h"
#include "system/ZnEventLoop.h"
#include "system/ZnInetAddr.h"
#include "system/ZnMachine.h"

namespace listing_admin_test {
namespace {

using Bytes = std::vector<uint8_t>;
using V = ZnSMBClientValues;
using Result = ZnSMBClient::Result;

// Two different ids, so that a test can tell from a request's header which tree the client sent it
// on.
constexpr uint16_t kIpcTid = 7, kDiskTid = 9;
// The unit is minutes and west is positive, hence the minus sign. On the wire it is the 16-bit
// value 0xFEB6; a reader that took it as unsigned would get 65206.
constexpr int16_t kZoneWest = -330;  // half past five hours east of UTC

// The cast picks how many bytes ZnAppend adds and keeps the low 16 bits of v.
void Put16(Bytes& b, uint32_t v) { ZnAppend(b, static_cast<uint16_t>(v)); }
void Put32(Bytes& b, uint32_t v) { ZnAppend(b, v); }
void Put64(Bytes& b, uint64_t v) { ZnAppend(b, v); }
void PutText(Bytes& b, const std::string& s, bool zero = true) {
  b.insert(b.end(), s.begin(), s.end());
  // Callers pass false for names in fixed-width fields, which they then fill up with zeros by
  // resizing.
  if (zero) b.push_back(0);
}
uint16_t Get16(const Bytes& b, size_t at) { return ZnLEReader(b).At<uint16_t>(at).value(); }
uint32_t Get32(const Bytes& b, size_t at) { return ZnLEReader(b).At<uint32_t>(at).value(); }

// One reply: the command, its error, words and byte area; the header's tid,
// pid, uid and mid are those of the request unless a tid is given.
struct Reply {
  uint8_t command = 0;
  uint8_t errclass = 0;
  uint16_t errcode = 0;
  Bytes words;
  Bytes bytes;
  // Any negative value means the request's own tid is echoed.
  int tid = -1;
};

// Puts the 32-byte header, word count, words, byte count and bytes together from a Reply. The
// request is needed for the ids that are echoed from it.
Bytes Message(const Reply& r, const Bytes& request) {
  Bytes m = {0xFF, 'S', 'M', 'B', r.command, r.errclass, 0};
  Put16(m, r.errcode);
  m.push_back(0x80);  // a reply
  Put16(m, 0x0001);   // long names, 8-bit strings
  // Twelve bytes are written so far; this zeroes the next twelve so that the tid lands at offset
  // 24.
  m.resize(24, 0);
  Put16(m, r.tid >= 0 ? static_cast<uint32_t>(r.tid) : Get16(request, 24));
  // The pid, uid and mid stand at 26, 28 and 30 in request and reply alike. They must come back
  // unchanged, the mid above all, as it pairs a reply with its request.
  for (size_t at : {26, 28, 30}) Put16(m, Get16(request, at));
  // The count is in words, so r.words must have an even number of bytes; an odd one would be left
  // out of the count and shift what follows.
  m.push_back(static_cast<uint8_t>(r.words.size() / 2));
  m.insert(m.end(), r.words.begin(), r.words.end());
  Put16(m, static_cast<uint32_t>(r.bytes.size()));
  m.insert(m.end(), r.bytes.begin(), r.bytes.end());
  return m;
}

// A TRANSACTION or TRANSACTION2 reply carrying the parameter and data
// blocks whole, or one piece of them at the given displacements.
Reply TransReply(uint8_t command, const Bytes& params, const Bytes& data, uint32_t totalParams = UINT32_MAX,
                 uint32_t totalData = UINT32_MAX, uint32_t paramDisp = 0, uint32_t dataDisp = 0) {
  // The totals default to the sizes of the blocks given, which makes a complete reply. A test that
  // splits a reply passes the full totals with each piece, and displacements that say where the
  // piece belongs.
  Reply r;
  r.command = command;
  // Offsets in the reply count from the start of the SMB header: 32 of header, 1 of word count,
  // ten words and 2 of byte count make 55. With the pad byte, the parameters start at 56.
  const uint32_t base = 32 + 1 + 20 + 2;
  const uint32_t paramAt = base + 1;  // one pad byte
  const uint32_t dataAt = paramAt + static_cast<uint32_t>(params.size());
  Put16(r.words, totalParams == UINT32_MAX ? params.size() : totalParams);
  Put16(r.words, totalData == UINT32_MAX ? data.size() : totalData);
  Put16(r.words, 0);
  Put16(r.words, static_cast<uint32_t>(params.size()));
  // An absent block has offset 0 as well as count 0.
  Put16(r.words, params.empty() ? 0 : paramAt);
  Put16(r.words, paramDisp);
  Put16(r.words, static_cast<uint32_t>(data.size()));
  Put16(r.words, data.empty() ? 0 : dataAt);
  Put16(r.words, dataDisp);
  Put16(r.words, 0);  // no setup words
  // The pad byte that paramAt allows for; the two have to change together.
  r.bytes.push_back(0);
  r.bytes.insert(r.bytes.end(), params.begin(), params.end());
  r.bytes.insert(r.bytes.end(), data.begin(), data.end());
  return r;
}

Reply Trans2(const Bytes& params, const Bytes& data) { return TransReply(V::CmdTrans2, params, data); }
Reply Rap(const Bytes& params, const Bytes& data) { return TransReply(V::CmdTrans, params, data); }

Reply Error(uint8_t command, uint8_t errclass, uint16_t errcode) {
  Reply r;
  r.command = command;
  r.errclass = errclass;
  r.errcode = errcode;
  return r;
}

// The parameter and data blocks of a TRANSACTION or TRANSACTION2 request
// (the message without its session header), and its setup words.
struct TransRequest {
  uint8_t command = 0;
  uint16_t tid = 0;
  Bytes setup, params, data;
};

// Undoes what the client packed. The words start at 33, after header and word count, and the block
// offsets count from the header, which is index 0 here because ReadPacket strips the session
// header.
TransRequest Parse(const Bytes& m) {
  TransRequest t;
  t.command = m.at(4);
  t.tid = Get16(m, 24);
  const size_t words = 33;
  const uint16_t pc = Get16(m, words + 18), po = Get16(m, words + 20);
  const uint16_t dc = Get16(m, words + 22), dof = Get16(m, words + 24);
  const uint8_t sc = m.at(words + 26);
  // Setup words are kept as bytes, low byte first, so a setup word of 1 compares equal to {1, 0}.
  for (uint8_t i = 0; i < sc; ++i) Put16(t.setup, Get16(m, words + 28 + 2 * i));
  if (pc != 0) t.params.assign(m.begin() + po, m.begin() + po + pc);
  if (dc != 0) t.data.assign(m.begin() + dof, m.begin() + dof + dc);
  return t;
}

// The scripted peer. Each step answers one request with its replies (none:
// the peer stays silent).
class Peer {
 public:
  using Step = std::function<std::vector<Reply>(const Bytes& request)>;

  // Listening starts here, before there is a thread, so a client that connects early waits in the
  // queue until Serve accepts it. LogOn comes last and puts its steps ahead of those a test adds.
  Peer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then tells which.
    // Tests can run side by side without fighting over a port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(listener_, 1), 0);
    LogOn();
  }
  ~Peer() {
    // The thread uses both sockets, so it has to end before they are closed.
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }

  // Steps are answered in the order they were added. Add them all before Start, because the thread
  // walks steps_ without a lock.
  void Then(Step step) { steps_.push_back(std::move(step)); }
  void Then(std::vector<Reply> replies) {
    // The replies are captured by value, as the step runs later and on the other thread.
    steps_.push_back([replies](const Bytes&) { return replies; });
  }
  void Start() {
    thread_ = std::thread([this] { Serve(); });
  }
  // Waits for the thread; the requests it saw after the log-on.
  const std::vector<Bytes>& Finish() {
    // The thread fills requests_ without a lock, so the join is what makes reading it here sound.
    if (thread_.joinable()) thread_.join();
    return requests_;
  }
  uint16_t Port() const { return port_; }

 private:
  // Queues the three answers a log-on takes: negotiate, session setup and the connection to the
  // IPC tree.
  void LogOn() {
    Then([](const Bytes&) {
      Reply r;
      r.command = V::CmdNegotiate;
      Put16(r.words, 2);     // NT LM 0.12
      r.words.push_back(3);  // user level, encrypted passwords
      Put16(r.words, 50);
      Put16(r.words, 1);
      Put32(r.words, 4096);
      Put32(r.words, 65536);
      Put32(r.words, 0);
      Put32(r.words, 0);  // no Unicode
      Put64(r.words, 0);
      Put16(r.words, static_cast<uint16_t>(kZoneWest));
      // The length of the challenge, the eight bytes that open the byte area ahead of the domain
      // name. It also brings the words to 34 bytes, an even number as Message needs.
      r.words.push_back(8);
      r.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
      PutText(r.bytes, "DOM");
      return std::vector<Reply>{r};
    });
    Then([](const Bytes&) {
      Reply r;
      r.command = V::CmdSessionSetupX;
      // An AndX block with no chained command, 0xFF and three zeros, then one word of 0.
      r.words = {0xFF, 0, 0, 0, 0, 0};
      PutText(r.bytes, "Unix");
      PutText(r.bytes, "Peer");
      PutText(r.bytes, "DOM");
      return std::vector<Reply>{r};
    });
    Then([](const Bytes&) {
      Reply r;
      r.command = V::CmdTreeConnectX;
      // Here the reply sets the tid instead of echoing it; the client has to use this id for its
      // later requests on the tree.
      r.tid = kIpcTid;
      r.words = {0xFF, 0, 0, 0, 1, 0};
      PutText(r.bytes, "IPC");
      PutText(r.bytes, "");
      return std::vector<Reply>{r};
    });
    // Requests up to this index belong to the log-on, and Serve does not record them.
    loggedOn_ = steps_.size();
  }

  // TCP may hand over a packet in parts, so this reads on until n bytes are in. It gives up when
  // nothing arrives for five seconds, at the end of the connection or on an error. For n of 0 it
  // succeeds at once.
  bool ReadFully(uint8_t* to, size_t n) {
    while (n != 0) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return false;
      const ssize_t got = ::read(conn_, to, n);
      if (got <= 0) return false;
      to += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  bool ReadPacket(uint8_t& type, Bytes& body) {
    uint8_t h[4];
    if (!ReadFully(h, 4)) return false;
    type = h[0];
    // The length has 17 bits: the low bit of the second byte on top, then two bytes with the high
    // one first. For example 0, 1, 0, 5 is type 0 with 65536 + 5 = 65541 bytes.
    body.resize((size_t{h[1]} & 1) << 16 | size_t{h[2]} << 8 | h[3]);
    return ReadFully(body.data(), body.size());
  }

  void Send(uint8_t type, const Bytes& body) {
    // The reverse of ReadPacket's header; bit 16 of the size goes into the second byte.
    Bytes p = {type, static_cast<uint8_t>(body.size() >> 16 & 1), static_cast<uint8_t>(body.size() >> 8),
               static_cast<uint8_t>(body.size())};
    p.insert(p.end(), body.begin(), body.end());
    EXPECT_EQ(::write(conn_, p.data(), p.size()), static_cast<ssize_t>(p.size()));
  }

  // The thread's whole life: accept one client, grant its session, answer a request per step, then
  // wait for the client to go. The waits for a connection and for input are limited to five
  // seconds, so a client that fails cannot hang the join for good.
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    uint8_t type = 0;
    Bytes body;
    // 0x81 asks for a session and 0x82 grants it. This exchange comes before any SMB message and
    // is not one of the steps.
    if (!ReadPacket(type, body) || type != 0x81) return;
    Send(0x82, {});
    for (size_t i = 0; i < steps_.size(); ++i) {
      if (!ReadPacket(type, body)) return;
      if (i >= loggedOn_) requests_.push_back(body);
      // One request may get several replies, each with that request's ids. That is how a
      // transaction arrives in pieces.
      for (const Reply& r : steps_[i](body)) Send(0, Message(r, body));
    }
    // Let the client read the last replies before the connection ends.
    ::shutdown(conn_, SHUT_WR);
    // Waits for the client to close its side, or for the time limit; what it reads, if anything,
    // is not used.
    ReadPacket(type, body);
  }

  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  size_t loggedOn_ = 0;
  std::vector<Step> steps_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

// A client logged on to the peer, with the disk tree kDiskTid connected.
class Session {
 public:
  // Queues the tree connection's answer at once, so a Session has to be made before the test adds
  // its own steps to the peer. With disk false there is no such step, and Open connects no tree.
  explicit Session(Peer& peer, bool disk = true) : peer_(peer), loop_(nullptr), client_(&loop_) {
    client_.TimeoutDelay(3);
    if (disk) {
      peer.Then([](const Bytes&) {
        Reply r;
        r.command = V::CmdTreeConnectX;
        r.tid = kDiskTid;
        r.words = {0xFF, 0, 0, 0, 1, 0};
        PutText(r.bytes, "A:");
        PutText(r.bytes, "NTFS");
        return std::vector<Reply>{r};
      });
    }
    disk_ = disk;
  }

  // Starts the peer and logs on; the first request the script answers
  // after that is the tree connection's (when asked for), then the test's.
  void Open() {
    // The peer must be running first: with a null callback OpenSession comes back with its final
    // result, which depends on the peer's answers.
    peer_.Start();
    ZnInetAddr address(127, 0, 0, 1);
    address.Port(peer_.Port());
    ZnMachine server(ZnUniString("PEER"), ZnMachine::kServer);
    server.Name(address);
    // A failed ASSERT leaves Open, not the test that called it. The test goes on and fails at its
    // own first request.
    ASSERT_EQ(client_.OpenSession(server, ZnUniString("TEST"), ZnUniString("user"), ZnUniString("pw"), nullptr), 0)
        << Text();
    tree_ = ZnSMBCTreeObject(server, ZnUniString("SHARE"));
    if (disk_) {
      // The tree is filled in by the call: the tid the peer gave is what the tests later find in
      // tree_ and in objects made from it.
      ASSERT_EQ(client_.TreeConnect(tree_, ZnUniString(), nullptr), 0) << Text();
    }
  }

  std::string Text() const {
    const ZnByteBuffer b = client_.ReasonAsString().AsEncoding(46, 0);
    return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
  }

  // The requests the test's steps answered (the tree connection's left out).
  std::vector<Bytes> Requests() {
    // After its last step the peer waits for the client to leave. Disconnecting first ends that
    // wait, so that Finish can join without sitting out the time limit.
    client_.Disconnect();
    std::vector<Bytes> r = peer_.Finish();
    // The tree connection is the fourth request, after the three the peer leaves out, so it was
    // recorded first.
    if (disk_ && !r.empty()) r.erase(r.begin());
    return r;
  }

  ZnSMBClient& Client() { return client_; }
  ZnEventLoop& Loop() { return loop_; }
  const ZnSMBCTreeObject& Tree() const { return tree_; }

 private:
  // The peer is only referred to, so it must be declared before the Session and outlive it. The
  // client is given the loop's address, which is why loop_ stands before client_: members are
  // built in this order and destroyed in reverse.
  Peer& peer_;
  ZnEventLoop loop_;
  ZnSMBClient client_;
  ZnSMBCTreeObject tree_;
  bool disk_ = true;
};

// ---- Directory listing ----

struct Entry {
  std::string name;
  uint32_t index;
  uint64_t size = 0;
  uint32_t attr = 0x20;
};

// Both-directory entries (level 0x104) with 8-bit names; a next-entry
// offset of 0 on the last, or on the one given.
Bytes Entries(const std::vector<Entry>& entries, int zeroAt = -1) {
  // Lays the entries end to end, each a fixed part of 94 bytes, the name with its zero, and
  // padding.
  Bytes out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    Bytes b;
    // The size is rounded up to a multiple of 4. For "f0" it is 94 + 2 + 1 = 97, which becomes
    // 100.
    const uint32_t size = static_cast<uint32_t>((94 + e.name.size() + 1 + 3) & ~size_t{3});
    // The offset counts from the start of this entry. A zero before the last entry, placed by
    // zeroAt, makes a page whose count promises more than the chain reaches.
    Put32(b, i + 1 == entries.size() || static_cast<int>(i) == zeroAt ? 0 : size);
    Put32(b, e.index);
    // Times are in units of 100 ns since 1601; the constant is the distance from there to 1970.
    // The index is added as seconds, so each entry's time shows which entry it came from.
    for (int t = 0; t < 4; ++t) Put64(b, 116444736000000000ULL + uint64_t{1700000000 + e.index} * 10000000);
    Put64(b, e.size);
    Put64(b, 4096);
    Put32(b, e.attr);
    Put32(b, static_cast<uint32_t>(e.name.size()));
    Put32(b, 0);
    b.push_back(0);  // no short name
    b.push_back(0);
    // Fills the unused short name field, 24 bytes after the 70 written so far.
    b.resize(94, 0);
    PutText(b, e.name);
    b.resize(size, 0);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::vector<Entry> Numbered(uint32_t from, uint32_t n) {
  std::vector<Entry> out;
  // File i is named "f" plus i, has size i and resume key 100 + i. With the key unlike the number,
  // a client that sent back a position instead of the key would be found out.
  for (uint32_t i = from; i < from + n; ++i) out.push_back({"f" + std::to_string(i), 100 + i, i});
  return out;
}

// The parameter block that answers the first request of a search: search id, entry count, end flag
// and two zero words.
Bytes FindFirstParams(uint16_t sid, uint16_t count, uint16_t eos) {
  Bytes p;
  Put16(p, sid);
  Put16(p, count);
  Put16(p, eos);
  Put16(p, 0);
  Put16(p, 0);
  return p;
}

// The same block without the search id, as later pages do not repeat it. A client that used one
// layout for both would read the count from the wrong place.
Bytes FindNextParams(uint16_t count, uint16_t eos) {
  Bytes p;
  Put16(p, count);
  Put16(p, eos);
  Put16(p, 0);
  Put16(p, 0);
  return p;
}

std::vector<std::string> Names(ZnDList<ZnSMBCFileObject>& list) {
  std::vector<std::string> out;
  ZnDListIterator<ZnSMBCFileObject> it(list);
  // The iterator starts before the first entry, so the first step lands on it.
  while (it++) {
    const ZnByteBuffer b = it.Current()->path.AsEncoding(46, 0);
    out.emplace_back(reinterpret_cast<const char*>(b.Data()), b.Length());
  }
  return out;
}

std::string Text8(const Bytes& b, size_t from) {
  std::string s;
  // Stops at the zero, or at the end of the block when there is none.
  for (size_t i = from; i < b.size() && b[i] != 0; ++i) s += static_cast<char>(b[i]);
  return s;
}

Result List(Session& s, const char* dir, const char* pattern, ZnDList<ZnSMBCFileObject>& list) {
  const ZnSMBCDirectoryObject d(s.Tree(), ZnUniString(dir), V::AccessRead);
  return s.Client().ListDirectory(d, list, ZnUniString(pattern), nullptr);
}

TEST(ClientListing, PagesThroughFindNextWithTheResumeKeyAndSearchId) {
  Peer peer;
  Session s(peer);
  const auto first = Numbered(0, 20), second = Numbered(20, 3);
  // Twenty entries with the end flag at 0 make the client ask for more; the second page has three
  // and sets the flag.
  peer.Then({Trans2(FindFirstParams(0x2A, 20, 0), Entries(first))});
  peer.Then({Trans2(FindNextParams(3, 1), Entries(second))});
  s.Open();
  ZnDList<ZnSMBCFileObject> list(10);
  ASSERT_EQ(List(s, "\\dir", "*", list), 0) << s.Text();
  std::vector<std::string> want;
  for (uint32_t i = 0; i < 23; ++i) want.push_back("f" + std::to_string(i));
  EXPECT_EQ(Names(list), want);
  ZnDListIterator<ZnSMBCFileObject> it(list);
  while (it++) {
    const ZnSMBCFileObject& f = *it.Current();
    // A listed file has not been opened: it has the invalid handle 0xFFFF but already carries the
    // tree's id, so it can be used for later calls.
    EXPECT_EQ(f.fid, 0xFFFF);
    EXPECT_EQ(f.open, 0u);
    EXPECT_EQ(f.access, static_cast<uint32_t>(V::AccessReadWrite));
    EXPECT_EQ(f.tid, kDiskTid);
    EXPECT_EQ(f.attribs.archive(), 1);
  }
  EXPECT_EQ(Member(5, list)->size, 5u);
  // Entry 5 has index 105, hence 1700000000 + 105.
  EXPECT_EQ(Member(5, list)->modtime.Seconds(), 1700000105u);

  const auto requests = s.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const TransRequest ff = Parse(requests[0]), fn = Parse(requests[1]);
  EXPECT_EQ(ff.setup, (Bytes{1, 0}));
  EXPECT_EQ(Get16(ff.params, 0), 0x37);  // every attribute but volume
  EXPECT_EQ(Get16(ff.params, 2), 20);
  EXPECT_EQ(Get16(ff.params, 4), 0x06);  // close at end, resume keys
  EXPECT_EQ(Get16(ff.params, 6), 0x104);
  // The name follows four words and a 4-byte field, 12 bytes in all. In the next-page request it
  // is at 12 too, but there the key takes the 4 bytes.
  EXPECT_EQ(Text8(ff.params, 12), "\\dir\\*");
  EXPECT_EQ(fn.setup, (Bytes{2, 0}));
  EXPECT_EQ(Get16(fn.params, 0), 0x2A);
  EXPECT_EQ(Get16(fn.params, 2), 20);
  EXPECT_EQ(Get16(fn.params, 4), 0x104);
  EXPECT_EQ(Get32(fn.params, 6), 119u);   // the twentieth entry's key
  // The 0x06 of the first request plus 0x08.
  EXPECT_EQ(Get16(fn.params, 10), 0x0E);  // and continue
  // The later request carries the directory without the pattern.
  EXPECT_EQ(Text8(fn.params, 12), "\\dir");
}

TEST(ClientListing, SearchNameJoinsDirectoryAndPattern) {
  // A backslash is put between directory and pattern when the directory does not end in one; an
  // empty directory gives a search in the root.
  const struct {
    const char* dir;
    const char* pattern;
    const char* sent;
  } cases[] = {{"\\dir", "*", "\\dir\\*"}, {"\\dir\\", "*", "\\dir\\*"}, {"", "*.txt", "\\*.txt"}};
  for (const auto& c : cases) {
    Peer peer;
    Session s(peer);
    // No entries and the end flag set, so the search is over after a single request.
    peer.Then({Trans2(FindFirstParams(1, 0, 1), {})});
    s.Open();
    ZnDList<ZnSMBCFileObject> list(10);
    EXPECT_EQ(List(s, c.dir, c.pattern, list), 0) << s.Text();
    const auto requests = s.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Text8(Parse(requests[0]).params, 12), c.sent) << c.dir;
  }
}

TEST(ClientListing, EndsAtNoMoreFilesACountOfZeroOrTheEndFlag) {
  // Error class 1 with code 18 means no more files. It ends a listing and is not a failure,
  // whether it answers the first request or a later one. The last case has a full page of 20 with
  // the end flag, and the flag wins.
  const struct {
    const char* what;
    std::vector<std::vector<Reply>> replies;
    size_t entries;
  } cases[] = {
      {"no more files at once", {{Error(V::CmdTrans2, 1, 18)}}, 0},
      {"no more files on the next page",
       {{Trans2(FindFirstParams(3, 2, 0), Entries(Numbered(0, 2)))}, {Error(V::CmdTrans2, 1, 18)}},
       2},
      {"a count of 0",
       {{Trans2(FindFirstParams(3, 2, 0), Entries(Numbered(0, 2)))}, {Trans2(FindNextParams(0, 0), {})}},
       2},
      {"the end flag, whatever the count", {{Trans2(FindFirstParams(3, 20, 1), Entries(Numbered(0, 20)))}}, 20},
  };
  for (const auto& c : cases) {
    Peer peer;
    Session s(peer);
    for (const auto& r : c.replies) peer.Then(r);
    s.Open();
    ZnDList<ZnSMBCFileObject> list(10);
    EXPECT_EQ(List(s, "\\d", "*", list), 0) << c.what << ": " << s.Text();
    EXPECT_EQ(s.Client().Reason(), V::ErrNone) << c.what;
    EXPECT_EQ(list.Length(), c.entries) << c.what;
    // As many requests as scripted answers: the client did not stop before it had seen the end.
    EXPECT_EQ(s.Requests().size(), c.replies.size()) << c.what;
  }
}

TEST(ClientListing, MalformedPagesFailKeepingWhatWasRead) {
  const struct {
    const char* what;
    Reply reply;
    V::Reason reason;
    size_t kept;
  } cases[] = {
      {"more entries counted than sent", Trans2(FindFirstParams(3, 4, 1), Entries(Numbered(0, 2))), V::ErrRead, 2},
      {"an entry pointing at itself", Trans2(FindFirstParams(3, 3, 1), Entries(Numbered(0, 3), 0)), V::ErrRead, 1},
      {"a parameter block too short", Trans2(Bytes{1, 0, 2, 0}, Entries(Numbered(0, 2))), V::ErrRead, 0},
      {"another error", Error(V::CmdTrans2, 1, 5), V::ErrSMB, 0},
  };
  // In the first case both real entries are kept before the missing third is noticed. In the
  // second the first entry's offset of 0 stops the walk after one. A parameter block of 4 bytes
  // instead of 10 fails before any entry is read. Error 1/5, unlike 1/18, is a true failure.
  for (const auto& c : cases) {
    Peer peer;
    Session s(peer);
    peer.Then({c.reply});
    s.Open();
    ZnDList<ZnSMBCFileObject> list(10);
    EXPECT_EQ(List(s, "\\d", "*", list), 2) << c.what;
    EXPECT_EQ(s.Client().Reason(), c.reason) << c.what << ": " << s.Text();
    EXPECT_EQ(list.Length(), c.kept) << c.what;
    // Called for its effect: it disconnects and joins the peer's thread.
    s.Requests();
  }
}

// With a callback the call returns 1 and the callback hears 0 once, after
// both pages.
class Ends : public ZnCallback<Result> {
 public:
  explicit Ends(ZnEventLoop& loop) : loop_(loop) {}
  void Dispatch(Result r) override {
    results.push_back(static_cast<int>(r));
    // Lets EnterEventLoop return to the test; without it the loop would keep running after the
    // result.
    loop_.ExitEventLoop(0);
  }
  std::vector<int> results;

 private:
  ZnEventLoop& loop_;
};

TEST(ClientListing, CallbackHearsTheEndOnceAfterEveryPage) {
  Peer peer;
  Session s(peer);
  peer.Then({Trans2(FindFirstParams(4, 20, 0), Entries(Numbered(0, 20)))});
  peer.Then({Trans2(FindNextParams(1, 1), Entries(Numbered(20, 1)))});
  s.Open();
  ZnDList<ZnSMBCFileObject> list(10);
  Ends ends(s.Loop());
  const ZnSMBCDirectoryObject d(s.Tree(), ZnUniString("\\d"), V::AccessRead);
  // 1 means the request is under way and the result will come through the callback. The list and
  // the callback must live until then.
  ASSERT_EQ(s.Client().ListDirectory(d, list, ZnUniString("*"), &ends), 1);
  s.Loop().EnterEventLoop();
  EXPECT_EQ(ends.results, std::vector<int>{0});
  EXPECT_EQ(list.Length(), 21u);
  s.Requests();
  // Checked again after the disconnect, which must not report the finished call a second time.
  EXPECT_EQ(ends.results.size(), 1u);
}

TEST(ClientListing, UnknownTreeFailsAtTheCall) {
  Peer peer;
  Session s(peer);
  s.Open();
  ZnSMBCDirectoryObject d(s.Tree(), ZnUniString("\\"), V::AccessRead);
  // A tid that no tree connection returned.
  d.tid = 1234;
  ZnDList<ZnSMBCFileObject> list(10);
  // A call that fails at once reports it by its return value, 2, and must leave the callback alone
  // even though one was given.
  ZnStaticCallback<Result> never([](ZnCallback<Result>*, Result) { FAIL() << "called"; });
  EXPECT_EQ(s.Client().ListDirectory(d, list, ZnUniString("*"), &never), 2);
  EXPECT_EQ(s.Client().Reason(), V::ErrBadTID);
  // The refusal happens before anything is sent.
  EXPECT_TRUE(s.Requests().empty());
}

// ---- File information ----

Bytes StandardInfo() {
  Bytes b;
  // 2023-11-14 22:13:20 UTC is 2023-11-15 03:43:20 at +05:30.
  for (int i = 0; i < 3; ++i) {
    // DOS date: years since 1980 from bit 9, the month from bit 5, then the day; 43 stands for
    // 2023.
    Put16(b, (43 << 9) | (11 << 5) | 15);
    // DOS time: hours from bit 11, minutes from bit 5, then seconds halved, so 20 is stored as 10
    // and odd seconds cannot be expressed.
    Put16(b, (3 << 11) | (43 << 5) | (20 / 2));
  }
  Put32(b, 1234);
  Put32(b, 4096);
  // Read-only, 0x01, and archive, 0x20.
  Put16(b, 0x21);
  return b;
}

Bytes BasicInfo() {
  Bytes b;
  // Creation, access, write and change time, in UTC. The first three differ, so a client that
  // mixed them up would fail; the change time equals the write time.
  for (uint64_t s : {1600000000u, 1650000000u, 1700000000u, 1700000000u})
    Put64(b, 116444736000000000ULL + s * 10000000);
  Put16(b, 0x01);
  Put16(b, 0);
  return b;
}

Bytes SizeInfo() {
  Bytes b;
  Put64(b, 8192);
  // More than 32 bits can hold, so a size cut to its low half would show.
  Put64(b, 5000000000ULL);
  Put32(b, 1);
  b.push_back(0);
  b.push_back(0);
  return b;
}

TEST(ClientFileInfo, EachLevelFillsWhatItCarries) {
  // The sizes, times and attributes expected after a reply at each level. The values 77, 0x10, 5,
  // 6 and 7 are those the object starts with and mean that the level left the field alone.
  const struct {
    uint32_t level;
    Bytes data;
    uint64_t size;
    uint16_t attr;
    uint32_t mtime, atime, ctime;
  } cases[] = {
      {1, StandardInfo(), 1234, 0x21, 1700000000, 1700000000, 1700000000},
      {257, BasicInfo(), 77, 0x01, 1700000000, 1650000000, 1600000000},
      {258, SizeInfo(), 5000000000ULL, 0x10, 5, 6, 7},
      {260, {}, 77, 0x10, 5, 6, 7},
  };
  for (const auto& c : cases) {
    Peer peer;
    Session s(peer);
    peer.Then({Trans2(Bytes{0, 0}, c.data)});
    s.Open();
    ZnSMBCFileObject f(s.Tree(), ZnUniString("\\a.txt"), V::AccessRead);
    f.size = 77;
    f.attribs.directory(1);
    f.modtime = ZnTimeVal(5, 0);
    f.accesstime = ZnTimeVal(6, 0);
    f.createtime = ZnTimeVal(7, 0);
    ASSERT_EQ(s.Client().GetFileInfo(f, static_cast<V::FileInfoLevel>(c.level), nullptr), 0)
        << c.level << ": " << s.Text();
    EXPECT_EQ(f.size, c.size) << c.level;
    // Puts three flags back at their attribute bits, 0, 4 and 5. Level 1 replaces the preset
    // directory flag, giving 0x21. Level 258 keeps it at 0x10 although the reply's last byte is 0,
    // so that byte is not applied to the attributes.
    EXPECT_EQ(f.attribs.readonly() | f.attribs.directory() << 4 | f.attribs.archive() << 5, c.attr) << c.level;
    EXPECT_EQ(f.modtime.Seconds(), c.mtime) << c.level;
    EXPECT_EQ(f.accesstime.Seconds(), c.atime) << c.level;
    EXPECT_EQ(f.createtime.Seconds(), c.ctime) << c.level;
    const auto requests = s.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const TransRequest q = Parse(requests[0]);
    EXPECT_EQ(q.setup, (Bytes{5, 0}));
    EXPECT_EQ(Get16(q.params, 0), c.level);
    // After the level word and four more bytes.
    EXPECT_EQ(Text8(q.params, 6), "\\a.txt");
  }
}

TEST(ClientFileInfo, SetFileInfoByHandleOrByPath) {
  for (const bool open : {true, false}) {
    Peer peer;
    Session s(peer);
    peer.Then({Trans2(Bytes{0, 0}, {})});
    s.Open();
    ZnSMBCFileObject f(s.Tree(), ZnUniString("\\b.txt"), V::AccessReadWrite);
    // The handle is set in both runs, so it is the open flag that decides between handle and path.
    f.fid = 0x4321;
    f.open = open ? 1 : 0;
    f.attribs.readonly(1);
    f.createtime = ZnTimeVal(1600000000, 0);
    f.accesstime = ZnTimeVal(1650000000, 0);
    f.modtime = ZnTimeVal(1700000000, 0);
    ASSERT_EQ(s.Client().SetFileInfo(f, nullptr), 0) << s.Text();
    const auto requests = s.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const TransRequest q = Parse(requests[0]);
    if (open) {
      // Subcommand 8 names the file by its handle, with level 257 and times in UTC. The data are
      // the very bytes the reading test takes in, with the modification time sent as the change
      // time too.
      EXPECT_EQ(q.setup, (Bytes{8, 0}));
      EXPECT_EQ(Get16(q.params, 0), 0x4321);
      EXPECT_EQ(Get16(q.params, 2), 257);
      EXPECT_EQ(q.data, BasicInfo());
    } else {
      // Subcommand 6 names the file by its path and uses level 1, with its DOS dates.
      EXPECT_EQ(q.setup, (Bytes{6, 0}));
      EXPECT_EQ(Get16(q.params, 0), 1);
      EXPECT_EQ(Text8(q.params, 6), "\\b.txt");
      // Dates and times in the server's zone, east of UTC.
      ASSERT_EQ(q.data.size(), 22u);
      // The third pair of date and time, the modification time. 22:13:20 UTC plus 330 minutes is
      // 03:43:20 on the next day, so both the hour and the day have to change.
      EXPECT_EQ(Get16(q.data, 8), (43 << 9) | (11 << 5) | 15);
      EXPECT_EQ(Get16(q.data, 10), (3 << 11) | (43 << 5) | 10);
      EXPECT_EQ(Get16(q.data, 20), 0x01);
    }
  }
}

// ---- Remote administration ----

Bytes RapParams(uint16_t status, uint16_t converter, uint16_t entries) {
  // Status, converter, and the number of entries twice: those returned and those available.
  Bytes p;
  Put16(p, status);
  Put16(p, converter);
  Put16(p, entries);
  Put16(p, entries);
  return p;
}

// One share entry of 20 bytes: the name padded to 14, the type, and a pointer to the comment,
// which lies elsewhere in the data.
Bytes ShareEntry(const std::string& name, uint16_t type, uint32_t comment) {
  Bytes b;
  PutText(b, name, false);
  b.resize(14, 0);
  Put16(b, type);
  Put32(b, comment);
  return b;
}

TEST(ClientAdmin, ListSharesTakesMoreDataSkipsOddTypesAndReadsComments) {
  Peer peer;
  Session s(peer, false);
  // Pointers in the data are in the server's own terms. The client takes the converter off to get
  // an offset: 0x100 + 100 less 0x100 is 100.
  const uint16_t converter = 0x100;
  Bytes data = ShareEntry("public", 0, converter + 100);
  for (const Bytes& e : {ShareEntry("lp", 1, 0), ShareEntry("weird", 7, 0), ShareEntry("IPC$", 3, converter + 100)})
    data.insert(data.end(), e.begin(), e.end());
  // Four entries take 80 bytes; the padding puts the comment at 100, where two of the pointers
  // lead. A pointer of 0 means no comment.
  data.resize(100, 0);
  PutText(data, "files");
  // Status 234 says there is more data than fitted. The call still succeeds with the entries that
  // came.
  peer.Then({Rap(RapParams(234, converter, 4), data)});
  s.Open();
  ZnDList<ZnSMBCShareObject> shares(10);
  ASSERT_EQ(s.Client().ListShares(shares, nullptr), 0) << s.Text();
  // Four were sent, but type 7 is not a known kind and is passed over without failing the rest.
  ASSERT_EQ(shares.Length(), 3u);
  const struct {
    const char* name;
    uint32_t service;
    const char* comment;
  } want[] = {{"PUBLIC", 0, "files"}, {"LP", 1, ""}, {"IPC$", 3, "files"}};
  for (unsigned i = 0; i < 3; ++i) {
    const ZnSMBCShareObject& sh = *Member(i, shares);
    EXPECT_TRUE(sh.sharename == ZnUniString(want[i].name)) << i;
    EXPECT_EQ(sh.service, want[i].service);
    EXPECT_TRUE(sh.comment == ZnUniString(want[i].comment)) << i;
    EXPECT_EQ(sh.tid, 0xFFFF);
  }
  const auto requests = s.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const TransRequest q = Parse(requests[0]);
  EXPECT_EQ(q.tid, kIpcTid);
  EXPECT_EQ(Get16(q.params, 0), 0);
  EXPECT_EQ(Text8(q.params, 2), "WrLeh");
  // The descriptor spells out the entry: 13 bytes, 1 byte, a word and a 4-byte pointer, the 20
  // bytes ShareEntry writes.
  EXPECT_EQ(Text8(q.params, 8), "B13BWz");
  // The two strings end at 2 + 6 + 7 = 15; the level and the size of the reply buffer follow.
  EXPECT_EQ(Get16(q.params, 15), 1);
  EXPECT_EQ(Get16(q.params, 17), 4096);
}

TEST(ClientAdmin, ListServersFallsBackToLevelOneUpperCasingTheDomain) {
  // Either status to the first request makes the client ask again at the lower level.
  for (const uint16_t refusal : {uint16_t{50}, uint16_t{124}}) {
    Peer peer;
    Session s(peer, false);
    Bytes entry;
    PutText(entry, "HOST", false);
    // A level 1 entry: the name in 16 bytes, two version bytes, the type and a comment pointer. It
    // has no address, so the address is expected to be 0.
    entry.resize(16, 0);
    entry.push_back(4);
    entry.push_back(9);
    Put32(entry, 0x00011003);
    Put32(entry, 0);
    peer.Then({Rap(Bytes{static_cast<uint8_t>(refusal), 0}, {})});
    peer.Then({Rap(RapParams(0, 0, 1), entry)});
    s.Open();
    ZnDList<ZnSMBCServerObject> servers(10);
    ASSERT_EQ(s.Client().ListServers(ZnUniString("work"), servers, 0xFFFFFFFF, true, nullptr), 0) << s.Text();
    ASSERT_EQ(servers.Length(), 1u);
    const ZnSMBCServerObject& sv = *Member(0, servers);
    EXPECT_TRUE(sv.name == ZnUniString("HOST"));
    EXPECT_EQ(sv.major, 4);
    EXPECT_EQ(sv.minor, 9);
    EXPECT_EQ(sv.type, 0x00011003u);
    EXPECT_EQ(sv.address.AsUint32(), 0u);
    const auto requests = s.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const struct {
      uint16_t level;
      const char* descriptor;
    } sent[] = {{100, "B16BBDDz"}, {1, "B16BBDz"}};
    for (unsigned i = 0; i < 2; ++i) {
      const TransRequest q = Parse(requests[i]);
      EXPECT_EQ(Text8(q.params, 10), sent[i].descriptor);
      // The level follows the descriptor's zero; after it come the buffer size at +2, the server
      // type mask at +4 and the domain at +8. The descriptors differ in length, so this is worked
      // out for each request.
      const size_t at = 10 + std::strlen(sent[i].descriptor) + 1;
      EXPECT_EQ(Get16(q.params, at), sent[i].level);
      EXPECT_EQ(Get32(q.params, at + 4), 0xFFFFFFFFu);
      EXPECT_EQ(Text8(q.params, at + 8), "WORK");
    }
  }
}

TEST(ClientAdmin, ListServersKeepsWhatFitsAndRefusesLyingCounts) {
  Bytes entry;
  PutText(entry, "CHOST", false);
  entry.resize(16, 0);
  entry.push_back(6);
  entry.push_back(1);
  Put32(entry, 0x00011003);
  // The four address bytes come in reverse, the last number first.
  entry.insert(entry.end(), {2, 113, 0, 203});
  Put32(entry, 0);
  {
    // "More data": the entries that fitted, with the status kept.
    Peer peer;
    Session s(peer, false);
    peer.Then({Rap(RapParams(234, 0, 1), entry)});
    s.Open();
    ZnDList<ZnSMBCServerObject> servers(4);
    // The last argument is the reply buffer size, which the request must carry as given.
    ASSERT_EQ(s.Client().ListServers(ZnUniString("WG2"), servers, 0xFFFFFFFF, true, nullptr, 65535), 0) << s.Text();
    ASSERT_EQ(servers.Length(), 1u);
    EXPECT_EQ(Member(0, servers)->address.AsUint32(), ZnInetAddr(203, 0, 113, 2).AsUint32());
    // The call succeeds, but the status stays readable so that a caller can tell the list is
    // incomplete.
    EXPECT_EQ(s.Client().IPCError(), 234u);
    const auto requests = s.Requests();
    // 234 is no refusal of the level, so there is no second request.
    ASSERT_EQ(requests.size(), 1u);
    const TransRequest q = Parse(requests[0]);
    const size_t at = 10 + std::strlen("B16BBDDz") + 1;
    EXPECT_EQ(Get16(q.params, at + 2), 65535);
  }
  {
    // More entries counted than sent: refused, nothing read past the data.
    Peer peer;
    Session s(peer, false);
    // Forty entries are claimed and the data hold one, 30 bytes.
    peer.Then({Rap(RapParams(0, 0, 40), entry)});
    s.Open();
    ZnDList<ZnSMBCServerObject> servers(4);
    EXPECT_EQ(s.Client().ListServers(ZnUniString("WG2"), servers, 0xFFFFFFFF, true, nullptr), 2);
    s.Requests();
  }
}

TEST(ClientAdmin, ServerTimeTakesASignedZoneAndTheHundredths) {
  Peer peer;
  Session s(peer, false);
  Bytes tod;
  Put32(tod, 1700000000);
  Put32(tod, 123456789);  // a millisecond counter, not the time
  // Hour, minute, second and hundredths. The hundredths are the part the client takes besides the
  // seconds: 50 becomes 500000 microseconds.
  tod.insert(tod.end(), {22, 13, 20, 50});
  Put16(tod, static_cast<uint16_t>(kZoneWest));
  Put16(tod, 310);
  tod.insert(tod.end(), {14, 11});
  Put16(tod, 2023);
  tod.push_back(2);
  peer.Then({Rap(Bytes{0, 0, 0, 0}, tod)});
  s.Open();
  ZnSMBCTimeObject t;
  ASSERT_EQ(s.Client().GetServerTime(t, nullptr), 0) << s.Text();
  EXPECT_EQ(t.time.Seconds(), 1700000000u);
  EXPECT_EQ(t.time.Micro(), 500000u);
  // -330 minutes times 60. The sign has to survive the 16-bit field, and the seconds since 1970
  // are not shifted by the zone.
  EXPECT_EQ(t.zone, -19800);
  s.Requests();
}

// A user record of 86 bytes: the name in 22, three pointers, and the privilege at 34. The rest is
// zero but for one byte.
Bytes UserInfo(uint16_t priv) {
  Bytes b;
  PutText(b, "root", false);
  b.resize(22, 0);
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, 0);
  Put16(b, priv);
  b.resize(86, 0);
  b[78] = 168;  // units per week
  return b;
}

TEST(ClientAdmin, UserInfoStatusesAndPrivileges) {
  const struct {
    Bytes params;
    uint16_t priv;
    int result;
    V::Reason reason;
    uint32_t ipc;
  } cases[] = {
      {{0, 0, 0, 0, 0x56, 0}, 2, 0, V::ErrNone, 0},
      {{0, 0, 0, 0, 0x56, 0}, 3, 2, V::ErrRead, 0},
      {{0xAD, 0x08}, 1, 2, V::ErrIPC, 2221},
  };
  // Privilege 2 is accepted; 3 is out of range and counts as a malformed reply, although the
  // status is 0. In the last case the status bytes AD 08 make 0x08AD, 2221, which is reported as a
  // remote error and kept for IPCError.
  for (const auto& c : cases) {
    Peer peer;
    Session s(peer, false);
    peer.Then({Rap(c.params, UserInfo(c.priv))});
    s.Open();
    ZnSMBCUserObject u;
    u.name = ZnUniString("root");
    // A value that none of the replies holds, so a result of 2 must have been written by the call.
    u.privilege = 9;
    EXPECT_EQ(static_cast<int>(s.Client().GetUserInfo(u, nullptr)), c.result) << s.Text();
    EXPECT_EQ(s.Client().Reason(), c.reason) << s.Text();
    if (c.result == 0) {
      EXPECT_EQ(u.privilege, c.priv);
    }
    if (c.reason == V::ErrIPC) {
      EXPECT_EQ(s.Client().IPCError(), c.ipc);
    }
    s.Requests();
  }
}

// One queue record of 44 bytes, then a 74-byte record per job, then the document name that all the
// jobs point to.
Bytes QueueWithJobs(const std::vector<std::pair<uint16_t, uint16_t>>& jobs, uint16_t converter) {
  Bytes b;
  PutText(b, "lp", false);
  b.resize(14, 0);
  Put16(b, 5);
  Put16(b, 0);
  Put16(b, 0);
  for (int i = 0; i < 5; ++i) Put32(b, 0);
  Put16(b, 1);  // paused
  Put16(b, static_cast<uint16_t>(jobs.size()));
  for (const auto& [id, status] : jobs) {
    Bytes j;
    Put16(j, id);
    PutText(j, "alice", false);
    // Id, user name and two more fixed-width fields fill 50 bytes.
    j.resize(2 + 22 + 16 + 10, 0);
    Put32(j, 0);
    Put16(j, 1);
    Put16(j, status);
    Put32(j, 0);
    Put32(j, 1700000000);
    Put32(j, 999);
    // With the converter taken off, this is offset 300, where the document name is put below.
    Put32(j, converter + 300);
    b.insert(b.end(), j.begin(), j.end());
  }
  // Three jobs end at 44 + 3 × 74 = 266. A fourth would reach 340, and this resize would cut it
  // off, so use at most three.
  b.resize(300, 0);
  PutText(b, "report.txt");
  return b;
}

TEST(ClientAdmin, PrintQueueJobsAndTheirStatuses) {
  Peer peer;
  Session s(peer, false);
  peer.Then({Rap(Bytes{0, 0, 0x10, 0, 0, 0}, QueueWithJobs({{11, 0x04}, {12, 0x10}, {13, 0x01}}, 0x10))});
  s.Open();
  ZnSMBCPrinterObject printer;
  printer.queuename = ZnUniString("lp");
  ZnDList<ZnSMBCSpoolFileObject> jobs(10);
  ASSERT_EQ(s.Client().GetPrintQueue(printer, jobs, nullptr), 0) << s.Text();
  EXPECT_EQ(printer.status, 1u);
  ASSERT_EQ(jobs.Length(), 3u);
  // The job's status bits map to the client's own values: 0x04 is complete, 0x10 an error and 0x01
  // paused.
  const uint32_t statuses[] = {V::SpoolComplete, V::SpoolError, V::SpoolPaused};
  for (unsigned i = 0; i < 3; ++i) {
    const ZnSMBCSpoolFileObject& j = *Member(i, jobs);
    EXPECT_EQ(j.jobid, 11 + i);
    EXPECT_EQ(j.status, statuses[i]) << i;
    EXPECT_TRUE(j.username == ZnUniString("alice"));
    EXPECT_TRUE(j.path == ZnUniString("report.txt"));
    EXPECT_EQ(j.size, 999u);
    EXPECT_EQ(j.modtime.Seconds(), 1700000000u);
    EXPECT_EQ(j.tid, kIpcTid);
  }
  s.Requests();
}

Reply IoctlJobId(uint16_t id) {
  Reply r;
  r.command = V::CmdIoctl;
  // Header, word count, eight words, byte count and one pad byte: the job id is at 52.
  const uint32_t dataAt = 32 + 1 + 16 + 2 + 1;
  Put16(r.words, 0);
  Put16(r.words, 2);
  Put16(r.words, 0);
  Put16(r.words, 0);
  Put16(r.words, 0);
  Put16(r.words, 2);
  Put16(r.words, dataAt);
  Put16(r.words, 0);
  r.bytes = {0, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
  return r;
}

TEST(ClientAdmin, ModifyPrintJobCombinations) {
  // Each case gives the peer's answers and what must be left in the job. It starts with id 77 and
  // open 1, so those values in a row mean the call did not touch them.
  const struct {
    const char* what;
    V::LanmanIPC function;
    bool ask;
    std::vector<std::vector<Reply>> replies;
    int result;
    std::vector<uint8_t> commands;
    uint16_t jobid;
    uint32_t open;
  } cases[] = {
      {"queue info without asking", V::IPCDOSPrintGetInfo, false, {}, 2, {}, 77, 1},
      {"queue info asking", V::IPCDOSPrintGetInfo, true, {{IoctlJobId(5)}}, 0, {V::CmdIoctl}, 5, 1},
      {"delete", V::IPCDOSPrintJobDel, false, {{Rap(Bytes{0, 0}, {})}}, 0, {V::CmdTrans}, 77, 0},
      {"pause asking, even for job 0",
       V::IPCDOSPrintJobPause,
       true,
       {{IoctlJobId(0)}, {Rap(Bytes{0, 0}, {})}},
       0,
       {V::CmdIoctl, V::CmdTrans},
       0,
       1},
      {"continue refused", V::IPCDOSPrintJobContinue, false, {{Rap(Bytes{0x32, 0}, {})}}, 2, {V::CmdTrans}, 77, 1},
  };
  // Queue info without asking fails before sending. With asking, the id comes from the control
  // request and no transaction follows. A deletion clears the open flag. An id of 0 is taken as
  // valid and passed on. A refusal, status 0x32, leaves the job as it was.
  for (const auto& c : cases) {
    Peer peer;
    Session s(peer, false);
    for (const auto& r : c.replies) peer.Then(r);
    s.Open();
    ZnSMBCSpoolFileObject job;
    job.jobid = 77;
    job.fid = 3;
    job.open = 1;
    EXPECT_EQ(static_cast<int>(s.Client().ModifyPrintJob(job, c.function, c.ask, nullptr)), c.result)
        << c.what << ": " << s.Text();
    EXPECT_EQ(job.jobid, c.jobid) << c.what;
    EXPECT_EQ(job.open, c.open) << c.what;
    const auto requests = s.Requests();
    // An ASSERT, since the loop below indexes both lists by the same number.
    ASSERT_EQ(requests.size(), c.commands.size()) << c.what;
    for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].at(4), c.commands[i]) << c.what;
    // The test for empty comes first because back() on an empty vector is undefined.
    if (!c.commands.empty() && c.commands.back() == V::CmdTrans) {
      const TransRequest q = Parse(requests.back());
      EXPECT_EQ(Get16(q.params, 0), static_cast<uint16_t>(c.function)) << c.what;
      EXPECT_EQ(Get16(q.params, 5), c.jobid) << c.what;  // after "W" and ""
    }
  }
}

TEST(ClientAdmin, TransactionGathersPiecesByDisplacement) {
  Peer peer;
  Session s(peer);
  // Two replies to one request. The first brings 2 of 4 parameter bytes and 1 of 2 data bytes at
  // displacement 0; the second puts the rest at 2 and 1. The client must wait until both totals
  // are reached.
  peer.Then({TransReply(V::CmdTrans, {1, 2}, {9}, 4, 2, 0, 0), TransReply(V::CmdTrans, {3, 4}, {10}, 4, 2, 2, 1)});
  s.Open();
  ZnByteBuffer setupOut, paramsOut, dataOut;
  // A leftover byte in the output buffer: the result must replace it, not be added after it.
  paramsOut.Append(0xEE);
  ZnByteBuffer params;
  params.Append(0x42);
  ASSERT_EQ(s.Client().Transaction(s.Tree(), ZnUniString("\\PIPE\\X"), ZnByteBuffer(), params, ZnByteBuffer(), setupOut,
                                   paramsOut, dataOut, nullptr),
            0)
      << s.Text();
  EXPECT_EQ(Bytes(paramsOut.Data(), paramsOut.Data() + paramsOut.Length()), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Bytes(dataOut.Data(), dataOut.Data() + dataOut.Length()), (Bytes{9, 10}));
  EXPECT_EQ(setupOut.Length(), 0u);
  const auto requests = s.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const TransRequest q = Parse(requests[0]);
  // The request goes out on the tree that was passed in, here the disk tree, whereas ListShares
  // above used the IPC tree.
  EXPECT_EQ(q.tid, kDiskTid);
  EXPECT_EQ(q.params, (Bytes{0x42}));
}

}  // namespace
}  // namespace listing_admin_test
