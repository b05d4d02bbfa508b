// Tree connect: the request's own user and identity, the providers in turn,
// and the TREE CONNECT, TREE CONNECT ANDX and ECHO replies.

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/ZnEndian.h"
#include "server/ZnIPCConnectionProvider.h"
#include "server/ZnShareProvider.h"
#include "server/ZnTreeConnect.h"
#include "server/tests/share_fixture.h"

namespace treeconnect_test {

// A provider that answers with a set result and notes who asked.
class StubProvider : public ZnConnectionProvider {
 public:
  explicit StubProvider(unsigned int result) : result(result) {}
  unsigned int Connect(ZnShareSession&, ZnUniString, ZnByteBuffer, ZnUniString&, ZnConnectionTree*& tree) override {
    // No answer of the stub carries a tree, so a result of 0 stands for success without one.
    tree = nullptr;
    // The effective user at the moment of the call shows the identity the connect runs under;
    // after the call it has been switched back.
    euids.push_back(geteuid());
    return result;
  }
  unsigned int GetShareList(ZnSMBRequest&, ZnShareSession&, ZnDList<ZnShareInfo>&) override { return 0; }

  unsigned int result;
  std::vector<uid_t> euids;
};

// An SMB request of the command with TID, UID and the byte area.
std::unique_ptr<ZnSMBRequest> Request(ZnSessionServices& session, uint8_t command, uint16_t tid, uint16_t uid,
                                      const std::vector<uint16_t>& words, const std::string& data) {
  // Twelve bytes: the signature, the command at 4, a zero status at 5 to 8, the flags at 9 and the
  // second flags at 10, low byte first.
  std::vector<uint8_t> bytes = {0xFF, 'S', 'M', 'B', command, 0, 0, 0, 0, 0x18, 0x01, 0x00};
  // Padding to 24 puts the four words of the loop below at their header offsets: TID at 24, PID at
  // 26, UID at 28, MID at 30. The header then ends at 32.
  bytes.resize(24, 0);
  for (uint16_t word : {tid, uint16_t{0x1234}, uid, uint16_t{7}}) {
    bytes.push_back(uint8_t(word));
    bytes.push_back(uint8_t(word >> 8));
  }
  // This count is in words, while the one for the byte area below is in bytes and takes two bytes
  // itself.
  bytes.push_back(uint8_t(words.size()));
  for (uint16_t word : words) {
    bytes.push_back(uint8_t(word));
    bytes.push_back(uint8_t(word >> 8));
  }
  bytes.push_back(uint8_t(data.size()));
  bytes.push_back(uint8_t(data.size() >> 8));
  bytes.insert(bytes.end(), data.begin(), data.end());
  auto message = std::make_unique<ZnNetBIOSMessage>();
  message->Assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
  auto request = std::make_unique<ZnSMBRequest>(session);
  request->AssignNewMessage(std::move(message));
  return request;
}

// The SMB part of a message.
std::vector<uint8_t> Smb(const unsigned char* data, uint32_t size) {
  std::vector<uint8_t> all(data, data + size);
  // Whatever precedes the signature is skipped, so the offsets in the tests count from the 0xFF.
  // Writing the bound as i + 4 keeps it right for messages shorter than four bytes, where size - 4
  // would wrap.
  for (size_t i = 0; i + 4 <= all.size(); ++i) {
    if (all[i] == 0xFF && all[i + 1] == 'S' && all[i + 2] == 'M' && all[i + 3] == 'B') {
      return std::vector<uint8_t>(all.begin() + long(i), all.end());
    }
  }
  // A message without the signature gives an empty vector, which the size assertions of the tests
  // catch before any byte is read.
  return {};
}

// The low byte comes first: 0x34 0x12 at the offset reads as 0x1234.
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return ZnLEReader(b).At<uint16_t>(at).value(); }

class TreeConnectTest : public ShareFixture {
 protected:
  void SetUp() override {
    ShareFixture::SetUp();
    Load();
    shares_.LogOn(1, "root");
  }

