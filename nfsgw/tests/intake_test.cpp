// The gateway's intake and state machine, fed datagrams without a socket:
// who is answered, the root rule, the duplicate-request cache, the users'
// level of the tree as LOOKUP, READDIR, GETATTR and STATFS see it, and every
// procedure's end above the shares.
#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "nfsgw/ZnSMBNFSConfig.h"
#include "nfsgw/ZnSMBNFSFileSystem.h"
#include "nfsgw/ZnSMBNFSServer.h"

namespace intake_test {
namespace {

using Bytes = std::vector<unsigned char>;

// The RPC program number of NFS, which Call sends together with protocol version 2.
constexpr uint32_t kNfs = 100003;
// Not a real uid but the mark that makes Call send AUTH_NULL; all ones leaves 0 free to mean root.
constexpr uint32_t kNobody = 0xFFFFFFFFu;

// Appends v with its high byte first, as XDR wants: 100003 is 0x186A3 and goes out as 00 01 86 A3.
void Word(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
}

// Writes an XDR string as length, bytes and zero padding. The padding is worked out from the size
// of the whole buffer, so b must already be a multiple of 4 long. "alice" takes 4 + 5 + 3 = 12
// bytes.
void Text(Bytes& b, const std::string& s) {
  Word(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4) b.push_back(0);
}

// NFS version 2 handles are 32 opaque bytes, so one repeated fill byte is enough to tell two
// handles apart.
Bytes Handle(uint8_t fill) { return Bytes(32, fill); }

// A call with AUTH_UNIX for uid, or AUTH_NULL when uid is kNobody.
Bytes Call(uint32_t xid, uint32_t proc, const Bytes& args, uint32_t uid = 0) {
  Bytes b;
  // The fixed head of an RPC call: transaction id, 0 for a call, RPC version 2, program, program
  // version 2, procedure.
  for (uint32_t w : {xid, 0u, 2u, kNfs, 2u, proc}) Word(b, w);
  if (uid == kNobody) {
    Word(b, 0);
    Word(b, 0);
  } else {
    // The credential is built apart because its byte length goes out ahead of it. With "client" as
    // the machine name it is 4 + 12 + 4 + 4 + 4 = 28 bytes: stamp, name, uid, gid and an empty
    // list of further groups.
    Bytes body;
    Word(body, 1);  // stamp
    Text(body, "client");
    Word(body, uid);
    Word(body, uid);
    Word(body, 0);
    Word(b, 1);
    Word(b, static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
  }
  // These two zeros are the verifier, flavour AUTH_NULL with no body; the procedure's arguments
  // must start right behind it.
  Word(b, 0);
  Word(b, 0);
  b.insert(b.end(), args.begin(), args.end());
  return b;
}

Bytes Dirop(const Bytes& handle, const std::string& name) {
  Bytes b = handle;
  Text(b, name);
  return b;
}

// Only appends two words to whatever it is given, so a test can also nest it to build other
// argument lists.
Bytes Readdir(const Bytes& handle, uint32_t cookie, uint32_t count) {
  Bytes b = handle;
  Word(b, cookie);
  Word(b, count);
  return b;
}

// Holds one of three outcomes: no reply (seen is false), a denied call (seen, with authStat set),
// or a reply whose results can be read with At.
struct Answer {
  bool seen = false;
  bool accepted = false;
  uint32_t authStat = 0;
  Bytes results;
  // Reads the results as big-endian words counted from 0. Reading past the end records a test
  // failure and returns a marker instead of throwing, so the test goes on and its message tells
  // whether the call was denied or had no reply.
  uint32_t At(size_t word) const {
    if (results.size() < 4 * word + 4) {
      ADD_FAILURE() << "no word " << word << (seen ? accepted ? " in the results" : " (denied)" : " (no reply)");
      return 0xDEADBEEF;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | results.at(4 * word + i);
    return v;
  }
};

// Splits a raw RPC reply. The vector's at() throws on a datagram that is too short, so a cut-off
// reply cannot pass as a good one.
Answer Parse(const Bytes& d) {
  Answer r;
  r.seen = true;
  auto word = [&](size_t i) {
    return (uint32_t{d.at(4 * i)} << 24) | (uint32_t{d.at(4 * i + 1)} << 16) | (uint32_t{d.at(4 * i + 2)} << 8) |
           d.at(4 * i + 3);
  };
  // Word 2 is the reply status, and 1 means denied. Word 3 then gives the kind of denial and word
  // 4 the authentication error.
  if (word(2) == 1) {
    r.authStat = word(4);
    return r;
  }
  // In an answered call words 3 and 4 are the verifier, taken here to be empty, and word 5 is the
  // accept status, where 0 is success. The results therefore start after six words, at byte 24.
  r.accepted = word(5) == 0;
  r.results.assign(d.begin() + 24, d.end());
  return r;
}

// Runs the real server code on datagrams handed to it directly and keeps a copy of each reply, so
// tests can compare the raw bytes as well as the parsed answer.
class Gateway : public ZnSMBNFSServer {
 public:
  explicit Gateway(const ZnSMBNFSServerConfig& config) : ZnSMBNFSServer(nullptr, nullptr, config) {}
  std::vector<Bytes> replies;

  // The default source is loopback on port 800, which is below 1024 and so counts as privileged;
  // tests pass other values to see a call refused.
  Answer Send(const Bytes& datagram, const char* address = "127.0.0.1", unsigned port = 800) {
    ZnInetAddr source;
    source.FromString(ZnUniString(address), false);
    source.Port(port);
    // An answer is noticed by the growth of replies while ProcessDatagram runs. If nothing was
    // added, a default Answer with seen false comes back, and an older reply is not mistaken for a
    // new one.
    const size_t before = replies.size();
    ProcessDatagram(datagram.data(), static_cast<uint32_t>(datagram.size()), source);
    return replies.size() == before ? Answer() : Parse(replies.back());
  }

 protected:
  void SendDatagram(const unsigned char* data, uint32_t length, const ZnInetAddr& destination) override {
    ZnSMBNFSServer::SendDatagram(data, length, destination);
    // The bytes are copied, so a recorded reply stays as it was sent whatever later happens to the
    // caller's buffer.
    replies.emplace_back(data, data + length);
  }
};

ZnSMBNFSServerConfig Loopback() {
  ZnSMBNFSServerConfig config;
  config.addresses.Insert(ZnUniString("_"));
  return config;
}

// Gives each test a fresh directory with a gateway profile and an empty user profile, loaded into
// the static ZnSMBNFSConfig. The tests count on the host's accounts daemon and bin having uids 1
// and 2.
class GatewayIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "profiles must be root's";
    char pattern[] = "/tmp/qlnintakeXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    const std::string base = "nfsserver/shares/smb/";
    std::ofstream(dir + "/gw.prf") << "[" << base << "alice/unixname={(daemon)}]\n[" << base
                                   << "alice/*/unixname={(daemon)}]\n[" << base << "bob/unixname={(bin)}]\n";
    std::ofstream(dir + "/user.prf") << "";
    // Initialise hands back a text, and an empty one means success. A failed assertion here keeps
    // the test body from running against a configuration that was not loaded.
    ASSERT_EQ(ZnSMBNFSConfig::Initialise(ZnUniString((dir + "/gw.prf").c_str()),
                                         ZnUniString((dir + "/user.prf").c_str()), ZnUniString())
                  .Length(),
              0u);
  }
  void TearDown() override {
    ZnSMBNFSConfig::CleanUp();
    // TearDown also runs after SetUp has skipped, when no directory was made; without the check
    // the command would be run with an empty path.
    if (!dir.empty()) (void)!std::system(("rm -rf " + dir).c_str());
  }
  std::string dir;
};

// The order of the calls matters: until an acceptable GETATTR has set the root, LOOKUP is
// rejected, and the refused GETATTRs in between must leave the root unset. Each call has its own
// xid, so none is answered as a repeat.
TEST_F(GatewayIntake, RootRuleAndCredentials) {
  Gateway gw(Loopback());
  EXPECT_TRUE(gw.Send(Call(1, 0, {}, kNobody), "127.0.0.1", 40000).accepted) << "NULL needs nothing";
  Answer early = gw.Send(Call(2, 4, Dirop(Handle(9), "x")));
  EXPECT_FALSE(early.accepted);
  EXPECT_EQ(early.authStat, 2u) << "AUTH_REJECTEDCRED before the root";

  EXPECT_EQ(gw.Send(Call(3, 1, Handle(9), kNobody)).authStat, 5u) << "AUTH_NULL is too weak";
  // Ports up to 1023 are privileged, so 1024 is the first one that has to be refused.
  EXPECT_EQ(gw.Send(Call(4, 1, Handle(9)), "127.0.0.1", 1024).authStat, 5u) << "unprivileged port";
  EXPECT_FALSE(gw.FileSystem().Initialised()) << "refused calls set no root";

  // This GETATTR has a Unix credential and a privileged port, so its handle becomes the root
  // although the uid is 1000 and not 0.
  Answer root = gw.Send(Call(5, 1, Handle(9), 1000));
  ASSERT_TRUE(root.accepted) << root.seen << " " << root.authStat;
  EXPECT_EQ(root.At(0), 0u);
  // Word 0 is the status and the attributes follow from word 1: type, mode, link count, uid, gid,
  // size, block size, device, blocks, then fsid in word 10 and fileid in word 11.
  EXPECT_EQ(root.At(1), 2u);       // directory
  EXPECT_EQ(root.At(2), 040555u);  // mode
  EXPECT_EQ(root.At(10), 4242u);   // fsid
  EXPECT_EQ(root.At(11), 2u);      // fileid

  Answer dotdot = gw.Send(Call(6, 4, Dirop(Handle(9), "..")));
  ASSERT_TRUE(dotdot.accepted);
  EXPECT_EQ(dotdot.At(0), 0u);
  // A LOOKUP result is the status in bytes 0 to 3, the handle in bytes 4 to 35 and then the
  // attributes. The root is its own parent, so ".." gives back the same handle.
  EXPECT_EQ(Bytes(dotdot.results.begin() + 4, dotdot.results.begin() + 36), Handle(9));

  Answer statfs = gw.Send(Call(7, 17, Handle(9)));
  EXPECT_EQ(statfs.At(0), 0u);
  // STATFS answers with status, transfer size, block size and total blocks, so word 1 is the
  // transfer size and word 3 the total.
  EXPECT_EQ(statfs.At(1), 4096u);
  EXPECT_EQ(statfs.At(3), 2097152u);

  EXPECT_EQ(gw.Send(Call(8, 1, Handle(3))).At(0), 70u) << "unknown handle";
  // READ takes offset, count and total count after the handle; the nested helper writes 0, 100, 0
  // and one spare 0.
  EXPECT_EQ(gw.Send(Call(9, 6, Readdir(Readdir(Handle(9), 0, 100), 0, 0))).At(0), 21u)
      << "the root is a directory, which does not read";
}

TEST_F(GatewayIntake, SourcesAndRepeats) {
  Gateway gw(Loopback());
  EXPECT_FALSE(gw.Send(Call(1, 0, {}), "127.0.0.2").seen) << "only loopback is served";
  ASSERT_TRUE(gw.Send(Call(2, 1, Handle(9))).accepted);

  // A repeat gets the bytes of the first answer; the root's attributes
  // change time on every run, so a second run would show.
  const size_t before = gw.replies.size();
  gw.Send(Call(10, 1, Handle(9)));
  gw.Send(Call(10, 1, Handle(9)));
  // Both sendings must be answered, because a client repeats a call when the first reply may have
  // been lost.
  ASSERT_EQ(gw.replies.size(), before + 2);
  EXPECT_EQ(gw.replies[before], gw.replies[before + 1]);
  // Another port, or another procedure, is another call.
  EXPECT_TRUE(gw.Send(Call(10, 1, Handle(9)), "127.0.0.1", 801).accepted);
  EXPECT_TRUE(gw.Send(Call(10, 17, Handle(9))).accepted);

  // ROOT and WRITECACHE hand out nothing and are answered for anyone.
  EXPECT_TRUE(gw.Send(Call(20, 3, {}, kNobody), "127.0.0.2", 3000).accepted);
  EXPECT_TRUE(gw.Send(Call(21, 7, {}, kNobody), "127.0.0.2", 3000).accepted);

  ZnSMBNFSServerConfig open;
  open.addresses.Insert(ZnUniString("*"));
  // Beside "*" the text "_" works the other way round and takes loopback out, while on its own it
  // lets only loopback in.
  open.addresses.Insert(ZnUniString("_"));
  Gateway others(open);
  EXPECT_FALSE(others.Send(Call(1, 0, {})).seen) << "everyone but loopback";
  EXPECT_TRUE(others.Send(Call(1, 0, {}), "10.1.2.3").seen);
}

TEST(GatewayAddresses, WhatToBindAndWhoIsServed) {
  struct Case {
    std::vector<const char*> texts;
    const char* bound;
  };
  const std::vector<Case> cases = {
      {{"_"}, "127.0.0.1"},         {{"300.1.1.1", "_"}, "127.0.0.1"},  // the bad text is skipped
      {{"127.0.0.1"}, "127.0.0.1"}, {{"_", "*"}, "*"},
      {{"10.0.0.1"}, "*"},          {{"_", "10.0.0.1"}, "*"},
  };
  for (const Case& c : cases) {
    ZnSMBNFSServerConfig config;
    for (const char* text : c.texts) config.addresses.Insert(ZnUniString(text));
    const ZnByteBuffer b = ZnSMBNFSServer::BindAddress(config).AsString(false).AsEncoding(30, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.Data()), b.Length()), c.bound) << c.texts.size();
  }
  ZnSMBNFSServerConfig single;
  single.addresses.Insert(ZnUniString("10.0.0.1"));
  Gateway gw(single);
  EXPECT_TRUE(gw.Send(Call(1, 0, {}), "10.0.0.1", 5000).seen) << "whatever its port";
  EXPECT_FALSE(gw.Send(Call(2, 0, {})).seen);
}

