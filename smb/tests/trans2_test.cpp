// The transaction answer sender: how parameters and data are cut into reply
// SMBs by the client's buffer and limits.

#include <gtest/gtest.h>

#include "smb/tests/test_tree.h"

namespace trans2_test {

using namespace testtree;

// One reply SMB of a transaction answer, as the client reads it.
struct Piece {
  // Both totals count the whole answer, not this SMB; a client adds up the pieces until it has
  // them.
  uint16_t totalParameters, totalData;
  uint16_t parameters, parameterOffset, parameterDisplacement;
  uint16_t data, dataOffset, dataDisplacement;
  uint8_t setupCount;
  uint16_t byteCount;
  uint32_t error;
  size_t size;
};

// Word 2 is reserved and skipped. Word 9 carries the setup count in its low byte, so the cast
// drops the high one. The reply needs at least ten words, so the test of an error reply without
// words asks the Reply itself.
Piece Read(const Reply& r) {
  return Piece{r.Word(0), r.Word(1), r.Word(3),          r.Word(4),     r.Word(5), r.Word(6),
               r.Word(7), r.Word(8), uint8_t(r.Word(9)), r.ByteCount(), r.Error(), r.bytes.size()};
}

class Trans2 : public ::testing::Test {
 protected:
  TestSession session;
  TestTree tree{session};
  // The setup words sent with the answer. The list stays empty until a test inserts into it, and
  // gtest builds a new fixture for each test, so one test's words don't reach the next.
  ZnDList<unsigned short> setup{4};

  // Sends an answer of the given blocks for a TRANSACTION2 request.
  std::vector<Reply> Send(const Bytes& parameters, const Bytes& data, uint16_t maxParameters = 0xFFFF,
                          uint16_t maxData = 0xFFFF, uint16_t ntWarning = 0) {
    const Bytes request = Message(0x32).Block(std::vector<uint16_t>(15, 0));
    auto message = std::make_unique<ZnNetBIOSMessage>();
    message->Assign(request.data(), uint32_t(request.size()));
    session.request.AssignNewMessage(std::move(message));
    ZnTrans2Buffer p;
    ZnTrans2Buffer d;
    p.Append(parameters.data(), uint32_t(parameters.size()));
    d.Append(data.data(), uint32_t(data.size()));
    // A test may call Send several times on one session, so just the replies added from here on
    // are handed back.
    const size_t before = session.sent.size();
    // The result is 1 even when the client's buffer is too small for the answer; that failure
    // shows in the reply's error field instead.
    EXPECT_EQ(tree.send_trans2_response(session.request, 0, maxParameters, maxData, setup, p, d, ntWarning), 1u);
    session.request.SendResponse();  // what the dispatch does after the handler
    return std::vector<Reply>(session.sent.begin() + long(before), session.sent.end());
  }
};

// The step of 7 is odd, so the bytes (3, 10, 17, ...) repeat only after 256, and a piece copied
// from a slightly wrong place shows. Counting(1000) is also the start of Counting(3000), which the
// cutting test relies on.
Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

TEST_F(Trans2, EmptyAnswerIsOneSMB) {
  const std::vector<Reply> replies = Send({}, {});
  ASSERT_EQ(replies.size(), 1u);
  const Piece p = Read(replies[0]);
  EXPECT_EQ(replies[0].WordCount(), 10);
  EXPECT_EQ(p.parameters, 0);
  EXPECT_EQ(p.data, 0);
  // 32 bytes of header, 1 of word count, 20 of words and 2 of byte count make 55; one pad byte
  // brings the blocks to 56. That pad is the 1 in the byte count of an empty answer.
  EXPECT_EQ(p.parameterOffset, 56);
  EXPECT_EQ(p.dataOffset, 56);
  EXPECT_EQ(p.byteCount, 1);
  EXPECT_EQ(p.error, 0u);
}

TEST_F(Trans2, CutsByTheClientsBuffer) {
  const Bytes parameters = Counting(10);
  const Bytes data = Counting(9000);
  const std::vector<Reply> replies = Send(parameters, data);
  ASSERT_EQ(replies.size(), 3u);
  // A full SMB ends at byte 4356, which leaves 4300 after the first 56. The first piece spends 10
  // of these on parameters, so its data starts at 66 and takes 4290; the third holds the rest,
  // 9000 - 4290 - 4300 = 410.
  const uint16_t expected[3][6] = {
      // parameters, offset, displacement, data, offset, displacement
      {10, 56, 0, 4290, 66, 0},
      {0, 56, 10, 4300, 56, 4290},
      {0, 56, 10, 410, 56, 8590},
  };
  Bytes gotParameters;
  Bytes gotData;
  for (size_t i = 0; i < replies.size(); ++i) {
    const Reply& r = replies[i];
    const Piece p = Read(r);
    EXPECT_EQ(p.totalParameters, 10);
    EXPECT_EQ(p.totalData, 9000);
    EXPECT_EQ(p.parameters, expected[i][0]) << i;
    EXPECT_EQ(p.parameterOffset, expected[i][1]) << i;
    EXPECT_EQ(p.parameterDisplacement, expected[i][2]) << i;
    EXPECT_EQ(p.data, expected[i][3]) << i;
    EXPECT_EQ(p.dataOffset, expected[i][4]) << i;
    EXPECT_EQ(p.dataDisplacement, expected[i][5]) << i;
    EXPECT_EQ(p.byteCount, 1 + p.parameters + p.data);
    EXPECT_LE(p.size, session.maxBuffer);
    // Offsets count from the start of the SMB header, so they index the reply's bytes directly.
    gotParameters.insert(gotParameters.end(), r.bytes.begin() + p.parameterOffset,
                         r.bytes.begin() + p.parameterOffset + p.parameters);
    gotData.insert(gotData.end(), r.bytes.begin() + p.dataOffset, r.bytes.begin() + p.dataOffset + p.data);
  }
  EXPECT_EQ(gotParameters, parameters);
  EXPECT_EQ(gotData, data);
}

TEST_F(Trans2, NeverMoreThanTheClientsMaxima) {
  // Data beyond the client's maximum is cut and the answer marked.
  std::vector<Reply> replies = Send({}, Counting(3000), 0xFFFF, 1000);
  ASSERT_EQ(replies.size(), 1u);
  Piece p = Read(replies[0]);
  // The total is the cut size, not 3000, so the client doesn't wait for data that won't come.
  EXPECT_EQ(p.totalData, 1000);
  EXPECT_EQ(p.data, 1000);
  EXPECT_EQ(p.error, ZnSMBErr::ERRDOS_ERRmoredata);
  EXPECT_EQ(Bytes(replies[0].bytes.begin() + p.dataOffset, replies[0].bytes.end()), Counting(1000));

  // A maximum of 0 parameter bytes takes none.
  replies = Send(Counting(10), Counting(20), 0, 0xFFFF);
  ASSERT_EQ(replies.size(), 1u);
  p = Read(replies[0]);
  EXPECT_EQ(p.totalParameters, 0);
  EXPECT_EQ(p.parameters, 0);
  EXPECT_EQ(p.data, 20);
  EXPECT_EQ(p.error, ZnSMBErr::ERRDOS_ERRmoredata);

  // Within the maxima nothing is marked.
  replies = Send(Counting(10), Counting(20), 10, 20);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Read(replies[0]).error, 0u);
}

