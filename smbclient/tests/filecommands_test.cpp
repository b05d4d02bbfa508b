// Core file command records: golden bytes of the requests, and the replies
// read from every prefix of a valid block.

#include <gtest/gtest.h>

#include <vector>

#include "smbclient/ZnSMBCFileCommands.h"
#include "wire/tests/record_bytes.h"

namespace filecommands_test {

using record_bytes::Block;
using record_bytes::Bytes;
using record_bytes::Image;
using WireString = ZnSMBCUniString<true, true>;

// Covers the byte area of each request. The strings built with 30 come out with one byte per
// character, those built with 44 as UTF-16 with the low byte first. The leading 4 is a format byte
// that precedes a path.
TEST(FileCommandRequests, ByteAreasPackAsOnTheWire) {
  ZnSMBCOpen_ReqData open8(true);
  open8.path(WireString("ABC", 30));
  EXPECT_EQ(Image(open8), (Bytes{4, 'A', 'B', 'C', 0}));
  ZnSMBCOpen_ReqData open16(true);
  open16.path(WireString("ABC", 44));
  EXPECT_EQ(Image(open16), (Bytes{4, 'A', 0, 'B', 0, 'C', 0, 0, 0}));

  // The string decides the encoding, not the value given to the record: del gets 44 but packs an
  // 8-bit name, while mkdir gets 30 and packs a 16-bit one.
  ZnSMBCDelete_ReqData del(44);
  del.path(WireString("*.TXT", 30));
  EXPECT_EQ(Image(del), (Bytes{4, '*', '.', 'T', 'X', 'T', 0}));
  ZnSMBCCreateDir_ReqData mkdir(30);
  mkdir.newdirname(WireString("D", 44));
  EXPECT_EQ(Image(mkdir), (Bytes{4, 'D', 0, 0, 0}));
  ZnSMBCDeleteDir_ReqData rmdir(30);
  rmdir.removedirname(WireString("D", 30));
  EXPECT_EQ(Image(rmdir), (Bytes{4, 'D', 0}));

  ZnSMBCRename_ReqData rename8(30);
  rename8.oldpath(WireString("A", 30));
  rename8.newpath(WireString("BC", 30));
  // Each of the two names has a format byte of its own.
  EXPECT_EQ(Image(rename8), (Bytes{4, 'A', 0, 4, 'B', 'C', 0}));
  // In UTF-16 the new name lands at even offset 6 and gets its pad byte.
  ZnSMBCRename_ReqData rename16(44);
  rename16.oldpath(WireString("A", 44));
  rename16.newpath(WireString("B", 44));
  // A byte area starts at an odd offset in the message, so 16-bit text is aligned at odd offsets
  // within the area. The first name is at 1 already; the second format byte is at 5, so the pad at
  // 6 moves B to 7.
  EXPECT_EQ(Image(rename16), (Bytes{4, 'A', 0, 0, 0, 4, 0, 'B', 0, 0, 0}));

  ZnSMBCMove_ReqData move8(30);
  move8.oldpath(WireString("A", 30));
  move8.newpath(WireString("B", 30));
  // Move writes its names without format bytes. In the 16-bit form below, the first name therefore
  // needs the pad, and the second, at 5, does not.
  EXPECT_EQ(Image(move8), (Bytes{'A', 0, 'B', 0}));
  ZnSMBCMove_ReqData move16(44);
  move16.oldpath(WireString("A", 44));
  move16.newpath(WireString("B", 44));
  EXPECT_EQ(Image(move16), (Bytes{0, 'A', 0, 0, 0, 'B', 0, 0, 0}));  // the new name at odd offset 5

  ZnSMBCWrite_ReqData write;
  write.length(3);
  write.data(Block({9, 8, 7}));
  // Format byte 1, a two-byte length, then the data. The length is set by its own call.
  EXPECT_EQ(Image(write), (Bytes{1, 3, 0, 9, 8, 7}));
}

TEST(FileCommandRequests, ParameterWordsPackAsOnTheWire) {
  ZnSMBCOpen_ReqWords open;
  open.access().access(2);
  open.access().sharing(4);
  open.attribs().hidden(1);
  open.attribs().directory(1);
  open.Pack();  // nested changes reach the image when the record packs
  // Sharing sits four bits up, so 2 + (4 << 4) gives 0x42. Hidden is 0x02 and directory 0x10,
  // together 0x12.
  EXPECT_EQ(Image(open), (Bytes{0x42, 0, 0x12, 0}));

  ZnSMBCSetAttributes_ReqWords setattr;
  ZnSMBCFileAttributes ro;
  ro.readonly(1);
  setattr.attribs(ro);
  setattr.modtime(0x01020304);
  // Two bytes of attributes and four of time, low byte first, then ten reserved bytes that pack as
  // zeros.
  EXPECT_EQ(Image(setattr), (Bytes{1, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  ZnSMBCSetTimes_ReqWords times;
  times.fid(5);
  ZnSMBCDateEncoding date;
  date.day(1);
  date.month(1);
  date.year(22);
  ZnSMBCTimeEncoding time;
  time.hours(23);
  time.minutes(59);
  time.twosecs(29);
  times.createdate(date);
  times.createtime(time);
  times.moddate(date);
  // The date is 1 + (1 << 5) + (22 << 9) = 0x2C21 and the time 29 + (59 << 5) + (23 << 11) =
  // 0xBF7D. The access date and time and the modification time were not set and stay zero.
  EXPECT_EQ(Image(times), (Bytes{5, 0, 0x21, 0x2C, 0x7D, 0xBF, 0, 0, 0, 0, 0x21, 0x2C, 0, 0}));

  ZnSMBCClose_ReqWords close;
  close.fid(0x102);
  close.modtime(0xFFFFFFFF);
  EXPECT_EQ(Image(close), (Bytes{2, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
  ZnSMBCFlush_ReqWords flush;
  flush.fid(0xFFFF);
  EXPECT_EQ(Image(flush), (Bytes{0xFF, 0xFF}));

  ZnSMBCRead_ReqWords read;
  read.fid(1);
  read.count(512);
  read.offset(0x10000);
  read.remaining(0);
  // The count 512 packs as 0, 2. The offset has four bytes, so 0x10000 puts its 1 in the third.
  EXPECT_EQ(Image(read), (Bytes{1, 0, 0, 2, 0, 0, 1, 0, 0, 0}));
  ZnSMBCWrite_ReqWords write;
  write.fid(1);
  write.count(3);
  write.offset(7);
  write.remaining(3);
  EXPECT_EQ(Image(write), (Bytes{1, 0, 3, 0, 7, 0, 0, 0, 3, 0}));

  ZnSMBCCreate_ReqWords create;
  create.attribs(ro);
  create.create_time(1);
  EXPECT_EQ(Image(create), (Bytes{1, 0, 1, 0, 0, 0}));
  ZnSMBCDelete_ReqWords del;
  ZnSMBCFileAttributes all;
  all.hidden(1);
  all.system(1);
  del.attribs(all);
  EXPECT_EQ(Image(del), (Bytes{6, 0}));
  ZnSMBCMove_ReqWords move;
  move.tid2(0x800);
  move.openfunction(1);
  move.flags(2);
  EXPECT_EQ(Image(move), (Bytes{0, 8, 1, 0, 2, 0}));
}

// Reads a record from a heap copy of exactly the first n bytes; gives the
// bytes consumed and whether it read.
template <class R>
std::pair<bool, uint32_t> ReadPrefix(R& record, const Bytes& bytes, size_t n) {
  // The copy ends exactly at n, so reading too far leaves the buffer, where a memory checker can
  // notice it, instead of reaching the rest of the valid reply.
  const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
  const unsigned char* cursor = prefix.data();
  uint32_t remaining = static_cast<uint32_t>(n);
  const bool valid = record.Read(cursor, remaining) != 0;
  // The cursor and the remaining count must move together, also after a failed read, or the
  // consumed size below would be wrong.
  EXPECT_EQ(cursor, prefix.data() + (n - remaining));
  return {valid, static_cast<uint32_t>(n) - remaining};
}

TEST(FileCommandReplies, EveryPrefixOfAValidReply) {
  const Bytes open = {0x34, 0x12, 0x21, 0x00, 1, 2, 3, 4, 0x10, 0, 0, 0, 2, 0};
  const Bytes read = {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes data = {1, 3, 0, 'a', 'b', 'c'};
  for (size_t n = 0; n <= open.size(); ++n) {
    ZnSMBCOpen_RespWords r;
    const auto [valid, consumed] = ReadPrefix(r, open, n);
    EXPECT_EQ(valid, n == 14) << n;
    // fid, then the attributes, then the last 10 bytes in one go.
    EXPECT_EQ(consumed, n < 2 ? 0u : n < 4 ? 2u : n < 14 ? 4u : 14u) << n;
  }
  for (size_t n = 0; n <= read.size(); ++n) {
    ZnSMBCRead_RespWords r;
    const auto [valid, consumed] = ReadPrefix(r, read, n);
    EXPECT_EQ(valid, n == 10) << n;
    // This record is taken whole or not at all: nine bytes consume nothing.
    EXPECT_EQ(consumed, n == 10 ? 10u : 0u) << n;
  }
  for (size_t n = 0; n <= data.size(); ++n) {
    ZnSMBCRead_RespData r;
    const auto [valid, consumed] = ReadPrefix(r, data, n);
    EXPECT_EQ(valid, n >= 3) << n;
    // The format byte and length must be complete, but the data may be cut short. With n = 4 the
    // record is valid, length() is still 3 and one data byte is held.
    EXPECT_EQ(consumed, n >= 3 ? n : 0u) << n;
    if (valid) {
      EXPECT_EQ(r.length(), 3);  // as it came, whatever follows
      EXPECT_EQ(r.data().data.Length(), n - 3);
    }
  }
  ZnSMBCOpen_RespWords o(Block(open));
  EXPECT_EQ(o.fid(), 0x1234);
  EXPECT_EQ(o.attribs().archive(), 1);
  EXPECT_EQ(o.modtime(), 0x04030201u);
  EXPECT_EQ(o.filesize(), 16u);
  EXPECT_EQ(o.access(), 2);
  // Packing what was read must give back the same bytes, so no field is lost or moved on the way.
  EXPECT_EQ(Image(o), open);
  ZnSMBCRead_RespData d(Block(data));
  EXPECT_EQ(Image(d), data);
}

TEST(FileCommandReplies, MalformedRepliesAreRefused) {
  // Bytes 2 to 9 follow the count and must be zero. Setting one at a time shows that each position
  // is checked.
  for (size_t i = 2; i < 10; ++i) {
    Bytes words = {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    words[i] = 1;
    EXPECT_FALSE(ZnSMBCRead_RespWords(Block(words)).IsValid()) << i;
  }
  // The format byte must be 1, so 5 is refused although the size is right.
  EXPECT_FALSE(ZnSMBCRead_RespData(Block({5, 0, 0})).IsValid());
  EXPECT_FALSE(ZnSMBCWrite_RespWords(Block({1})).IsValid());
  // The count is complete in the first two bytes, 0 and 2 giving 512. The extra bytes do not make
  // the record invalid.
  ZnSMBCWrite_RespWords wrote(Block({0, 2, 9, 9}));
  EXPECT_TRUE(wrote.IsValid());
  EXPECT_EQ(wrote.count(), 512);
  EXPECT_EQ(ZnSMBCCreate_RespWords(Block({7, 0})).fid(), 7);
  EXPECT_EQ(ZnSMBCMove_RespWords(Block({3, 0})).count(), 3);
}

TEST(FileCommandReplies, MoveErrorPathOnlyWhenPresent) {
  ZnSMBCPacket block;
  static_cast<ZnPacket&>(block) = Block({'X', 0, 'Y'});
  // With false the block is not read at all: the path is empty and the size 0 although bytes are
  // there.
  ZnSMBCMove_RespData absent(block, 30, false);
  EXPECT_TRUE(absent.IsValid());
  EXPECT_EQ(absent.errorpath().Value().Length(), 0u);
  EXPECT_EQ(absent.HowBig(), 0u);

  ZnSMBCMove_RespData present(block, 30, true);
  EXPECT_TRUE(present.IsValid());
  EXPECT_TRUE(present.errorpath().Value() == ZnUniString("X"));
  // Reading stops at the terminator, so the Y behind it is not part of the record.
  EXPECT_EQ(Image(present), (Bytes{'X', 0}));

  // Unicode at offset 0 (even) skips the pad byte; no terminator takes the rest.
  static_cast<ZnPacket&>(block) = Block({0, 'A', 0, 'B', 0});
  ZnSMBCMove_RespData wide(block, 44, true);
  EXPECT_TRUE(wide.IsValid());
  EXPECT_TRUE(wide.errorpath().Value() == ZnUniString("AB"));
}

}  // namespace filecommands_test