// Walks one call through its states: the first Check enters it as new, a second finds it in
// progress, and after Finish a third gets the stored bytes back.
TEST(GatewayReplyCache, BoundedAndExpiring) {
  ZnSMBNFSReplyCache cache;
  ZnInetAddr a;
  a.FromString(ZnUniString("127.0.0.1"), false);
  a.Port(700);
  std::vector<uint8_t> reply;
  const ZnTimeVal t0(1000, 0);
  EXPECT_EQ(cache.Check(a, 1, 1, t0, reply), ZnSMBNFSReplyCache::kNew);
  EXPECT_EQ(cache.Check(a, 1, 1, t0, reply), ZnSMBNFSReplyCache::kInProgress);
  const uint8_t bytes[] = {0, 0, 0, 1, 9};
  cache.Finish(a, 1, bytes, sizeof bytes);
  ASSERT_EQ(cache.Check(a, 1, 1, t0, reply), ZnSMBNFSReplyCache::kReplay);
  EXPECT_EQ(reply, std::vector<uint8_t>(bytes, bytes + sizeof bytes));
  // One second past the lifetime the stored answer no longer counts, and the same address, xid and
  // procedure are taken as a new call.
  EXPECT_EQ(cache.Check(a, 1, 1, ZnTimeVal(1000 + ZnSMBNFSReplyCache::kLifetime + 1, 0), reply),
            ZnSMBNFSReplyCache::kNew)
      << "expired";
  EXPECT_EQ(cache.Check(a, 2, 1, t0, reply), ZnSMBNFSReplyCache::kNew);
  cache.Forget(a, 2);
  EXPECT_EQ(cache.Check(a, 2, 1, t0, reply), ZnSMBNFSReplyCache::kNew) << "a call that ended unanswered runs again";
  // None of these calls is finished, so the bound has to hold even against a flood of calls still
  // in progress.
  for (uint32_t x = 100; x < 100 + 2 * ZnSMBNFSReplyCache::kCapacity; ++x) cache.Check(a, x, 1, t0, reply);
  EXPECT_LE(cache.Size(), ZnSMBNFSReplyCache::kCapacity);
}

