// The failure line a user reads in the error log: who, which server, which
// path, which step, and why.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nfsgw/ZnSMBNFSCommand.h"
#include "nfsgw/ZnSMBNFSSession.h"

namespace session_test {
namespace {

std::string S(const ZnUniString& u) {
  const ZnByteBuffer b = u.AsEncoding(0, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

ZnUniString U(const char* text) { return ZnUniString(text); }

// The name in use comes first, and the configured one follows in parentheses only where the two
// differ. The comparison minds case: SERVER1 gets (server1), while two equal names are written
// once. Share and path appear only with an SMB object, and a target adds an arrow with its own
// share and path.
TEST(GatewaySessionErrors, ErrorLine) {
  struct Case {
    const char* winname;
    const char* nbtname;
    const char* share;  // null: no SMB object
    const char* path;
    const char* target;  // null: no target
    ZnSMBNFSEnum::SessionCommand command;
    ZnSMBNFSEnum::SessionStatus status;
    const char* expected;
  } cases[] = {
      {"user1", "SERVER1", "PUBLIC", "\\docs\\a.txt", nullptr, ZnSMBNFSEnum::SCRequestRead, ZnSMBNFSEnum::SSTRead,
       "user1\\\\SERVER1(server1)\\PUBLIC\\docs\\a.txt: SCRequestRead/SSTRead: why"},
      {"win", "SRV", nullptr, nullptr, nullptr, ZnSMBNFSEnum::SCRequestShares, ZnSMBNFSEnum::SSTConnect,
       "win(user1)\\\\SRV(server1): SCRequestShares/SSTConnect: why"},
      {"user1", "server1", "A", "\\x", "\\y", ZnSMBNFSEnum::SCRequestRename, ZnSMBNFSEnum::SSTRename,
       "user1\\\\server1\\A\\x->B\\y: SCRequestRename/SSTRename: why"},
  };
  ZnSMBNFSFileSystem fs(nullptr, ZnSMBNFSServerConfig());
  for (const Case& c : cases) {
    ZnSMBNFSMachineConfig config;
    config.user = U("user1");
    config.machine = U("server1");
    config.winname = U(c.winname);
    config.nbtname = U(c.nbtname);
    // The session is given its configuration when it is made, so each case builds its own; the
    // file system is shared and outlives them.
    ZnSMBNFSSession session(nullptr, &fs, config);
    ZnSMBNFSCommand command;
    command.sessionCommand = c.command;
    command.sessionStatus = c.status;
    if (c.share != nullptr) {
      command.smbObject = std::make_unique<ZnSMBCFileObject>();
      command.smbObject->sharename = U(c.share);
      command.smbObject->path = U(c.path);
    }
    if (c.target != nullptr) {
      command.smbTargetObject = std::make_unique<ZnSMBCFileObject>();
      command.smbTargetObject->sharename = U("B");
      command.smbTargetObject->path = U(c.target);
    }
    EXPECT_EQ(S(session.ErrorText(&command, U("why"))), c.expected) << c.expected;
  }
  EXPECT_EQ(S(ZnSMBNFSSession::EnglishReason(ZnSMBClientValues::ErrTimedOut)),
            "The remote server took too long to respond to a request");
  // A reason without a sentence of its own still gives the user a readable text.
  EXPECT_EQ(S(ZnSMBNFSSession::EnglishReason(static_cast<ZnSMBClientValues::Reason>(19))), "Unknown error");
}

TEST(GatewaySessionChunks, ChunkLength) {
  // A 10,000-byte write with a 4096-byte buffer: 3796, 3796, then 2408.
  EXPECT_EQ(ZnSMBNFSSession::ChunkLength(10000, 4096), 3796u);
  // 3796 is the 4096-byte buffer less 300. After two such chunks, 7592 bytes, the remaining 2408
  // fit and go out whole.
  EXPECT_EQ(ZnSMBNFSSession::ChunkLength(10000 - 7592, 4096), 2408u);
  // Taking 300 from this buffer leaves nothing. The buffer then sets no limit, as a chunk length
  // of 0 would never finish the write.
  EXPECT_EQ(ZnSMBNFSSession::ChunkLength(8192, 300), 8192u);
  // With no limit from the buffer, a chunk still stops at 65535, the largest 16-bit count.
  EXPECT_EQ(ZnSMBNFSSession::ChunkLength(100000, 0), 65535u);
}

// The SMB attributes and write time a SETATTR, CREATE or MKDIR sends.
TEST(GatewaySessionAttribs, CopyAttribs) {
  // All ones in a SETATTR field means that the client leaves this attribute alone.
  constexpr uint32_t kUnset = 0xFFFFFFFFu;
  struct Case {
    uint32_t nodeMode;  // the entry's mode as listed
    uint32_t mode;      // SETATTR's
    uint32_t mtime;
    // Server offset in seconds, subtracted from the client's time: 5000 with -3600 is sent as
    // 8600, with 3600 as 1400. The time 100 with -3600 is sent as it is.
    int32_t offset;
    // Keeps the read-only attribute from being set: mode 0444 sends 1 without this flag and 0 with
    // it.
    bool nosetreadonly;
    // The three switches handed to CopyAttribs. With attributes off, read-only and hidden stay 0
    // while the time is still sent.
    bool attributes, times, creation;
    uint8_t readonly, hidden;
    // 0 where the client gave no time.
    uint32_t sent;  // seconds of the write time
  } cases[] = {
      {0100644, 0444, kUnset, 0, false, true, true, false, 1, 0, 0},
      {0100644, 0444, kUnset, 0, true, true, true, false, 0, 0, 0},
      // A touch: no mode given, so read-only and hidden stay as they are.
      {0100444 | 01000, kUnset, 5000, 0, false, true, true, false, 1, 1, 5000},
      {0100644, 0644 | 01000, 5000, -3600, false, true, true, false, 0, 1, 8600},
      {0100644, kUnset, 100, -3600, false, true, true, false, 0, 0, 100},
      {0100644, kUnset, 5000, 3600, false, false, true, false, 0, 0, 1400},
      // A new entry without a mode takes the share's permissions.
      {040555, kUnset, kUnset, 0, false, true, true, true, 0, 0, 0},
  };
  ZnSMBNFSFileSystem fs(nullptr, ZnSMBNFSServerConfig());
  ZnSMBNFSMachineConfig config;
  ZnSMBNFSSession session(nullptr, &fs, config);
  for (const Case& c : cases) {
    ZnSMBNFSShareConfig share;
    share.nosetreadonly = c.nosetreadonly;
    // The mode bit that stands for hidden, read from the given mode or, without one, from the
    // node's.
    share.hidden = 01000;
    // These permissions include write, so the new entry in the last case is not read-only,
    // although its node's mode 040555 alone would make it so.
    share.unixperms = 0755;
    ZnSMBNFSNode node;
    node.attributes.mode(c.nodeMode);
    node.attributes.type(c.nodeMode & 040000 ? ZnNFSEnum::NFDIR : ZnNFSEnum::NFREG);
    ZnNFSSattr sattr;
    sattr.mode(c.mode);
    ZnNFSTimeVal t;
    t.seconds(c.mtime);
    sattr.mtime(t);
    ZnSMBNFSCommand command;
    command.node = &node;
    command.sattr = &sattr;
    command.smbObject = std::make_unique<ZnSMBCFileObject>();
    // The session is shared by all cases and keeps its offset, so each case sets its own first.
    session.TimeOffset(c.offset);
    session.CopyAttribs(&command, share, c.attributes, c.times, c.creation);
    const ZnSMBCFileObject& o = *command.smbObject;
    EXPECT_EQ(o.attribs.readonly(), c.readonly) << std::oct << c.nodeMode << " " << c.mode;
    EXPECT_EQ(o.attribs.hidden(), c.hidden) << std::oct << c.nodeMode << " " << c.mode;
    // The directory attribute is expected only for an existing directory, not for one being
    // created.
    EXPECT_EQ(o.attribs.directory(), !c.creation && (c.nodeMode & 040000) ? 1 : 0);
    EXPECT_EQ(o.modtime.Seconds(), c.sent) << c.mtime << " " << c.offset;
  }
}

// A file still open when its node leaves the tree is closed later, by the
// session: it must not keep pointing at the node.
TEST(GatewaySessionFiles, PrunedNodeLetsGoOfItsFile) {
  ZnSMBNFSFileSystem fs(nullptr, ZnSMBNFSServerConfig());
  fs._init(ZnSMBNFSHandle().ToWire());
  ZnSMBNFSNode* root = fs.Root();
  auto node = std::make_unique<ZnSMBNFSNode>();
  node->name = U("f");
  node->shareName = U("s");
  node->parent = root;
  // The root was given the default handle, so the node's is moved on by one to differ from it.
  node->handle.IncBottom();
  root->children.Insert(node->name, node.get());
  ZnSMBNFSFile file;
  // File and node point at each other, and Prune has to clear both directions.
  file.node = node.get();
  node->file = &file;
  // Prune unlinks the node but does not delete it: the test still owns it and reads it below. The
  // node is destroyed before the file system, so it must be out of the tree by then.
  fs.Prune(node.get(), 0);
  EXPECT_EQ(file.node, nullptr);
  EXPECT_EQ(file.closePending, 1u);
  EXPECT_EQ(node->file, nullptr);
  EXPECT_TRUE(root->children.Empty());
}

std::vector<uint8_t> Bytes(const ZnByteBuffer& b) { return std::vector<uint8_t>(b.Data(), b.Data() + b.Length()); }

TEST(GatewayControlRecords, RequestDecoding) {
  // A request is a 4-byte command, high byte first, then strings of two bytes per character, each
  // ended by a zero pair. In the last case the bytes pair up as 'a' 0 and 0 'b', so the two zeros
  // in the middle belong to different characters and end nothing.
  struct Case {
    std::vector<uint8_t> body;
    bool valid;
  } cases[] = {
      {{0, 0, 0}, false},
      {{0, 0, 0, 103, 'a', 0}, false},                     // no terminator pair
      {{0, 0, 0, 103, 'a', 0, 0, 0}, true},                // user only
      {{0, 0, 0, 101, 'a', 0, 0, 0}, false},               // a flush names a machine
      {{0, 0, 0, 101, 'a', 0, 0, 0, '*', 0, 0, 0}, true},  //
      {{0, 0, 0, 105, 0, 0, 0xEE}, true},                  // unknown code, bytes after
      {{0, 0, 0, 104, 'a', 0, 0, 'b'}, false},             // the pair at an odd offset
  };
  for (const Case& c : cases) {
    ZnSMBNFSRequest request(c.body.data(), static_cast<uint32_t>(c.body.size()));
    EXPECT_EQ(request.IsValid(), c.valid) << c.body.size();
    if (request.IsValid()) {
      // HowBig must agree with what Pack writes, also for the unknown code with bytes after it.
      EXPECT_EQ(Bytes(request.Pack()).size(), request.HowBig());
    }
  }
  ZnSMBNFSRequest flush;
  flush.command = ZnSMBNFSEnum::CCFlushSession;
  flush.user = U("alice");
  flush.machine = U("*");
  const std::vector<uint8_t> image = Bytes(flush.Pack());
  EXPECT_EQ(ZnSMBNFSRequest(image.data(), static_cast<uint32_t>(image.size())), flush);
}

TEST(GatewayControlRecords, ResponseLayout) {
  // Ten bytes: the command, a count of 0, and the zero pair of an empty error text.
  ZnSMBNFSResponse empty;
  empty.command = ZnSMBNFSEnum::CCListSessions;
  EXPECT_EQ(Bytes(empty.Pack()), (std::vector<uint8_t>{0, 0, 0, 104, 0, 0, 0, 0, 0, 0}));

  ZnSMBNFSResponse list;
  list.command = ZnSMBNFSEnum::CCListSessions;
  // A session that is not active is written as its name and one flag byte; an active one adds 20
  // bytes of details.
  ZnSMBNFSSessionInfo closed;
  closed.name = U("s");
  ZnSMBNFSSessionInfo open;
  open.name = U("t");
  open.active = 1;
  open.expires = 7;
  open.writeFiles = 2;
  list.sessions = {closed, open};
  list.sessionCount = 2;
  list.error = U("e");
  const std::vector<uint8_t> image = Bytes(list.Pack());
  // In order: command, count, the closed session, the open one, and the error text. A one-letter
  // string takes 4 bytes with its terminator, which makes 42 in all.
  EXPECT_EQ(image.size(), 4u + 4 + (4 + 1) + (4 + 1 + 20) + 4);
  ZnSMBNFSResponse back;
  EXPECT_TRUE(back.Read(image.data(), static_cast<uint32_t>(image.size())));
  EXPECT_EQ(back, list);
  // A count that the entries do not fill.
  std::vector<uint8_t> lying = image;
  // Byte 7 is the low byte of the count, so 2 becomes 200. The reader has to fail when the bytes
  // run out instead of trusting the count.
  lying[7] = 200;
  EXPECT_FALSE(back.Read(lying.data(), static_cast<uint32_t>(lying.size())));
}

}  // namespace
}  // namespace session_test
