// The RPC server's decoding and the NFS and MOUNT dispatch: which calls are
// answered how, which are dropped, and what the handlers receive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oncrpc/ZnNFSServer.h"
#include "system/ZnEventLoop.h"

namespace dispatch_test {
namespace {

using Bytes = std::vector<unsigned char>;

// Appends v with its most significant byte first, as XDR wants it.
void Word(Bytes& b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
}

// Builds a 40-byte call header and appends the arguments. The ten words are the xid, message type
// 0 for a call, the RPC version, program, version and procedure, then flavour 0 and length 0 for
// both the credential and the verifier.
Bytes Call(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, const Bytes& args, uint32_t rpcvers = 2) {
  Bytes b;
  for (uint32_t w : {xid, 0u, rpcvers, prog, vers, proc, 0u, 0u, 0u, 0u}) Word(b, w);
  b.insert(b.end(), args.begin(), args.end());
  return b;
}

Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) Word(b, w);
  return b;
}

// The dispatch without a socket: replies are kept, not sent.
class Recorder : public ZnNFSServer {
 public:
  Recorder() : ZnNFSServer(nullptr, 0) {}
  std::vector<Bytes> replies;
  Bytes other;
  std::string mounted;
  uint32_t uid = 0;

  void Feed(const Bytes& datagram) {
    ProcessDatagram(datagram.data(), static_cast<uint32_t>(datagram.size()), ZnInetAddr());
  }
  void HandleOtherNfsMessage(Src source, Cred credentials, uint32_t xid, ZnPacket& args) override {
    // Copies the bytes, since the arguments need not outlive the call, then lets the base class
    // send its usual answer.
    other.assign(args.data.Data(), args.data.Data() + args.data.Length());
    ZnNFSServer::HandleOtherNfsMessage(source, credentials, xid, args);
  }
  void ProcWrite(Src source, Cred credentials, uint32_t xid, ZnNFSWriteargs& args) override {
    uid = credentials.auth_body().uid();
    ZnNFSStat result;
    // Returns the data length as the status word, so the reply itself shows how many bytes were
    // decoded.
    result.status(args.data().Value().Length());
    // SendSuccess sends the bytes as they stand, so the record must be packed first.
    result.Pack();
    SendSuccess(source, xid, result);
  }

 protected:
  void SendDatagram(const unsigned char* data, uint32_t length, const ZnInetAddr&) override {
    replies.emplace_back(data, data + length);
  }
};

TEST(NfsDispatch, AnswersOfTheDefaultServer) {
  const Bytes handle(32, 0);
  Bytes mount_path = Words({7});
  for (unsigned char c : std::string("/export")) mount_path.push_back(c);
  // "/export" has 7 characters, so one zero byte pads it to 8.
  mount_path.push_back(0);
  // The length word announces 9 bytes, but only the four of "/exp" follow.
  Bytes cut_path = Words({9, 0x2F657870});

  // An accepted reply reads xid, 1 for a reply, 0 for accepted, an empty verifier (0, 0) and the
  // status: 0 success, 1 program unavailable, 2 version mismatch followed by the lowest and
  // highest version, 3 procedure unavailable, 4 garbage arguments. A denied one has 1 in the third
  // word, then the reason. GETATTR gives 3 for a whole handle but 4 for half of one, so arguments
  // are decoded before the default handler refuses.
  struct Case {
    const char* what;
    Bytes call;
    Bytes reply;  // empty: no reply
  } cases[] = {
      {"NFS NULL", Call(1, 100003, 2, 0, {}), Words({1, 1, 0, 0, 0, 0})},
      {"NFS ROOT", Call(1, 100003, 2, 3, {}), Words({1, 1, 0, 0, 0, 0})},
      {"NFS WRITECACHE", Call(1, 100003, 2, 7, {}), Words({1, 1, 0, 0, 0, 0})},
      {"MOUNT NULL", Call(1, 100005, 1, 0, {}), Words({1, 1, 0, 0, 0, 0})},
      {"GETATTR", Call(2, 100003, 2, 1, handle), Words({2, 1, 0, 0, 0, 3})},
      {"GETATTR of 16 bytes", Call(3, 100003, 2, 1, Bytes(16, 0)), Words({3, 1, 0, 0, 0, 4})},
      {"NFS version 3", Call(4, 100003, 3, 0, {}), Words({4, 1, 0, 0, 0, 2, 2, 2})},
      {"MOUNT version 3", Call(5, 100005, 3, 0, {}), Words({5, 1, 0, 0, 0, 2, 1, 1})},
      {"port mapper", Call(6, 100000, 2, 0, {}), Words({6, 1, 0, 0, 0, 1})},
      {"MOUNT procedure 6", Call(7, 100005, 1, 6, {}), Words({7, 1, 0, 0, 0, 1})},
      {"MNT", Call(8, 100005, 1, 1, mount_path), Words({8, 1, 0, 0, 0, 3})},
      {"MNT, path cut", Call(9, 100005, 1, 1, cut_path), Words({9, 1, 0, 0, 0, 4})},
      {"NFS procedure 101", Call(10, 100003, 2, 101, Words({1, 2})), Words({10, 1, 0, 0, 0, 3})},
      {"RPC version 3", Call(11, 100003, 2, 0, {}, 3), Words({11, 1, 1, 0, 2, 2})},
      {"empty", {}, {}},
      {"7 bytes", Bytes(7, 0), {}},
      {"a reply", Words({12, 1, 0, 0, 0, 0}), {}},
      {"flavour 2", Words({13, 0, 2, 100003, 2, 0, 2, 0, 0, 0}), {}},
  };
  for (const Case& c : cases) {
    // A new server for each case, so replies holds only this call's answer.
    Recorder server;
    server.Feed(c.call);
    if (c.reply.empty()) {
      EXPECT_TRUE(server.replies.empty()) << c.what;
    } else {
      // ASSERT, not EXPECT: the next line indexes the vector.
      ASSERT_EQ(server.replies.size(), 1u) << c.what;
      EXPECT_EQ(server.replies[0], c.reply) << c.what;
    }
  }
}