// READDIR of the root as names.
std::vector<std::string> Names(const Answer& r) {
  std::vector<std::string> names;
  // Starts behind the status word. Reading a failed answer, which has no list, makes At report a
  // failure and return a value other than 1, so the loop ends.
  size_t w = 1;
  while (r.At(w) == 1) {
    const uint32_t n = r.At(w + 2);
    names.emplace_back(r.results.begin() + 4 * (w + 3), r.results.begin() + 4 * (w + 3) + n);
    // An entry is the marker 1, a fileid, the name's length, the padded name and a cookie. For
    // "alice" n is 5, the name fills (5 + 3) / 4 = 2 words, and the step is 3 + 2 + 1 = 6 words.
    w += 3 + (n + 3) / 4 + 1;
  }
  return names;
}

TEST_F(GatewayIntake, UsersAndTheirMachines) {
  Gateway gw(Loopback());
  ASSERT_TRUE(gw.Send(Call(1, 1, Handle(9))).accepted);
  Answer list = gw.Send(Call(2, 16, Readdir(Handle(9), 0, 4096)));
  ASSERT_EQ(list.At(0), 0u);
  EXPECT_EQ(Names(list), (std::vector<std::string>{".", "..", "alice", "bob"}));

  Answer alice = gw.Send(Call(3, 4, Dirop(Handle(9), "alice"), 2));
  ASSERT_EQ(alice.At(0), 0u) << "names of the root are for everyone";
  const Bytes aliceHandle(alice.results.begin() + 4, alice.results.begin() + 36);
  // The attributes begin at word 9, after the status and eight handle words; the owner is their
  // fourth field, so 3 is added.
  EXPECT_EQ(alice.At(9 + 3), 1u) << "owner: daemon";

  EXPECT_EQ(gw.Send(Call(4, 1, aliceHandle, 2)).At(0), 13u) << "bob's uid below alice";
  EXPECT_EQ(gw.Send(Call(5, 1, aliceHandle, 1)).At(0), 0u);
  // Uid 0 gets in below a user as well as that user's own uid does.
  EXPECT_EQ(gw.Send(Call(6, 1, aliceHandle, 0)).At(0), 0u);
  EXPECT_EQ(gw.Send(Call(7, 4, Dirop(aliceHandle, "server1"), 2)).At(0), 13u);

  Answer server = gw.Send(Call(8, 4, Dirop(aliceHandle, "server1"), 1));
  ASSERT_EQ(server.At(0), 0u) << "a looked-up name becomes a machine";
  const Bytes serverHandle(server.results.begin() + 4, server.results.begin() + 36);
  EXPECT_EQ(gw.Send(Call(9, 1, serverHandle, 2)).At(0), 13u);
  EXPECT_EQ(gw.Send(Call(10, 16, Readdir(serverHandle, 0, 4096), 1)).At(0), 13u)
      << "an unreachable server's shares fail to list, never read as none";
  for (const char* name : {"ls", "cd", "*", "a\\b", "x*y"}) {
    // The first letters all differ, which gives each name its own xid: "ls" gets 11 + 108 = 119
    // and "*" gets 53. With a shared xid the cache would replay the answer to an earlier name.
    EXPECT_EQ(gw.Send(Call(11 + name[0], 4, Dirop(aliceHandle, name), 1)).At(0), 2u) << name;
  }
  Answer machines = gw.Send(Call(200, 16, Readdir(aliceHandle, 0, 4096), 1));
  // Only the accepted name is listed; the ones refused above have left no entry behind.
  EXPECT_EQ(Names(machines), (std::vector<std::string>{".", "..", "server1"}));

  // Looked-up names stop becoming machines at a bound.
  size_t made = 1;
  for (size_t i = 0; i < ZnSMBNFSFileSystem::kMaxMachines + 10; ++i) {
    if (gw.Send(Call(1000 + i, 4, Dirop(aliceHandle, "m" + std::to_string(i)), 1)).At(0) == 0) ++made;
  }
  EXPECT_EQ(made, ZnSMBNFSFileSystem::kMaxMachines);
}