TEST_F(Trans2, TinyClientBufferFailsInsteadOfLooping) {
  // The fixed part alone fills 56 bytes, so no piece could carry anything.
  session.maxBuffer = 56;
  std::vector<Reply> replies = Send(Counting(10), Counting(10));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Error(), ZnSMBErr::ERRSRV_ERRerror);
  EXPECT_EQ(replies[0].WordCount(), 0);
  // Room for one byte per SMB still gets there.
  session.maxBuffer = 57;
  // One byte fits after the fixed part, so 2 parameter and 3 data bytes take five SMBs.
  replies = Send(Counting(2), Counting(3));
  ASSERT_EQ(replies.size(), 5u);
  for (const Reply& r : replies) EXPECT_EQ(r.bytes.size(), 57u);
}

TEST_F(Trans2, NTWarningAndSetupWordsInEverySMB) {
  session.maxBuffer = 1000;
  setup.Insert(0x1234);
  setup.Insert(0x5678);
  const std::vector<Reply> replies = Send({}, Counting(2000), 0xFFFF, 0xFFFF, 0x0005);
  // Two setup words move the blocks from 56 to 60, leaving 940 bytes per SMB: 940 + 940 + 120 =
  // 2000.
  ASSERT_EQ(replies.size(), 3u);
  for (const Reply& r : replies) {
    ASSERT_EQ(r.WordCount(), 12);
    EXPECT_EQ(Read(r).setupCount, 2);
    EXPECT_EQ(r.Word(10), 0x1234);
    EXPECT_EQ(r.Word(11), 0x5678);
    EXPECT_EQ(Read(r).parameterOffset, 60);
    // The status field starts at byte 5 of the header; the warning 5 is sent with the NT warning
    // severity, 0x80000000, added.
    EXPECT_EQ(Get32(&r.bytes[5]), 0x80000005u);
    EXPECT_LE(r.bytes.size(), 1000u);
  }
}

}  // namespace trans2_test