TEST(NfsDispatch, HandlersReceiveTheirArguments) {
  Recorder server;
  server.Feed(Call(1, 100003, 2, 101, Words({1, 2, 3})));
  EXPECT_EQ(server.other, Words({1, 2, 3}));

  // A full-size WRITE with an AUTH_UNIX credential of 16 groups.
  Bytes call = Words({20, 0, 2, 100003, 2, 8, 1, 92, 0, 5, 0x686F7374, 0x61000000, 1000, 100, 16});
  // The groups complete the 92 bytes announced for the credential: stamp 4, name 4 + 8 (five
  // characters padded), uid and gid 8, group count 4, and 16 groups 64.
  for (uint32_t g = 0; g < 16; ++g) Word(call, g);
  // The empty verifier: flavour and length.
  for (uint32_t w : {0u, 0u}) Word(call, w);
  // The WRITE arguments: a 32-byte handle, three words the handler ignores, then the data length.
  // 8192 is a multiple of four, so no padding follows the data.
  call.insert(call.end(), 32, 0);
  for (uint32_t w : {0u, 0u, 0u, 8192u}) Word(call, w);
  call.insert(call.end(), 8192, 0x5A);
  server.Feed(call);
  // The first reply answers procedure 101, so the WRITE is at index 1.
  ASSERT_EQ(server.replies.size(), 2u);
  EXPECT_EQ(server.replies[1], Words({20, 1, 0, 0, 0, 0, 8192}));
  EXPECT_EQ(server.uid, 1000u);

  // The data length word lies.
  call.resize(call.size() - 1);
  // The length word still says 8192 while 8191 bytes are left, so decoding fails and the answer is
  // status 4.
  server.Feed(call);
  EXPECT_EQ(server.replies.back(), Words({20, 1, 0, 0, 0, 4}));
}

TEST(NfsDispatch, ReplySenders) {
  Recorder server;
  const ZnInetAddr to;
  server.SendMiscError(to, 1, ZnRPCEnum::SUCCESS);
  server.SendMiscError(to, 2, ZnRPCEnum::PROG_MISMATCH);
  // An empty packet yields the bare six-word header.
  server.SendSuccess(to, 3, ZnPacket());
  server.SendAuthError(to, 4, ZnRPCEnum::AUTH_TOOWEAK);
  server.SendRpcMismatch(to, 5, 2, 2);
  ZnPacket results;
  results.data = ZnByteBuffer("\1\2\3\4\5", 5);
  server.SendSuccess(to, 6, results);
  // Results go out as they stand, unpadded: the caller packed them.
  Bytes with_results = Words({6, 1, 0, 0, 0, 0});
  for (unsigned char c : {1, 2, 3, 4, 5}) with_results.push_back(c);
  // The denied replies differ in length: an authentication error is reason 1 and one status word,
  // a mismatch is reason 0 and two version words.
  const std::vector<Bytes> expected = {
      Words({1, 1, 0, 0, 0, 4}), Words({2, 1, 0, 0, 0, 4}), Words({3, 1, 0, 0, 0, 0}),
      Words({4, 1, 1, 1, 5}),    Words({5, 1, 1, 0, 2, 2}), with_results,
  };
  EXPECT_EQ(server.replies, expected);
}

TEST(NfsDispatch, ConstructionRefusesBadPortsAndTakenOnes) {
  ZnEventLoop loop(nullptr);
  // Cut to 16 bits, 65536 would become 0 and 70000 would become 4464, so the range must be checked
  // before the port is narrowed.
  for (unsigned int port : {0u, 65536u, 70000u}) {
    ZnNFSServer server(&loop, port);
    EXPECT_EQ(server.ErrorText(), ZnUniString("Failed to bind to local socket")) << port;
  }
  ZnInetAddr loopback;
  loopback.AddressLoopback();
  ZnSocket taken;
  ASSERT_EQ(taken.Bind(ZnSocketAddress(loopback), ZnSocket::Datagram, false, 0, false), 1);
  ZnInetAddr bound;
  // Reads back the port the socket really has, so the next server collides with exactly that one.
  ASSERT_EQ(taken.LocalAddress(bound), 1);
  ZnNFSServer clash(&loop, bound.GetPort(), loopback);
  EXPECT_EQ(clash.ErrorText(), ZnUniString("Failed to bind to local socket"));

  // Releasing the port lets the same arguments that just failed succeed, which shows that the
  // socket in use was the cause.
  taken.Close();
  ZnNFSServer server(&loop, bound.GetPort(), loopback);
  EXPECT_EQ(server.ErrorText().Length(), 0u);
  EXPECT_EQ(server.LocalAddress().GetPort(), bound.GetPort());
}

}  // namespace
}  // namespace dispatch_test