TEST_F(GatewayIntake, ProfileChangesReachTheTree) {
  Gateway gw(Loopback());
  ASSERT_TRUE(gw.Send(Call(1, 1, Handle(9))).accepted);
  const Answer bob = gw.Send(Call(2, 4, Dirop(Handle(9), "bob")));
  ASSERT_EQ(bob.At(0), 0u);
  const Bytes bobHandle(bob.results.begin() + 4, bob.results.begin() + 36);

  // bob goes, carol (no such account) comes, dave comes.
  const std::string base = "nfsserver/shares/smb/";
  const std::string profile = dir + "/gw.prf";
  std::ofstream(profile) << "[" << base << "alice/unixname={(daemon)}]\n[" << base
                         << "carol/unixname={(nosuchuser)}]\n[" << base << "dave/unixname={(bin)}]\n";
  // Sets the file's time 100 seconds ahead, so it differs from that of the profile SetUp wrote
  // even when both were written within the same second.
  struct utimbuf later = {time(nullptr) + 100, time(nullptr) + 100};
  ASSERT_EQ(utime(profile.c_str(), &later), 0);

  Answer list = gw.Send(Call(3, 16, Readdir(Handle(9), 0, 4096)));
  // The running gateway takes up the new profile on this call. carol is left out because her
  // account does not exist, and LOOKUP below agrees with the list.
  EXPECT_EQ(Names(list), (std::vector<std::string>{".", "..", "alice", "dave"}));
  EXPECT_EQ(gw.Send(Call(4, 1, bobHandle)).At(0), 70u) << "a pruned user's handle is stale";
  EXPECT_EQ(gw.Send(Call(5, 4, Dirop(Handle(9), "carol"))).At(0), 2u);
}

