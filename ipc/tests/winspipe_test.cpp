// The WINS-database pipe: which entries a copy request selects, how bad
// requests are answered, and who may have the database at all.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZnFileDump.h"
#include "foundation/ZnPacket.h"
#include "ipc/ZnIPCAdminHost.h"
#include "ipc/ZnIPCWinsPipe.h"
#include "ipc/tests/ipc_fixture.h"
#include "netbios/ZnWINSDump.h"

namespace winspipe_test {
namespace {

using Bytes = std::vector<unsigned char>;

// Clock value passed to Answer, in the unit of Entry's time. Entries sit around it: kNow + 60 is
// still good, kNow - 1 is over, and kNow itself tests the boundary.
constexpr uint32_t kNow = 1000000;

// Nine bytes: seven letters, a kind byte of 0 and the flags. The consumed counts of 9 below come
// from this layout.
Bytes Request(uint8_t flags) {
  Bytes b = {'R', 'U', 'R', 'U', 'R', 'I', 'R', 0, flags};
  return b;
}

ZnWINSEntryDump Entry(const char* name, uint32_t time, ZnInetAddr source, ZnInetAddr sync, int addresses) {
  ZnWINSEntryDump e;
  e.name(ZnWINSName(ZnCString(name)));
  e.type(0x20);
  e.time(time);
  e.source(source);
  e.syncsource(sync);
  ZnStructList<ZnInetAddr> list;
  for (int i = 0; i < addresses; ++i) list.Insert(ZnInetAddr(10, 0, 0, static_cast<unsigned char>(i + 1)));
  e.addresses(list);
  e.SetCountFromList();
  return e;
}

// Serialises the entries into the packet form Answer expects. The database's count, too, can only
// be taken once its list is in place.
ZnPacket Dump(std::vector<ZnWINSEntryDump> entries) {
  ZnStructList<ZnWINSEntryDump> list;
  for (auto& e : entries) list.Insert(e);
  ZnWINSDatabaseDump db;
  db.entries(list);
  db.SetCountFromList();
  ZnPacket p;
  p.data = ZnByteBuffer(db.Where(), db.HowBig());
  return p;
}

// Entries made with kClient as source and kNone as syncsource count as the server's own; kPartner
// as syncsource marks one copied from a partner.
const ZnInetAddr kClient(10, 0, 0, 9);
const ZnInetAddr kPartner(10, 0, 0, 7);
const ZnInetAddr kNone;

// The standard dump: one entry of each kind the selection tells apart.
ZnPacket Standard() {
  // OWN, COPIED and NOW can be selected. STATIC has no source, EMPTY has no address and OLD ran
  // out one unit before kNow.
  return Dump({Entry("OWN", kNow + 60, kClient, kNone, 1), Entry("COPIED", kNow + 60, kClient, kPartner, 2),
               Entry("STATIC", kNow + 60, kNone, kNone, 1), Entry("EMPTY", kNow + 60, kClient, kNone, 0),
               Entry("OLD", kNow - 1, kClient, kNone, 1), Entry("NOW", kNow, kClient, kNone, 1)});
}

// The defaults show how far parsing got: length 0 means no header was read, and kind -1 means no
// response followed it.
struct Parsed {
  uint32_t length = 0;
  int kind = -1;
  std::string host;
  std::vector<std::string> names;
};

Parsed Parse(const ZnByteBuffer& out) {
  Parsed p;
  const unsigned char* cursor = out.Data();
  uint32_t remaining = out.Length();
  ZnWINSSyncResponseHeader header;
  if (header.Read(cursor, remaining) == 0) return p;
  p.length = header.length();
  // Read has moved past the header here, so its length must equal exactly the bytes that are left.
  EXPECT_EQ(p.length, remaining);
  ZnWINSSyncResponse response;
  if (response.Read(cursor, remaining) == 0) return p;
  p.kind = response.kind();
  p.host = std::string(response.name().Value().Data(), response.name().Value().Length());
  ZnDListIterator<ZnWINSEntryDump> it(response.data().entries());
  while (it++) {
    // The name is cut at the first space of its 15 characters; with no space, find returns npos
    // and substr keeps them all.
    std::string n(it.Current()->name().Value().Data(), 15);
    p.names.push_back(n.substr(0, n.find(' ')));
  }
  return p;
}

// Bit 0x02 asks for own entries and bit 0x04 for copied ones, so 0x07 (1 + 2 + 4) yields both and
// 0x01 alone yields an empty list, which is still a kind 0 answer.
TEST(WinsPipeAnswer, FlagsSelectEntries) {
  struct Case {
    uint8_t flags;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      // Static, address-less and expired entries never go; equal to now stays.
      {0x07, {"OWN", "COPIED", "NOW"}},
      {0x03, {"OWN", "NOW"}},
      {0x05, {"COPIED"}},
      {0x01, {}},
      {0x0F, {}},  // the value flag announces four more bytes that are missing
  };
  const ZnPacket dump = Standard();
  for (const Case& c : cases) {
    Bytes in = Request(c.flags);
    ZnByteBuffer out;
    // All nine bytes are consumed for each of the flags, even for 0x0F, whose announced value
    // never comes.
    const uint32_t consumed =
        ZnIPCWINSDatabaseFile::Answer(in.data(), static_cast<uint32_t>(in.size()), &dump, kNow, "HOSTA", out);
    EXPECT_EQ(consumed, in.size());
    const Parsed p = Parse(out);
    // A kind 1 answer has no host or names to compare, so the case ends here.
    if (c.flags == 0x0F) {
      EXPECT_EQ(p.kind, 1);
      continue;
    }
    // The cast makes a failure print the flags as a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(p.kind, 0) << int(c.flags);
    EXPECT_EQ(p.host, "HOSTA");
    EXPECT_EQ(p.names, c.names) << int(c.flags);
  }
}

TEST(WinsPipeAnswer, FailuresAnswerKindOne) {
  // After the seven letters come a length of 1 in four bytes, low byte first (1, 0, 0, 0), and
  // then the kind byte 1.
  const Bytes kindOne = {'R', 'U', 'R', 'U', 'R', 'I', 'R', 1, 0, 0, 0, 1};
  const ZnPacket dump = Standard();
  ZnPacket garbage;
  garbage.data = ZnByteBuffer("WINX", 4);
  struct Case {
    Bytes in;
    const ZnPacket* dump;
    uint32_t consumed;
  };
  // Ten bytes, the one input of that size; the loop below knows the successful case by it.
  Bytes withTail = Request(0x07);
  withTail.push_back(0xEE);
  const Case cases[] = {
      {Bytes{'R', 'Y', 'K', 'W', 'I'}, &dump, 5},  // cut short: all of it consumed
      {Request(0x07), nullptr, 9},                 // not allowed or no dump
      {Request(0x07), &garbage, 9},                // a damaged dump
      {Bytes{'R', 'U', 'R', 'U', 'R', 'I', 'R', 1, 7}, &dump, 9},
      {withTail, &dump, 9},  // only the request itself is consumed
  };
  for (const Case& c : cases) {
    ZnByteBuffer out;
    EXPECT_EQ(ZnIPCWINSDatabaseFile::Answer(c.in.data(), static_cast<uint32_t>(c.in.size()), c.dump, kNow, "H", out),
              c.consumed);
    // A byte after a whole request must not spoil the answer, so kind 0 is expected here.
    if (c.in.size() == 10) {
      EXPECT_EQ(Parse(out).kind, 0);
      continue;
    }
    // Kind 1 carries nothing after the kind byte, not even the name.
    EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Length()), kindOne);
  }
}