  unsigned int Connect(const ZnShareProviders& providers, const std::string& share, std::string service,
                       unsigned short& tid) {
    ZnUniString text = U(service);
    return ZnTreeConnect::Connect(shares_, providers, U(share), ZnByteBuffer(), text, tid);
  }

  ZnIPCConnectionProvider ipc_;
};

TEST_F(TreeConnectTest, ProvidersAreAskedInTurn) {
  StubProvider disk(0x0602);
  StubProvider printer(0x0602);
  // The order of the list is the order of asking. The stubs answer 0x0602, which passes the name
  // on, so both are asked once before the IPC provider takes it.
  ZnShareProviders providers{&disk, &printer, &ipc_};
  unsigned short tid = 0;
  EXPECT_EQ(Connect(providers, "\\\\SRV\\IPC$", "IPC", tid), 0u);
  EXPECT_EQ(tid, 0);
  EXPECT_EQ(disk.euids.size(), 1u);
  EXPECT_EQ(printer.euids.size(), 1u);

  // Any answer but "not mine" is final.
  struct Case {
    unsigned int disk;
    unsigned int expected;
    size_t printerCalls;
    unsigned short tid;
  };
  // In each row the second provider must not be asked. Failures set the TID to 0xFFFF, while a
  // pending connect leaves it alone.
  const Case cases[] = {
      {0x4502, 0x4502, 0, 0xFFFF},
      {ZnSMBErr::Pending, ZnSMBErr::Pending, 0, 77},
      {0, 0x4102, 0, 0xFFFF},  // success without a tree
  };
  for (const Case& c : cases) {
    StubProvider first(c.disk);
    StubProvider second(0x0602);
    ZnShareProviders order{&first, &second, &ipc_};
    // 77 is neither a TID given out here nor 0xFFFF, so a TID left untouched can be told from one
    // that was set.
    tid = 77;
    EXPECT_EQ(Connect(order, "ipc$", "IPC", tid), c.expected);
    EXPECT_EQ(second.euids.size(), c.printerCalls);
    EXPECT_EQ(tid, c.tid);
  }

  // Nobody knows the name.
  EXPECT_EQ(Connect(providers, "nothing", "A:", tid), 0x0602u);
  EXPECT_EQ(tid, 0xFFFF);
}

TEST_F(TreeConnectTest, TheRequestsOwnUserAndIdentity) {
  StubProvider disk(0x0602);
  // Empty places in the list are allowed; only the disk provider can be asked here.
  ZnShareProviders providers{&disk, nullptr, nullptr};
  unsigned short tid = 0;

  // A UID that names no user gets no one else's rights.
  shares_.uid = 4;
  EXPECT_EQ(Connect(providers, "test", "A:", tid), 0x5B02u);
  // The refusal comes before any provider is asked, so no connect ran under a wrong identity.
  EXPECT_TRUE(disk.euids.empty());
  EXPECT_EQ(tid, 0xFFFF);

  // A guest runs as the guest account; the identity is given back after.
  shares_.LogOn(4, "visitor", false);
  Connect(providers, "test", "A:", tid);
  ZnUnixUser nobody(ZnUnixConnectionTree::GuestAccount(), false);
  // Still one call in all: the refused connect above added none.
  ASSERT_EQ(disk.euids.size(), 1u);
  EXPECT_EQ(disk.euids[0], nobody.UserId());
  // Were the guest account to resolve to user 0, the comparison above would hold without any
  // switch of identity.
  EXPECT_NE(disk.euids[0], 0u);
  EXPECT_EQ(geteuid(), 0u);

  shares_.uid = 1;
  Connect(providers, "test", "A:", tid);
  ASSERT_EQ(disk.euids.size(), 2u);
  EXPECT_EQ(disk.euids[1], 0u);
}