TEST_F(GatewayIntake, ConfiguredMachinesMatchLookupsWithoutCase) {
  const std::string base = "nfsserver/shares/smb/";
  const std::string profile = dir + "/gw.prf";
  std::ofstream(profile) << "[" << base << "alice/unixname={(daemon)}]\n[" << base << "alice/*/unixname={(daemon)}]\n["
                         << base << "alice/machinenames={(alpha)(*)}]\n";
  struct utimbuf later = {time(nullptr) + 100, time(nullptr) + 100};
  ASSERT_EQ(utime(profile.c_str(), &later), 0);
  Gateway gw(Loopback());
  ASSERT_TRUE(gw.Send(Call(1, 1, Handle(9))).accepted);
  const Answer alice = gw.Send(Call(2, 4, Dirop(Handle(9), "alice")));
  ASSERT_EQ(alice.At(0), 0u);
  const Bytes aliceHandle(alice.results.begin() + 4, alice.results.begin() + 36);
  // A name that differs from a configured machine only in case is refused, or alpha would turn up
  // a second time as ALPHA. beta resembles no configured name and is admitted.
  EXPECT_EQ(gw.Send(Call(3, 4, Dirop(aliceHandle, "ALPHA"))).At(0), 2u) << "alpha is configured";
  EXPECT_EQ(gw.Send(Call(4, 4, Dirop(aliceHandle, "alpha"))).At(0), 0u);
  EXPECT_EQ(gw.Send(Call(5, 4, Dirop(aliceHandle, "beta"))).At(0), 0u);
  EXPECT_EQ(Names(gw.Send(Call(6, 16, Readdir(aliceHandle, 0, 4096)))),
            (std::vector<std::string>{".", "..", "alpha", "beta"}));
}