// A session that knows its client's address.
class AddressedSession : public ipc_fixture::PipeSession, public ZnIPCAdminHost {
 public:
  // Kind sets this before opening the pipe, so one class can play a partner, a stranger or a
  // client without an address.
  ZnUniString address = ZnUniString("10.0.0.9");
  ZnUniString AdminClientAddress() const override { return address; }
  void AdminRestart(uint32_t) override {}
  int AdminAuthMethod() const override { return 0; }
  bool AdminAuthfileMember(const ZnUniString&) override { return false; }
  bool AdminAuthfileList(ZnDList<ZnUniString>&) override { return false; }
  bool AdminAuthfileRemove(const ZnUniString&) override { return false; }
  bool AdminAuthfileWrite(const ZnUniString&, const unsigned char*, const unsigned char*, bool) override {
    return false;
  }
  ZnConnectionTree* AdminDiskTree(const ZnUniString&) override { return nullptr; }
};

// Runs the pipe through the connection tree, with a dump file in a temporary directory that the
// profile names as the naming directory.
class WinsPipeAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/qlnwinspipeXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Opening the pipe takes no clock argument, unlike Answer, so the entry has to outlast the
    // real time; 600 seconds leaves room for a slow run.
    ZnTimeVal now;
    now.now();
    ZnPacket dump = Dump({Entry("OWN", now.Seconds() + 600, kClient, kNone, 1)});
    ASSERT_TRUE(ZnFileDump(ZnUniString((dir_ + "/winsdbase").c_str())).Dump(dump.data.Data(), dump.data.Length()));
  }
  void TearDown() override {
    // rmdir takes only an empty directory, so the file has to go first.
    std::remove((dir_ + "/winsdbase").c_str());
    rmdir(dir_.c_str());
    ipc_fixture::LoadProfile("");
  }
  // Only the run setting varies; the partner list always holds just 10.0.0.7.
  bool Profile(bool run) {
    return ipc_fixture::LoadProfile("[smbserver/netbios/ip/naming/dir={(" + dir_ +
                                    ")}]\n[smbserver/netbios/ip/naming/wins/server/run={(" + (run ? "1" : "0") +
                                    ")}]\n[smbserver/netbios/ip/naming/wins/server/sync={(10.0.0.7)}]\n");
  }
  // Opens the pipe from the address, writes the request and reads all.
  int Kind(const char* address) {
    // Returns the answer's kind, or -1 for an unreadable answer, -2 when the open fails and -3
    // when the opened file is not a pipe.
    AddressedSession session;
    session.address = ZnUniString(address);
    ZnIPCConnectionTree tree(session, 1, ZnUniString("\\\\SERVER\\IPC$"), ZnUniString("IPC$"));
    auto request = ipc_fixture::MakeRequest(session, 1);
    session.current = request.get();
    ZnSMBFile* opened = nullptr;
    bool created = true;
    if (tree.FileAllocate(*request, ZnUniString("\\PIPE\\RURURIR"), SMB_FILEMODE(0x42), SMB_ACCESSMASK(0),
                          SMB_OPENFUNCTION(1), opened, created) != 0) {
      return -2;
    }
    // Declared after the session, tree and request, so the file is destroyed before them.
    std::unique_ptr<ZnSMBFile> file(opened);
    auto* pipe = dynamic_cast<ZnSMBIPCFile*>(opened);
    if (pipe == nullptr) return -3;
    Bytes in = Request(0x07);
    uint32_t written = 0;
    EXPECT_EQ(pipe->Write(1, static_cast<uint32_t>(in.size()), in.data(), 0, written), 0u);
    ZnByteBuffer out;
    // Smaller than the shortest answer of 12 bytes, so the answer has to survive being read in
    // pieces.
    unsigned char chunk[7];
    uint32_t got = 0;
    while (pipe->Read(1, sizeof chunk, 0, chunk, 0, got) == 0 && got != 0) out.Append(chunk, got);
    const Parsed p = Parse(out);
    if (p.kind == 0) {
      EXPECT_EQ(p.names, std::vector<std::string>{"OWN"});
    }
    return p.kind;
  }
  std::string dir_;
};

TEST_F(WinsPipeAccess, OnlyPartnersGetTheDatabase) {
  ASSERT_TRUE(Profile(true));
  EXPECT_EQ(Kind("10.0.0.7"), 0);
  EXPECT_EQ(Kind("10.0.0.9"), 1);
  EXPECT_EQ(Kind(""), 1);
  // Without the WINS server the pipe is not there to open.
  ASSERT_TRUE(Profile(false));
  EXPECT_EQ(Kind("10.0.0.7"), -2);
}

}  // namespace
}  // namespace winspipe_test