TEST_F(TreeConnectTest, ConnectReplies) {
  ZnShareProviders providers{nullptr, nullptr, &ipc_};
  unsigned short tid = 0;
  ASSERT_EQ(Connect(providers, "ipc$", "IPC", tid), 0u);
  // The first connect gets TID 0, which a reply with an unset field would also show. The second
  // gets 1 and makes the checks below mean something.
  ASSERT_EQ(Connect(providers, "ipc$", "IPC", tid), 0u);
  ASSERT_EQ(tid, 1);

  auto core = Request(shares_, 0x70, 0xFFFF, 1, {}, "");
  ZnTreeConnect::TconReply(*core, tid);
  std::vector<uint8_t> reply = Smb(core->ReplyData(), core->HowBig());
  // 32 bytes of header, the word count, two words and the byte count make 39.
  ASSERT_GE(reply.size(), 32u + 1 + 4 + 2);
  EXPECT_EQ(Le16(reply, 24), 1);
  EXPECT_EQ(reply[32], 2);
  EXPECT_EQ(Le16(reply, 33), 65535);  // the default profile's max transmit
  EXPECT_EQ(Le16(reply, 35), 1);
  EXPECT_EQ(Le16(reply, 37), 0);

  auto andx = Request(shares_, 0x75, 0xFFFF, 1, {0x00FF, 0, 0, 1}, "");
  ZnTreeConnect::TconxReply(*andx, *shares_.TreeAt(1), U("IPC"));
  reply = Smb(andx->ReplyData(), andx->HowBig());
  // With three words the fixed part is 41 bytes, and the byte area starts at 41.
  ASSERT_GE(reply.size(), 32u + 1 + 6 + 2);
  EXPECT_EQ(Le16(reply, 24), 1);
  EXPECT_EQ(reply[32], 3);
  EXPECT_EQ(reply[33], 0xFF);
  EXPECT_EQ(Le16(reply, 37), 1);
  const uint16_t count = Le16(reply, 39);
  // The area holds 11 bytes: "IPC" and "QLNIPC", each with its NUL, are 4 + 7. The expected string
  // gives its length because it contains NULs.
  ASSERT_EQ(reply.size(), 41u + count);
  // The IPC tree names its own file system.
  EXPECT_EQ(std::string(reply.begin() + 41, reply.end()), std::string("IPC\0QLNIPC\0", 11));
}

TEST_F(TreeConnectTest, EchoRepliesOneByOne) {
  struct Case {
    uint16_t tid;
    uint16_t count;
    bool known;
    size_t replies;
    uint8_t errorClass;
    uint16_t errorCode;
  };
  // An unknown TID is still answered once per echo asked for, each time with the error, and a
  // count of 0 gets no reply at all.
  const Case cases[] = {
      {0xFFFF, 3, true, 3, 0, 0},
      {0x0009, 2, false, 2, 2, 5},
      {0xFFFF, 0, true, 0, 0, 0},
      // More than the cap: one refusal.
      {0xFFFF, 1000, true, 1, 2, 1},
  };
  for (const Case& c : cases) {
    // The fixture collects every message sent, so the list is emptied for each row.
    shares_.sent.clear();
    auto echo = Request(shares_, 0x2B, c.tid, 1, {c.count}, "ping!");
    ZnTreeConnect::Echo(*echo, c.count, c.known);
    ASSERT_EQ(shares_.sent.size(), c.replies) << c.count;
    for (size_t i = 0; i < c.replies; ++i) {
      const std::vector<uint8_t> reply = Smb(shares_.sent[i]->Data(), shares_.sent[i]->Size());
      ASSERT_GE(reply.size(), 35u);
      EXPECT_EQ(reply[5], c.errorClass);
      EXPECT_EQ(Le16(reply, 7), c.errorCode);
      // The refusal carries no echo words, so only its error is checked.
      if (c.count > ZnTreeConnect::kMaxEchoes) continue;
      ASSERT_EQ(reply[32], 1);
      EXPECT_EQ(Le16(reply, 33), i + 1) << "sequence numbers count from 1";
      ASSERT_EQ(Le16(reply, 35), 5);
      EXPECT_EQ(std::string(reply.begin() + 37, reply.end()), "ping!") << "the data as it came";
    }
  }
}

}  // namespace treeconnect_test