// Every procedure's way through the state machine above the shares, where
// no SMB server is asked: the status word each one ends with.
Bytes Unset(size_t words) {
  Bytes b;
  for (size_t i = 0; i < words; ++i) Word(b, 0xFFFFFFFFu);
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Words(Bytes b, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) Word(b, w);
  return b;
}

TEST_F(GatewayIntake, ProceduresAboveTheShares) {
  Gateway gw(Loopback());
  ASSERT_TRUE(gw.Send(Call(1, 1, Handle(9))).accepted);
  const Answer alice = gw.Send(Call(2, 4, Dirop(Handle(9), "alice")));
  ASSERT_EQ(alice.At(0), 0u);
  const Bytes root = Handle(9);
  const Bytes user(alice.results.begin() + 4, alice.results.begin() + 36);
  Bytes data;
  Text(data, "abc");
  Bytes target;
  Text(target, "/x");
  // Eight words of all ones cover mode, uid, gid, size and two times of two words each; in NFS
  // version 2 all ones means leave the field alone.
  const Bytes sattr = Unset(8);

  // 2 NFSERR_NOENT, 13 NFSERR_ACCES, 17 NFSERR_EXIST, 21 NFSERR_ISDIR,
  // 70 NFSERR_STALE.
  struct Case {
    const char* what;
    uint32_t procedure;
    Bytes args;
    uint32_t uid;
    uint32_t status;
  } cases[] = {
      {"SETATTR of the root", 2, Cat(root, sattr), 0, 13},
      {"READLINK of the root", 5, root, 0, 21},
      {"READ of a user", 6, Words(user, {0, 100, 0}), 1, 21},
      {"WRITE to the root", 8, Cat(Words(root, {0, 0, 0}), data), 0, 21},
      {"CREATE in the root", 9, Cat(Dirop(root, "f"), sattr), 0, 13},
      // A taken name goes on as if just created, up to its attributes.
      {"CREATE of a user's name", 9, Cat(Dirop(root, "alice"), sattr), 0, 21},
      {"MKDIR in a user", 14, Cat(Dirop(user, "d"), sattr), 1, 13},
      {"REMOVE of a user", 10, Dirop(root, "alice"), 0, 13},
      {"REMOVE of .", 10, Dirop(root, "."), 0, 13},
      {"REMOVE of a missing name", 10, Dirop(root, "nobody"), 0, 2},
      {"RMDIR of a user", 15, Dirop(root, "alice"), 0, 13},
      {"RMDIR of ..", 15, Dirop(root, ".."), 0, 13},
      {"RENAME of a user", 11, Cat(Dirop(root, "alice"), Dirop(root, "zed")), 0, 13},
      {"RENAME onto ..", 11, Cat(Dirop(root, "alice"), Dirop(root, "..")), 0, 13},
      // A missing from-name fails its lookup; only the to-name may be missing.
      {"RENAME of a missing name", 11, Cat(Dirop(root, "nobody"), Dirop(root, "zed")), 0, 2},
      {"LINK to the root", 12, Cat(user, Dirop(root, "l")), 0, 13},
      // LINK never succeeds: NFSERR_EXIST for a taken name, else NFSERR_ACCES.
      {"LINK onto a user's name", 12, Cat(user, Dirop(root, "alice")), 0, 17},
      {"LINK into another's user", 12, Cat(root, Dirop(user, "l")), 2, 13},
      {"SYMLINK in the root", 13, Cat(Cat(Dirop(root, "s"), target), sattr), 0, 13},
      {"SYMLINK in a user", 13, Cat(Cat(Dirop(user, "s"), target), sattr), 1, 13},
      {"READDIR by another uid", 16, Readdir(user, 0, 4096), 2, 13},
      {"STATFS of a stale handle", 17, Handle(3), 0, 70},
  };
  // Counting starts at 101, clear of xids 1 and 2 used above, so no case is answered from the
  // reply cache.
  uint32_t xid = 100;
  for (const Case& c : cases) {
    const Answer a = gw.Send(Call(++xid, c.procedure, c.args, c.uid));
    // These refusals are NFS results inside an accepted RPC reply, not RPC denials, so acceptance
    // is checked before the status word is read.
    ASSERT_TRUE(a.accepted) << c.what;
    EXPECT_EQ(a.At(0), c.status) << c.what;
  }
}

}  // namespace
}  // namespace intake_test
