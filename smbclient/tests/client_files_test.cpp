// The file operations against a scripted server: the requests they send,
// their chunk sizes, and how they end on good and bad replies.

#include <gtest/gtest.h>

#include <string>

#include "smbclient/tests/scripted_session.h"

namespace client_files_test {

using canned_reply::Area;
using canned_reply::Bytes;
using canned_reply::Get16;
using canned_reply::kWordCount;
using canned_reply::Put16;
using canned_reply::Put32;
using canned_reply::Reply;
using canned_reply::Word;
using scripted_session::kShareTid;
using scripted_session::Pair;
using V = ZnSMBClientValues;

// The handle the scripted open replies give out. The READ and CLOSE requests of a download, and
// the CLOSE after an OpenFile, are checked for it.
constexpr uint16_t kFid = 0x4001;

// Requests 0-2 are the log-on, 3 the share's tree connect.
constexpr size_t kFirstOp = 4;

// Byte i is (i * 7 + 3) mod 256, a sequence that repeats only after 256 bytes. A chunk taken from
// the wrong offset therefore shows up in a comparison unless it is off by a multiple of 256.
ZnByteBuffer Pattern(uint32_t n) {
  ZnByteBuffer b;
  for (uint32_t i = 0; i < n; ++i) b.Append(static_cast<unsigned char>(i * 7 + 3));
  return b;
}

Bytes AsBytes(const ZnByteBuffer& b) { return Bytes(b.Data(), b.Data() + b.Length()); }

// Stamps the share's tid on a copy of the tree, so the caller's tree object stays as it was.
// UnknownTreeIsRefusedAtTheCall overwrites this tid to get a file on no known tree.
ZnSMBCFileObject File(const ZnSMBCTreeObject& tree, const char* path) {
  ZnSMBCTreeObject t = tree;
  t.tid = kShareTid;
  return ZnSMBCFileObject(t, ZnUniString(path), V::AccessReadWrite);
}

// The reply to an OPEN_ANDX, 15 words in all. The field order is fixed by the protocol: two AndX
// words, fid, attributes, time, size, granted access, and so on. The words vector holds bytes, so
// the four values set first make two words.
Reply OpenXReply(uint32_t size, uint16_t access = 2) {
  Reply r;
  r.words = {0xFF, 0, 0, 0};
  Put16(r.words, kFid);
  Put16(r.words, 0x20);
  Put32(r.words, 1700000000);
  Put32(r.words, size);
  Put16(r.words, access);
  Put16(r.words, 0);
  Put16(r.words, 0);
  Put16(r.words, 1);
  Put32(r.words, 0);
  Put16(r.words, 0);
  return r;
}

// The seven-word reply to the older OPEN that DownloadFile sends. It has no AndX words in front,
// so the fid is word 0 here and word 2 in OpenXReply.
Reply OpenReply(uint32_t size, uint16_t access = 0) {
  Reply r;
  Put16(r.words, kFid);
  Put16(r.words, 0x20);
  Put32(r.words, 1700000000);
  Put32(r.words, size);
  Put16(r.words, access);
  return r;
}

// A READ reply of count in the words and the given bytes behind a length.
Reply ReadReply(uint16_t count, const Bytes& bytes, int length = -1) {
  Reply r;
  Put16(r.words, count);
  // Four reserved words follow the count, giving the five words of a READ reply.
  r.words.insert(r.words.end(), 8, 0);
  r.data.push_back(1);
  // A negative length means the real size of bytes. A test passes its own length to make the block
  // claim more than it holds, such as 100 over 60 bytes.
  Put16(r.data, length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(bytes.size()));
  r.data.insert(r.data.end(), bytes.begin(), bytes.end());
  return r;
}

// Answers a READ with the asked bytes of content at the asked offset.
Pair::Step ServeRead(const ZnByteBuffer& content) {
  // The content is captured by value, so the step does not depend on the caller's variable when it
  // runs later.
  return [content](const Bytes& req) {
    const uint32_t count = Word(req, 1);
    const uint32_t offset = Word(req, 2) | uint32_t{Word(req, 3)} << 16;
    // The offset is compared first because the subtraction is unsigned and would wrap for an
    // offset past the end. With 2500 bytes of content, a READ of 500 at 2000 gets 500, and one at
    // 2500 gets 0.
    const uint32_t n = offset >= content.Length() ? 0 : std::min(count, content.Length() - offset);
    return std::vector<Bytes>{
        ReadReply(static_cast<uint16_t>(n), Bytes(content.Data() + offset, content.Data() + offset + n)).For(req)};
  };
}

Reply WriteReply(uint16_t count) {
  Reply r;
  Put16(r.words, count);
  return r;
}

// A reply without words or data, which serves as plain success for close, rename, delete, mkdir
// and rmdir.
Reply Empty() { return Reply(); }

// Turns the client's last reason into text for a failed assertion. The length is passed along, so
// the buffer needs no closing zero.
std::string Why(const ZnSMBClient& c) {
  const ZnByteBuffer b = c.ReasonAsString().AsEncoding(46, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

// With the 4096-byte buffer a WRITE carries 4096 - 48 = 4048 bytes, so 10000 bytes go out as 4048
// + 4048 + 1904. Each scripted reply acknowledges the full count of its chunk, since a smaller one
// fails the call.
TEST(ClientFiles, WriteFileSendsChunksOfTheBufferLess48) {
  Pair p;
  ZnSMBCTreeObject tree = p.Share();
  for (const uint16_t n : {4048, 4048, 1904}) p.Add(WriteReply(n));
  p.Start();
  ASSERT_TRUE(p.Connect(tree)) << Why(p.client);
  const ZnSMBCFileObject file = File(tree, "\\f");
  const ZnByteBuffer data = Pattern(10000);
  ASSERT_EQ(p.client.WriteFile(file, 100, data, nullptr), 0) << Why(p.client);
  p.End();

  const uint32_t counts[] = {4048, 4048, 1904};
  const uint32_t offsets[] = {100, 4148, 8196};
  // The bytes left before each WRITE, its own chunk included: 10000, then 10000 - 4048 = 5952,
  // then 5952 - 4048 = 1904.
  const uint32_t remaining[] = {10000, 5952, 1904};
  Bytes sent;
  for (size_t i = 0; i < 3; ++i) {
    const Bytes& w = p.Request(kFirstOp + i);
    // Byte 4 of an SMB header is the command, here WRITE, and the tid sits at byte 24.
    EXPECT_EQ(w[4], 0x0B);
    EXPECT_EQ(Get16(w, 24), kShareTid);
    EXPECT_EQ(Word(w, 1), counts[i]);
    EXPECT_EQ(Word(w, 2) | uint32_t{Word(w, 3)} << 16, offsets[i]);
    EXPECT_EQ(Word(w, 4), remaining[i]);
    const Bytes area = Area(w);
    // The data area is a format byte and a 16-bit length, three bytes in all, followed by the
    // chunk.
    ASSERT_EQ(area.size(), 3 + counts[i]);
    EXPECT_EQ(Get16(area, 1), counts[i]);
    sent.insert(sent.end(), area.begin() + 3, area.end());
  }
  EXPECT_EQ(sent, AsBytes(data));
}

TEST(ClientFiles, WriteFileEdges) {
  {
    // An empty buffer: one WRITE of nothing.
    Pair p;
    ZnSMBCTreeObject tree = p.Share();
    p.Add(WriteReply(0));
    p.Start();
    ASSERT_TRUE(p.Connect(tree));
    EXPECT_EQ(p.client.WriteFile(File(tree, "\\f"), 0, ZnByteBuffer(), nullptr), 0);
    p.End();
    // The request matters although it carries no data: in the protocol a WRITE of zero bytes sets
    // the file's length to the offset.
    EXPECT_EQ(Word(p.Request(kFirstOp), 1), 0);
  }
  {
    // A server that takes fewer bytes than sent.
    Pair p;
    ZnSMBCTreeObject tree = p.Share();
    p.Add(WriteReply(10));
    p.Start();
    ASSERT_TRUE(p.Connect(tree));
    // The calls return 0 for success and 2 for failure, with the cause in Reason(). An
    // acknowledged count of 10 for 100 bytes sent is a failure, not a partial success.
    EXPECT_EQ(p.client.WriteFile(File(tree, "\\f"), 0, Pattern(100), nullptr), 2);
    EXPECT_EQ(p.client.Reason(), V::ErrServer);
  }
  {
    // Past the last 32-bit offset: refused at the call, nothing sent.
    Pair p;
    ZnSMBCTreeObject tree = p.Share();
    p.Start();
    ASSERT_TRUE(p.Connect(tree));
    // Only 16 bytes fit between 0xFFFFFFF0 and the 32-bit limit. A sum kept in 32 bits would wrap
    // to 0x54 and aim at the start of the file.
    EXPECT_EQ(p.client.WriteFile(File(tree, "\\f"), 0xFFFFFFF0u, Pattern(100), nullptr), 2);
    EXPECT_EQ(p.client.Reason(), V::ErrBadValue);
    ZnByteBuffer into;
    EXPECT_EQ(p.client.ReadFile(File(tree, "\\f"), 100, 0xFFFFFFF0u, into, nullptr), 2);
    EXPECT_EQ(p.client.Reason(), V::ErrBadValue);
    p.End();
    // Just the three log-on requests and the tree connect were sent, so neither refused call
    // reached the server.
    EXPECT_EQ(p.Requests().size(), kFirstOp);
  }
}

// One ReadFile call is one READ, capped at 4096 - 200 = 3896 bytes. A caller that asks for 8000
// gets 0 back with fewer bytes, and must look at the buffer's length and call again for the rest.
TEST(ClientFiles, ReadFileAsksForTheBufferLess200) {
  Pair p;
  ZnSMBCTreeObject tree = p.Share();
  const ZnByteBuffer content = Pattern(9000);
  p.Add(ServeRead(content));
  p.Start();
  ASSERT_TRUE(p.Connect(tree));
  ZnByteBuffer into = Pattern(5);  // emptied first
  ASSERT_EQ(p.client.ReadFile(File(tree, "\\f"), 8000, 10, into, nullptr), 0) << Why(p.client);
  p.End();
  const Bytes& r = p.Request(kFirstOp);
  EXPECT_EQ(r[4], 0x0A);
  EXPECT_EQ(Word(r, 1), 3896);
  EXPECT_EQ(Word(r, 2), 10);
  // The remaining field still names the full 8000 wanted, not the capped count.
  EXPECT_EQ(Word(r, 4), 8000);
  EXPECT_EQ(AsBytes(into), Bytes(content.Data() + 10, content.Data() + 10 + 3896));
}

// READ replies: which are taken, and the reason of those refused.
TEST(ClientFiles, ReadRepliesTable) {
  struct Case {
    const char* name;
    Reply reply;
    V::Reason reason;  // ErrNone: read
    size_t bytes;
  };
  // A count of zero with no data area at all. This is read as zero bytes, just like an empty data
  // block.
  Reply bare;
  Put16(bare.words, 0);
  bare.words.insert(bare.words.end(), 8, 0);
  // A reply that reports no error but lacks the words a READ must have.
  Reply noWords;
  // ErrBadValue stands for numbers that do not fit the request or each other, ErrRead for a reply
  // whose words or data block are incomplete. Every case is answered to a READ of 100 bytes.
  const Case cases[] = {
      {"as asked", ReadReply(100, Bytes(100, 0x55)), V::ErrNone, 100},
      {"short", ReadReply(40, Bytes(40, 0x55)), V::ErrNone, 40},
      {"empty data block", ReadReply(0, {}), V::ErrNone, 0},
      {"no data block", bare, V::ErrNone, 0},
      {"more than asked", ReadReply(101, Bytes(101, 0x55)), V::ErrBadValue, 0},
      {"length differs from count", ReadReply(120, Bytes(100, 0x55)), V::ErrBadValue, 0},
      {"block shorter than its length", ReadReply(100, Bytes(60, 0x55), 100), V::ErrRead, 0},
      {"no words", noWords, V::ErrRead, 0},
      {"SMB error", scripted_session::Error(1, 5), V::ErrSMB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ZnSMBCTreeObject tree = p.Share();
    p.Add(c.reply);
    p.Start();
    ASSERT_TRUE(p.Connect(tree));
    ZnByteBuffer into;
    const int result = p.client.ReadFile(File(tree, "\\f"), 100, 0, into, nullptr);
    if (c.reason == V::ErrNone) {
      EXPECT_EQ(result, 0) << Why(p.client);
      EXPECT_EQ(into.Length(), c.bytes);
    } else {
      EXPECT_EQ(result, 2);
      EXPECT_EQ(p.client.Reason(), c.reason);
    }
  }
}

// DownloadFile takes the size from the open reply and reads until it has that many bytes, at most
// 1000 at a time. For 2500 bytes that makes an OPEN, READs of 1000, 1000 and 500, and a CLOSE,
// with no further READ to probe for the end.
TEST(ClientFiles, DownloadReadsThousandsThenCloses) {
  Pair p;
  ZnSMBCTreeObject tree = p.Share();
  const ZnByteBuffer content = Pattern(2500);
  p.Add(OpenReply(2500));
  for (int i = 0; i < 3; ++i) p.Add(ServeRead(content));
  p.Add(Empty());
  p.Start();
  ASSERT_TRUE(p.Connect(tree));
  ZnSMBCFileObject file = File(tree, "\\big");
  ZnByteBuffer into = Pattern(3);  // kept: the file is appended
  ASSERT_EQ(p.client.DownloadFile(file, &into, nullptr), 0) << Why(p.client);
  p.End();

  const Bytes& open = p.Request(kFirstOp);
  EXPECT_EQ(open[4], 0x02);
  EXPECT_EQ(Word(open, 0), 0x20);  // read, deny write
  const uint32_t asked[] = {1000, 1000, 500};
  for (size_t i = 0; i < 3; ++i) {
    const Bytes& r = p.Request(kFirstOp + 1 + i);
    EXPECT_EQ(Word(r, 0), kFid);
    EXPECT_EQ(Word(r, 1), asked[i]);
    EXPECT_EQ(Word(r, 2), 1000 * i);
    // What is still missing before each READ: 2500, 1500, 500.
    EXPECT_EQ(Word(r, 4), 2500 - 1000 * i);
  }
  EXPECT_EQ(p.Request(kFirstOp + 4)[4], 0x04);
  Bytes expect = AsBytes(Pattern(3));
  const Bytes body = AsBytes(content);
  expect.insert(expect.end(), body.begin(), body.end());
  EXPECT_EQ(AsBytes(into), expect);
  EXPECT_EQ(file.open, 0u);
}

// A file that ends before its size, or runs past it, is closed and the
// download fails with ErrBadValue, the bytes so far kept.
TEST(ClientFiles, DownloadThatDoesNotMatchItsSizeClosesTheFile) {
  struct Case {
    const char* name;
    Reply second;
  };
  // Each reply answers the second READ, when 500 of the 1500 bytes are left. Zero bytes make no
  // progress, 1000 exceed what is left, and a count of 500 over a block of 400 contradicts itself.
  const Case cases[] = {
      {"0-byte READ", ReadReply(0, {})},
      {"past the size", ReadReply(1000, Bytes(1000, 1))},
      {"length differs from count", ReadReply(500, Bytes(400, 1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ZnSMBCTreeObject tree = p.Share();
    p.Add(OpenReply(1500));
    p.Add(ReadReply(1000, Bytes(1000, 9)));
    p.Add(c.second);
    p.Add(Empty());
    p.Start();
    ASSERT_TRUE(p.Connect(tree));
    ZnSMBCFileObject file = File(tree, "\\short");
    ZnByteBuffer into;
    EXPECT_EQ(p.client.DownloadFile(file, &into, nullptr), 2);
    EXPECT_EQ(p.client.Reason(), V::ErrBadValue);
    // The first READ's 1000 bytes stay, and nothing of the bad reply is appended.
    EXPECT_EQ(into.Length(), 1000u);
    p.End();
    // One OPEN, two READs and the CLOSE, which must go out even though the download has failed.
    ASSERT_EQ(p.Requests().size(), kFirstOp + 4);
    EXPECT_EQ(p.Request(kFirstOp + 3)[4], 0x04);
    EXPECT_EQ(Word(p.Request(kFirstOp + 3), 0), kFid);
  }
}

// A READ the server refuses ends the download with the server's error.
TEST(ClientFiles, DownloadKeepsTheServersError) {
  Pair p;
  ZnSMBCTreeObject tree = p.Share();
  p.Add(OpenReply(1500));
  // The script ends with the refused READ and holds no reply for a CLOSE. The reason reported must
  // still be that of the READ.
  p.Add(scripted_session::Error(1, 5));
  p.Start();
  ASSERT_TRUE(p.Connect(tree));
  ZnSMBCFileObject file = File(tree, "\\locked");
  ZnByteBuffer into;
  EXPECT_EQ(p.client.DownloadFile(file, &into, nullptr), 2);
  EXPECT_EQ(p.client.Reason(), V::ErrSMB);
  // SMBError() packs the error class in the low byte and the code above it: class 1 and code 5
  // give 0x0501.
  EXPECT_EQ(p.client.SMBError(), 0x0501u);
}

TEST(ClientFiles, DownloadOfAnEmptyFileOpensAndCloses) {
  Pair p;
  ZnSMBCTreeObject tree = p.Share();
  p.Add(OpenReply(0));
  p.Add(Empty());
  p.Start();
  ASSERT_TRUE(p.Connect(tree));
  ZnSMBCFileObject file = File(tree, "\\empty");
  ZnByteBuffer into;
  ASSERT_EQ(p.client.DownloadFile(file, &into, nullptr), 0);
  p.End();
  // With a size of 0 the loop sends no READ, so there is just the OPEN and the CLOSE.
  EXPECT_EQ(p.Requests().size(), kFirstOp + 2);
  EXPECT_EQ(into.Length(), 0u);
}

TEST(ClientFiles, OpenAndCloseKeepTheHandle) {
  Pair p;
  ZnSMBCTreeObject tree = p.Share();
  p.Add(OpenXReply(1234));
  p.Add(Empty());
  p.Add(OpenXReply(1, 3));  // access 3: no access asked for
  p.Start();
  ASSERT_TRUE(p.Connect(tree));
  ZnSMBCFileObject file = File(tree, "\\doc.txt");
  ASSERT_EQ(p.client.OpenFile(file, V::DenyNone, true, true, nullptr), 0) << Why(p.client);
  EXPECT_EQ(file.fid, kFid);
  EXPECT_EQ(file.size, 1234u);
  EXPECT_EQ(file.access, static_cast<uint32_t>(V::AccessReadWrite));
  EXPECT_EQ(file.modtime.Seconds(), 1700000000u);
  EXPECT_EQ(file.open, 1u);
  EXPECT_EQ(file.attribs.archive(), 1);

  // Opening a file object that is already open is refused without a request. The next request
  // recorded is the CLOSE, and the third scripted reply is left for the other file.
  EXPECT_EQ(p.client.OpenFile(file, V::DenyNone, false, false, nullptr), 2);
  EXPECT_EQ(p.client.Reason(), V::ErrBadFID);

  // CLOSE carries the modification time in whole seconds, split over two words, so the fraction of
  // 5 is not sent.
  ASSERT_EQ(p.client.CloseFile(file, ZnTimeVal(1600000000, 5), nullptr), 0);
  EXPECT_EQ(file.open, 0u);

  ZnSMBCFileObject other = File(tree, "\\x");
  // The server reports success here, but a granted access of 3 is outside what the client accepts,
  // so the open fails.
  EXPECT_EQ(p.client.OpenFile(other, V::DenyNone, false, false, nullptr), 2);
  EXPECT_EQ(p.client.Reason(), V::ErrBadValue);
  p.End();

  const Bytes& open = p.Request(kFirstOp);
  EXPECT_EQ(open[4], 0x2D);
  EXPECT_EQ(Word(open, 2), 1);     // additional information
  // The low bits hold the access, 2 for read-write, and the sharing mode starts at bit 4, where 4
  // means deny none.
  EXPECT_EQ(Word(open, 3), 0x42);  // read-write, deny none
  EXPECT_EQ(Word(open, 4), 0x16);  // search: hidden, system, directory
  // The low bits say what to do with an existing file, 2 for truncate, and 0x10 allows creating a
  // missing one. With both flags false, as in the last open, the word is 0x01.
  EXPECT_EQ(Word(open, 8), 0x12);  // create, else truncate
  const Bytes& close = p.Request(kFirstOp + 1);
  EXPECT_EQ(Word(close, 0), kFid);
  EXPECT_EQ(Word(close, 1) | uint32_t{Word(close, 2)} << 16, 1600000000u);
  EXPECT_EQ(Word(p.Request(kFirstOp + 2), 8), 0x01);  // open only
}

TEST(ClientFiles, PathOperationsSendTheirWords) {
  Pair p;
  ZnSMBCTreeObject tree = p.Share();
  p.Add(Empty());  // rename
  // A failed MOVE that still carries a count and the name of a file. The words and data must not
  // make the client take it for a success.
  Reply moved = scripted_session::Error(1, 5);
  Put16(moved.words, 3);
  moved.data = {'\\', 'b', 'a', 'd', 0};
  p.Add(moved);
  p.Add(Empty());  // delete
  p.Add(Empty());  // mkdir
  p.Add(Empty());  // rmdir
  p.Start();
  ASSERT_TRUE(p.Connect(tree));
  const ZnSMBCFileObject file = File(tree, "\\a.txt");
  ASSERT_EQ(p.client.RenameFile(file, ZnUniString("\\b.txt"), nullptr), 0);
  ZnSMBCFileObject dir = File(tree, "\\dir");
  // The directory attribute on the source is what sets the flags word of the MOVE to 1.
  dir.attribs.directory(1);
  EXPECT_EQ(p.client.MoveFile(dir, File(tree, "\\dir2"), nullptr), 2);
  EXPECT_EQ(p.client.Reason(), V::ErrSMB);
  EXPECT_EQ(p.client.SMBError(), 0x0501u);
  EXPECT_EQ(p.client.DeleteFile(file, nullptr), 0);
  EXPECT_EQ(p.client.CreateDir(dir, nullptr), 0);
  EXPECT_EQ(p.client.DeleteDir(dir, nullptr), 0);
  p.End();

  EXPECT_EQ(p.Request(kFirstOp)[4], 0x07);
  EXPECT_EQ(Word(p.Request(kFirstOp), 0), 0x06);  // hidden and system added
  const Bytes& move = p.Request(kFirstOp + 1);
  EXPECT_EQ(move[4], 0x2A);
  // The first word names the target's tree, which is the same share here.
  EXPECT_EQ(Word(move, 0), kShareTid);
  EXPECT_EQ(Word(move, 1), 0);  // fail if the target exists
  EXPECT_EQ(Word(move, 2), 1);  // a directory
  EXPECT_EQ(p.Request(kFirstOp + 2)[4], 0x06);
  // DeleteFile adds no search attributes, unlike RenameFile, so hidden and system files are not
  // matched.
  EXPECT_EQ(Word(p.Request(kFirstOp + 2), 0), 0);
  EXPECT_EQ(p.Request(kFirstOp + 3)[4], 0x00);
  EXPECT_EQ(p.Request(kFirstOp + 4)[4], 0x01);
}

TEST(ClientFiles, UnknownTreeIsRefusedAtTheCall) {
  Pair p;
  ZnSMBCTreeObject tree = p.Share();
  p.Start();
  ASSERT_TRUE(p.Connect(tree));
  ZnSMBCFileObject file = File(tree, "\\f");
  // No scripted reply gave out tid 99. The script has no answers beyond the connect, so both calls
  // have to fail on the client's own check.
  file.tid = 99;
  EXPECT_EQ(p.client.DeleteFile(file, nullptr), 2);
  EXPECT_EQ(p.client.Reason(), V::ErrBadTID);
  EXPECT_EQ(p.client.OpenFile(file, V::DenyNone, false, false, nullptr), 2);
  EXPECT_EQ(p.client.Reason(), V::ErrBadTID);
}

}  // namespace client_files_test
