/*
 * Drives the IPC tree and its pipe files with a test pipe registered as SRVSVC. A message goes
 * from Write into the pipe's input, Dispatch moves it to the output, and Read drains it; Transact
 * fills a reply directly and leaves what does not fit for later reads. The profile, the pipe table
 * and the pipe directory are shared by the whole process, so the fixture sets them up before each
 * test and resets them afterwards. An opened file belongs to the test until it is inserted into
 * the tree's file list, which then owns it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ipc/ZnIPCPipeTable.h"
#include "ipc/ZnSMBIPCFile.h"
#include "ipc/tests/ipc_fixture.h"
#include "smb/ZnSMBError.h"

namespace {

using namespace ipc_fixture;

// A pipe that echoes what was written and counts its dispatches; it can be
// told to wait once, or to answer transactions with a fixed reply.
class EchoPipe : public ZnSMBIPCFile {
 public:
  using ZnSMBIPCFile::ZnSMBIPCFile;
  int dispatches = 0;
  // Input length at the latest dispatch, taken before the input is emptied; a rerun that stored
  // its bytes twice would show here.
  uint32_t seen = 0;
  bool waitOnce = false;
  uint32_t transactReply = 0;

  void Dispatch(ZnSMBRequest&) override {
    ++dispatches;
    seen = InputLength();
    // The flag is cleared first, so the wait happens once. Input and output are left alone, so the
    // rerun still finds the whole message.
    if (waitOnce) {
      waitOnce = false;
      MarkPending();
      return;
    }
    Output().Append(Input());
    // Without this the next dispatch would echo the old bytes again.
    Input() = ZnByteBuffer();
  }
  // Each reply byte holds its own offset modulo 256, so a later read shows exactly where the reply
  // was continued. The message length is set to the full reply, not to what the client can take.
  unsigned int Transact(ZnSMBRequest&, const unsigned char*, uint32_t, ZnTrans2Buffer& reply,
                        uint32_t& message) override {
    message = transactReply;
    for (uint32_t i = 0; i < transactReply; ++i) {
      const unsigned char b = static_cast<unsigned char>(i);
      reply.Append(&b, 1);
    }
    return 0;
  }
  // Small enough that two 40-byte writes pass it.
  uint32_t Cap() const override { return 64; }
};

// Every SRVSVC open in these tests yields an EchoPipe through this factory, which is what makes
// their static_casts valid.
ZnSMBIPCFile* MakeEcho(ZnIPCConnectionTree& tree, const ZnIPCPipeOpen& open) {
  return new EchoPipe(tree, open.smbName, open.unixName, open.entry, open.mode, open.access, open.openFunction);
}

class IpcPipeTree : public ::testing::Test {
 protected:
  // The table is cleared before registering, so a test starts with this one entry whatever ran
  // earlier.
  void SetUp() override {
    ASSERT_TRUE(LoadProfile(kRPCEnabled));
    ZnIPCPipeTable::Clear();
    ZnIPCPipeTable::Register("SRVSVC", &MakeEcho);
  }
  void TearDown() override {
    ZnIPCPipeTable::Clear();
    ZnSMBConfig::Uninitialise();
    ZnIPCDirectory::ResetDirs();
  }
  PipeBench bench;
};

TEST_F(IpcPipeTree, OpensResolveInThePipeDirectory) {
  struct Case {
    const char* path;
    uint8_t openFunction;
    uint32_t error;
  };
  // The PIPE prefix is optional, and a name matches in all lower or all upper case but not mixed.
  // A further component after a pipe name is refused, and the directories themselves answer "not
  // connected". As the pipe already exists, the low bits of the open function decide: 1 and 2 open
  // it, while 0 and 3 give ERRfilexists.
  const Case cases[] = {
      {"\\PIPE\\srvsvc", 0x01, 0},
      {"\\srvsvc", 0x01, 0},
      {"\\PIPE\\SRVSVC", 0x12, 0},
      {"\\PIPE\\Srvsvc", 0x01, ZnIPCConnectionTree::ERRSRV_ERRaccess},
      {"\\PIPE\\nosuch", 0x01, ZnIPCConnectionTree::ERRSRV_ERRaccess},
      {"\\PIPE\\RYKHXTB", 0x01, 0},
      {"\\RYKHXTB", 0x01, 0},
      {"\\PIPE\\lsarpc", 0x01, ZnIPCConnectionTree::ERRSRV_ERRaccess},
      {"\\RYKHXTB\\x", 0x01, ZnIPCConnectionTree::ERRSRV_ERRaccess},
      {"\\PIPE\\srvsvc\\x", 0x01, ZnIPCConnectionTree::ERRSRV_ERRaccess},
      {"\\PIPE", 0x01, ZnSMBErr::ERRDOS_ERRnotconnected},
      {"\\", 0x01, ZnSMBErr::ERRDOS_ERRnotconnected},
      {"\\PIPE\\srvsvc", 0x10, ZnSMBErr::ERRDOS_ERRfilexists},
      {"\\PIPE\\srvsvc", 0x13, ZnSMBErr::ERRDOS_ERRfilexists},
  };
  for (const Case& c : cases) {
    ZnSMBFile* file = nullptr;
    EXPECT_EQ(bench.Open(c.path, file, c.openFunction), c.error) << c.path << " " << int(c.openFunction);
    // A refused open leaves the pointer null, which delete accepts; a successful one hands over a
    // file that must be deleted.
    EXPECT_EQ(file != nullptr, c.error == 0) << c.path;
    delete file;
  }
}

TEST_F(IpcPipeTree, UnknownUidAndDisabledServicesAreRefused) {
  // The session double knows UID 1 only, so 9 fails the user check even though the path is good.
  auto stranger = MakeRequest(bench.session, 9);
  ZnSMBFile* file = nullptr;
  bool created = false;
  EXPECT_EQ(bench.tree->FileAllocate(*stranger, ZnUniString("\\PIPE\\srvsvc"), SMB_FILEMODE(0), SMB_ACCESSMASK(0),
                                     SMB_OPENFUNCTION(1), file, created),
            ZnSMBErr::ERRSRV_ERRbaduid);
  EXPECT_EQ(file, nullptr);

  // Loading a profile also rebuilds the pipe directory. With the RPC services disabled srvsvc
  // disappears from it, while RYKHXTB and PIPE stay, although srvsvc is still registered in the
  // pipe table.
  ASSERT_TRUE(LoadProfile("[smbserver/server/msrpc/enable={(0)}]\n"));
  EXPECT_EQ(bench.Open("\\PIPE\\srvsvc", file), ZnIPCConnectionTree::ERRSRV_ERRaccess);
  ZnDirectoryEntry entry;
  ZnIPCDirectory dir(bench.tree.get(), nullptr);
  dir.SetPath(ZnCString("/"));
  EXPECT_EQ(dir.Find(ZnUniString("RYKHXTB"), 0, entry), 0u);
  EXPECT_EQ(dir.Find(ZnUniString("PIPE"), 0, entry), 0u);
  // The entry still describes PIPE from the lookup just above; 0x10 is the directory attribute.
  EXPECT_EQ(entry.attributes & 0x10, 0x10);
  EXPECT_EQ(dir.Find(ZnUniString("srvsvc"), 0, entry), ZnSMBErr::ERRDOS_ERRnofiles);
}

TEST_F(IpcPipeTree, OpenReplyDescribesAMessagePipe) {
  ZnSMBFile* file = nullptr;
  ASSERT_EQ(bench.Open("\\PIPE\\srvsvc", file), 0u);
  std::unique_ptr<ZnSMBFile> owned(file);
  // FileAllocate only creates the file object; the reply fields checked below are read after
  // FileOpen has run on it.
  ASSERT_EQ(bench.tree->FileOpen(*bench.request, file), 0u);
  EXPECT_EQ(file->AccessAllowed()[0], 0x02);
  EXPECT_EQ(file->AccessAllowed()[1], 0x40);
  // In SMB, resource type 2 is a message-mode pipe.
  EXPECT_EQ(file->AdditionalType(), 2);
  EXPECT_EQ(file->IPCState(), 0x05FF);
  EXPECT_EQ(file->ActionTaken(), 1);
  EXPECT_EQ(file->DirectoryEntry().attributes, 0x80);
  EXPECT_EQ(bench.tree->GetVolumeFSType(), ZnUniString("QLNIPC"));
}

TEST_F(IpcPipeTree, WritesCollectUntilTheMessageIsComplete) {
  ZnSMBFile* file = nullptr;
  ASSERT_EQ(bench.Open("\\PIPE\\srvsvc", file), 0u);
  std::unique_ptr<EchoPipe> pipe(static_cast<EchoPipe*>(file));
  unsigned char data[40];
  // Counting bytes let the final comparison catch a lost or reordered part.
  for (int i = 0; i < 40; ++i) data[i] = static_cast<unsigned char>(i);
  uint32_t written = 0;
  // Ten bytes against an announced 30 leave the message open. The next write brings 30 against 30
  // and completes it, so one dispatch sees both parts, 10 + 30 = 40.
  ASSERT_EQ(pipe->Write(0, 10, data, 30, written), 0u);
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(pipe->dispatches, 0);
  ASSERT_EQ(pipe->Write(0, 30, data + 10, 30, written), 0u);
  EXPECT_EQ(pipe->dispatches, 1);
  EXPECT_EQ(pipe->seen, 40u);
  // A write of nothing with nothing announced still dispatches.
  ASSERT_EQ(pipe->Write(0, 0, data, 0, written), 0u);
  EXPECT_EQ(pipe->dispatches, 2);

  unsigned char out[100];
  uint32_t read = 0;
  // A read consumes what it returns: 4 bytes, then the remaining 36 although 100 were asked for.
  ASSERT_EQ(pipe->Read(0, 4, 0, out, 0, read), 0u);
  EXPECT_EQ(read, 4u);
  ASSERT_EQ(pipe->Read(0, 100, 0, out + 4, 0, read), 0u);
  EXPECT_EQ(read, 36u);
  EXPECT_EQ(std::memcmp(out, data, 40), 0);
  // An empty output is a success with zero bytes, not an error.
  ASSERT_EQ(pipe->Read(0, 100, 0, out, 0, read), 0u);
  EXPECT_EQ(read, 0u);
}

TEST_F(IpcPipeTree, WritesStopAtTheCapAndWaitingWritesAppendOnce) {
  ZnSMBFile* file = nullptr;
  ASSERT_EQ(bench.Open("\\PIPE\\srvsvc", file), 0u);
  std::unique_ptr<EchoPipe> pipe(static_cast<EchoPipe*>(file));
  unsigned char data[64] = {};
  uint32_t written = 0;
  ASSERT_EQ(pipe->Write(0, 40, data, 100, written), 0u);
  // The cap applies to the bytes collected, not to the number announced: the first 40 were
  // accepted with 100 announced, but 40 + 40 = 80 exceeds 64.
  EXPECT_EQ(pipe->Write(0, 40, data, 100, written), ZnSMBErr::ERRDOS_ERRnomem);
  EXPECT_EQ(pipe->InputLength(), 0u) << "the partial message is dropped";

  pipe->waitOnce = true;
  // The waiting write has already stored its 8 bytes. The rerun passes the same bytes again and
  // must not append them, or the dispatch would see 16.
  ASSERT_EQ(pipe->Write(0, 8, data, 0, written), 0u);
  EXPECT_TRUE(pipe->WritePending());
  ASSERT_EQ(pipe->Write(0, 8, data, 0, written), 0u);  // the rerun
  EXPECT_FALSE(pipe->WritePending());
  EXPECT_EQ(pipe->seen, 8u);
  EXPECT_EQ(pipe->OutputLength(), 8u);
}

TEST_F(IpcPipeTree, AWriteWhoseMessageWaitsBlocksAndRunsAgainOnce) {
  ZnSMBFile* file = nullptr;
  ASSERT_EQ(bench.Open("\\PIPE\\srvsvc", file), 0u);
  auto* pipe = static_cast<EchoPipe*>(file);
  const unsigned short fid = 0x4002;
  // The list entry owns the file, so the test keeps a plain pointer; a unique_ptr would delete it
  // twice. The FID is how smbwritex finds the pipe.
  bench.tree->Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(fid, file));
  unsigned char bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  SMB_DataBuffer<6> data;
  data.data = bytes;
  data.length = sizeof bytes;
  pipe->waitOnce = true;
  // Result 2 means blocked: no reply is set, so the same request can be run again, and the second
  // call finishes with 1.
  EXPECT_EQ(bench.tree->smbwritex(*bench.request, fid, 0, 0, SMB_WRITE_MODE(0), 0, data), 2u);
  EXPECT_FALSE(bench.request->HasReply());
  EXPECT_EQ(bench.tree->smbwritex(*bench.request, fid, 0, 0, SMB_WRITE_MODE(0), 0, data), 1u);
  // One dispatch waited and one answered, and the 12 bytes were stored once.
  EXPECT_EQ(pipe->dispatches, 2);
  EXPECT_EQ(pipe->seen, sizeof bytes);
  EXPECT_EQ(pipe->OutputLength(), sizeof bytes);
}

TEST_F(IpcPipeTree, TransactionRepliesPastTheMaximumContinueThroughReads) {
  ZnSMBFile* file = nullptr;
  ASSERT_EQ(bench.Open("\\PIPE\\srvsvc", file), 0u);
  auto* pipe = static_cast<EchoPipe*>(file);
  pipe->transactReply = 60;
  unsigned short fid = 0x4001;
  bench.tree->Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(fid, file));

  // Two little-endian words: the sub-function 0x26 and the FID, 0x4001 as 01 40.
  const uint8_t setupBytes[] = {0x26, 0, uint8_t(fid), uint8_t(fid >> 8)};
  SMB_WORDLIST setup(setupBytes, 2);
  SMB_DataBuffer<6> none;
  // The client takes at most 25 data bytes of the 60, so the reply carries bytes 0 to 24 and 60 -
  // 25 = 35 stay in the pipe.
  ASSERT_EQ(bench.tree->ipcMSRPCProcess(*bench.request, 0, 25, 0, setup, none, none), 1u);
  ASSERT_EQ(bench.session.sent.size(), 1u);
  const Bytes& reply = bench.session.sent[0];
  // STATUS_BUFFER_OVERFLOW, with NT status in FLAGS2.
  EXPECT_EQ(reply[5], 0x05);
  // The status is 0x80000005, little-endian from byte 5, so 05 comes first and 80 last. FLAGS2
  // follows at 10, and its NT status bit 0x4000 is 0x40 in byte 11.
  EXPECT_EQ(reply[8], 0x80);
  EXPECT_NE(reply[11] & 0x40, 0);
  unsigned char out[100];
  uint32_t read = 0;
  ASSERT_EQ(pipe->Read(0, 100, 0, out, 0, read), 0u);
  ASSERT_EQ(read, 35u);
  EXPECT_EQ(out[0], 25);
  EXPECT_EQ(out[34], 59);

  // Other sub-functions answer an empty success.
  const uint8_t waitBytes[] = {0x53, 0, uint8_t(fid), uint8_t(fid >> 8)};
  SMB_WORDLIST wait(waitBytes, 2);
  // Clearing leaves just the next reply to count; it also ends the use of the reference taken to
  // the first one.
  bench.session.sent.clear();
  ASSERT_EQ(bench.tree->ipcMSRPCProcess(*bench.request, 0, 25, 0, wait, none, none), 1u);
  ASSERT_EQ(bench.session.sent.size(), 1u);
  EXPECT_EQ(bench.session.sent[0][5], 0);
}

}  // namespace
