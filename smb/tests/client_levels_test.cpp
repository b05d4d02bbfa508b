// Every trans2 level that both the server and the client know: a block the
// server's record packs reads back through the client's record with the
// values the server put in, and the set levels the client packs read back
// through the server's record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smb/ZnFSInfoRecords.h"
#include "smb/ZnFindRecords.h"
#include "smb/ZnQueryInfoRecords.h"
#include "smb/ZnSetInfoRecords.h"
#include "smbclient/ZnSMBCTrans2.h"

namespace client_levels_test {

// Checks that the server's and the client's trans2 records agree on the wire format, by packing a
// record on one side and reading it back on the other. ServerQuery fills the server's record, and
// ClientExpected and ClientFSExpected build by hand what the client should see. Packed runs Pack
// before copying the data, and hands over bytes alone, so level and codeset must be given again to
// the reader. The second test goes the other way and uses ClientExpected as its source.
ZnPacket Packed(ZnSMBCPacket& record) {
  record.Pack();
  ZnPacket block;
  block.data = record.data;
  return block;
}

// A field record read from `bytes` little-endian bytes of value.
template <class T, int bytes = 2>
T Word(uint32_t value) {
  ZnPacket block;
  // The lowest byte goes first: 0x5A21 with two bytes becomes 0x21, 0x5A. Higher bytes that do not
  // fit are dropped. The count must not exceed 4, since a shift by 32 or more is undefined for a
  // 32-bit value.
  for (int i = 0; i < bytes; ++i) block.data.Append(static_cast<unsigned char>(value >> (8 * i)));
  return T(block);
}

ZnSMBCLongTimeEncoding Time(uint64_t value) {
  ZnSMBCLongTimeEncoding t;
  t.time(value);
  return t;
}

ZnSMBCUniString<true, true> Name(const char* text, uint32_t codeset) { return {text, codeset}; }

// The same values on both sides: DOS words, NT times, sizes, names.
constexpr uint16_t kCDate = 0x5A21, kCTime = 0x7C1F, kADate = 0x5A22, kATime = 0x0001, kMDate = 0x5A23, kMTime = 0xBF7D,
                   kAttr = 0x0027, kEa = 0x0102;
// NT times count 100-nanosecond ticks from 1601, which puts these in June 2022. They differ by one
// tick each, so two swapped time fields or a loss of precision makes a comparison fail.
constexpr uint64_t kCreate = 133000000000000001ULL, kAccess = 133000000000000002ULL, kWrite = 133000000000000003ULL,
                   kChange = 133000000000000004ULL;
// Both sizes need more than 32 bits. Cut to the low half, kSize would read as 0x23456789 and
// kAlloc as 0.
constexpr uint64_t kSize = 0x1'2345'6789ULL, kAlloc = 0x2'0000'0000ULL;
// The long name has 15 characters and the short one 12. The expected lengths below are written as
// 15 and 12 times the unit, so a changed name needs those numbers changed too.
const char* const kLong = "A long name.txt";
const char* const kShort = "ALONGN~1.TXT";

// Fills the fields of the DOS-style level and of the NT levels whatever the level is, and leaves
// it to the record to pack the right ones. A field that slips into the wrong level then shows up
// as a nonzero value on the client's side.
ZnSMBtrans2_queryfileinfo ServerQuery(uint16_t level, uint32_t codeset) {
  ZnSMBtrans2_queryfileinfo q(level, codeset);
  q.creation_date(SMB_DATE_1980::Raw(kCDate));
  q.creation_time(SMB_TIME_1980::Raw(kCTime));
  q.access_date(SMB_DATE_1980::Raw(kADate));
  q.access_time(SMB_TIME_1980::Raw(kATime));
  q.modification_date(SMB_DATE_1980::Raw(kMDate));
  q.modification_time(SMB_TIME_1980::Raw(kMTime));
  q.data_size(0x6789);
  q.allocation_size(0x8000);
  q.attribute(SMB_FILEATTRIBUTE(kAttr));
  q.creation_dce(SMB_TIME_DCE::Raw(kCreate));
  q.access_dce(SMB_TIME_DCE::Raw(kAccess));
  // The names are shifted between the two sides: the server's modification_dce is the client's
  // last_write_time, and the server's last_write_dce is the client's last_change_time. Matching
  // them by name would swap kWrite and kChange.
  q.modification_dce(SMB_TIME_DCE::Raw(kWrite));
  q.last_write_dce(SMB_TIME_DCE::Raw(kChange));
  q.basic_ea_size(kEa);
  q.alloc_size(kAlloc);
  q.file_size(kSize);
  q.number_of_links(3);
  q.delete_pending(1);
  q.is_directory(1);
  // Separate from basic_ea_size above: level 0x107 carries both, and the client must read 0x44 as
  // ea_info and kEa as ea_size.
  q.ea_info(0x44);
  const ZnInfoString name(ZnUniString(kLong), codeset);
  q.name(name);
  // The length is in bytes of the encoded name, without a terminator: 30 in UTF-16 and 15 in
  // Latin-1.
  q.filename_len(name.HowBig());
  const ZnInfoString alt(ZnUniString(kShort), codeset);
  q.alternate_name(alt);
  q.altname_len(alt.HowBig());
  return q;
}

// What the client must read at each level from the block above; the fields
// that the level does not carry stay 0.
ZnSMBCTrans2_FILEINFO ClientExpected(uint32_t level, uint32_t codeset) {
  ZnSMBCTrans2_FILEINFO f(codeset, level);
  // Bytes per character, enough for these names because they are plain ASCII.
  const uint32_t unit = codeset == kUTF16LE ? 2 : 1;
  switch (level) {
    case 1:
      f.old_create_date(Word<ZnSMBCDateEncoding>(kCDate));
      f.old_create_time(Word<ZnSMBCTimeEncoding>(kCTime));
      f.old_access_date(Word<ZnSMBCDateEncoding>(kADate));
      f.old_access_time(Word<ZnSMBCTimeEncoding>(kATime));
      f.old_change_date(Word<ZnSMBCDateEncoding>(kMDate));
      f.old_change_time(Word<ZnSMBCTimeEncoding>(kMTime));
      f.old_size(0x6789);
      f.old_alloc_size(0x8000);
      f.attribs(Word<ZnSMBCFileAttributes>(kAttr));
      break;
    case 0x107:
      f.alloc_size(kAlloc);
      f.file_size(kSize);
      f.number_of_links(3);
      f.delete_pending(1);
      f.is_directory(1);
      f.ea_info(0x44);
      f.filename_len(15 * unit);
      f.filename(Name(kLong, codeset));
      // Level 0x107 also carries the times, attributes and ea_size of 0x101, so that case must
      // stay directly below this one.
      [[fallthrough]];
    case 0x101:
      f.create_time(Time(kCreate));
      f.last_access_time(Time(kAccess));
      f.last_write_time(Time(kWrite));
      f.last_change_time(Time(kChange));
      f.attribs(Word<ZnSMBCFileAttributes>(kAttr));
      f.ea_size(kEa);
      break;
    case 0x102:
      f.alloc_size(kAlloc);
      f.file_size(kSize);
      f.number_of_links(3);
      f.delete_pending(1);
      f.is_directory(1);
      break;
    case 0x104:
      f.filename_len(15 * unit);
      f.filename(Name(kLong, codeset));
      break;
    case 0x108:
      f.altname_len(12 * unit);
      f.altname(Name(kShort, codeset));
      break;
  }
  return f;
}

ZnSMBCTrans2_FSINFO ClientFSExpected(uint32_t level, uint32_t codeset) {
  ZnSMBCTrans2_FSINFO f(codeset, level);
  // Level 1 is the allocation block. Any other level is taken as the volume block, which fits
  // because the test passes only 1 and 2.
  if (level == 1) {
    f.file_system_id(0x0A0B0C0D);
    f.sectors_per_allocation_unit(8);
    f.number_of_allocation_units(0x00FFFFFF);
    f.available_allocation_units(0x00123456);
    f.bytes_per_sector(512);
  } else {
    f.volume_serial_no(0x12345678);
    f.label_length(codeset == kUTF16LE ? 10 : 5);  // the server counts bytes
    f.label(Name("share", codeset));
  }
  return f;
}

TEST(ClientLevels, ServerBlocksReadBackThroughTheClient) {
  struct Case {
    const char* family;
    uint32_t level;
    uint32_t codeset;
  };
  // Two codesets times six query levels, two file system levels and one find level give 18 cases.
  std::vector<Case> cases;
  for (uint32_t codeset : {kUTF16LE, kLatin1}) {
    for (uint32_t level : {0x001u, 0x101u, 0x102u, 0x104u, 0x107u, 0x108u}) cases.push_back({"query", level, codeset});
    for (uint32_t level : {1u, 2u}) cases.push_back({"fs", level, codeset});
    cases.push_back({"find", 0x104, codeset});
  }
  for (const Case& c : cases) {
    // Names the case in a failure message, with the level in decimal, so 0x107 appears as 263. A
    // failed ASSERT ends the whole test and the cases after it do not run.
    SCOPED_TRACE(testing::Message() << c.family << " level " << c.level << " codeset " << c.codeset);
    const std::string family = c.family;
    if (family == "query") {
      ZnSMBtrans2_queryfileinfo server = ServerQuery(static_cast<uint16_t>(c.level), c.codeset);
      const ZnPacket block = Packed(server);
      // Stops here if the server packed nothing for this level, before the client is asked to read
      // an empty block.
      ASSERT_NE(block.data.Length(), 0u);
      ZnSMBCTrans2_FILEINFO client(block, c.codeset, c.level);
      ASSERT_TRUE(client.IsValid());
      // A mismatch reports only that the records differ, and the trace names the case; the
      // differing field has to be found by hand.
      EXPECT_TRUE(client == ClientExpected(c.level, c.codeset));
      // And through the trans2 answer's data record.
      ZnSMBCTrans2_RespData answer(block, c.codeset, ZnSMBClientValues::Trans2QueryPathInfo, c.level);
      ASSERT_TRUE(answer.IsValid());
      // RespData picks its record from the subcommand and level, and must arrive at the same
      // values as the direct read.
      EXPECT_TRUE(answer.fileinfo() == client);
    } else if (family == "fs") {
      // This record takes a Unicode flag where the client takes a codeset. The flag and the
      // label's codeset below must agree.
      ZnSMBtrans2_fsinfo server(static_cast<uint16_t>(c.level), c.codeset == kUTF16LE);
      server.file_system_id(0x0A0B0C0D);
      server.sectors_per_allocation_unit(8);
      server.number_of_allocation_units(0x00FFFFFF);
      server.available_allocation_units(0x00123456);
      server.bytes_per_sector(512);
      server.volume_serial_no(0x12345678);
      server.volume_label(ZnStructUniStringT<terminator::none>(ZnUniString("share"), c.codeset));
      ZnSMBCTrans2_RespData answer(Packed(server), c.codeset, ZnSMBClientValues::Trans2QueryFSInfo, c.level);
      ASSERT_TRUE(answer.IsValid());
      EXPECT_TRUE(answer.fsinfo() == ClientFSExpected(c.level, c.codeset));
    } else {
      ZnSMBtrans2dir_entry server(static_cast<uint16_t>(c.level), false, c.codeset == kUTF16LE);
      server.resume_key(0x77);
      // Only three times are set. The client's entry has four, and its last_change_time is
      // expected to repeat the modification time, as checked below.
      server.ctime_dce(SMB_TIME_DCE::Raw(kCreate));
      server.atime_dce(SMB_TIME_DCE::Raw(kAccess));
      server.mtime_dce(SMB_TIME_DCE::Raw(kWrite));
      server.size_64(kSize);
      server.alloc_size_64(kAlloc);
      server.attr_32(SMB_FILEATTRIBUTE(kAttr));
      server.ea_size(0);
      server.longname(ZnStructUniStringT<terminator::none>(ZnUniString(kLong), c.codeset));
      server.shortname(ZnStructUniStringT<terminator::none>(ZnUniString(kShort), c.codeset));
      const ZnPacket block = Packed(server);
      const uint32_t unit = c.codeset == kUTF16LE ? 2 : 1;
      // Two entries back to back: the second is found by the first's offset.
      ZnPacket two = block;
      two.data.Append(block.data);
      const unsigned char* cursor = two.data.Data();
      uint32_t remaining = two.data.Length();
      ZnSMBCTrans2_DIRENTRY first(cursor, remaining, c.codeset, c.codeset, 0x104, 1);
      ASSERT_TRUE(first.IsValid());
      // The entry was packed alone, yet its offset already equals its full length, which is what
      // lets a copy follow it directly.
      EXPECT_EQ(first.next_offset(), block.data.Length());
      // The position is set again from the offset, so the second read tests next_offset and not
      // where the first read happened to stop.
      cursor = two.data.Data() + first.next_offset();
      remaining = two.data.Length() - first.next_offset();
      // The last argument is 1 for the entry at offset 0 and next_offset plus 1 for the one behind
      // it, so it is the entry's offset counted from 1.
      ZnSMBCTrans2_DIRENTRY second(cursor, remaining, c.codeset, c.codeset, 0x104, first.next_offset() + 1);
      ASSERT_TRUE(second.IsValid());
      // The second entry must use up its bytes to the end, padding included.
      EXPECT_EQ(remaining, 0u);
      EXPECT_TRUE(first == second);
      EXPECT_EQ(first.index(), 0x77u);
      EXPECT_EQ(first.create_time().time(), kCreate);
      EXPECT_EQ(first.last_access_time().time(), kAccess);
      EXPECT_EQ(first.last_write_time().time(), kWrite);
      EXPECT_EQ(first.last_change_time().time(), kWrite);
      EXPECT_EQ(first.file_size(), kSize);
      EXPECT_EQ(first.alloc_size(), kAlloc);
      // The extra parentheses keep the comma between the template arguments from splitting the
      // macro's argument. Four bytes are needed because this level has 32-bit attributes.
      EXPECT_TRUE((first.xattribs() == Word<ZnSMBCFileXAttributes, 4>(kAttr)));
      EXPECT_EQ(first.filename_len(), 15 * unit);
      EXPECT_EQ(first.shortname_len(), 12 * unit);
      EXPECT_TRUE(first.shortname() == Name(kShort, c.codeset));
      // The short name sits in a fixed field of 24 bytes. In UTF-16 its 12 characters fill it and
      // the pad is 0; in Latin-1 they take 12 and leave 12.
      EXPECT_EQ(first.pad().data.Length(), 24 - 12 * unit);
      EXPECT_TRUE(first.filename() == Name(kLong, c.codeset));
    }
  }
}

// The set levels the client sends, read by the server.
TEST(ClientLevels, ClientSetBlocksReadBackThroughTheServer) {
  ZnSMBCTrans2_FILEINFO standard = ClientExpected(1, kLatin1);
  ZnSMBtrans2_setfileinfo one(Packed(standard), 1, kLatin1);
  ASSERT_TRUE(one.IsValid());
  EXPECT_EQ(one.creation_date().Value(), kCDate);
  EXPECT_EQ(one.creation_time().Value(), kCTime);
  EXPECT_EQ(one.access_date().Value(), kADate);
  EXPECT_EQ(one.access_time().Value(), kATime);
  EXPECT_EQ(one.modification_date().Value(), kMDate);
  EXPECT_EQ(one.modification_time().Value(), kMTime);
  EXPECT_EQ(one.data_size(), 0x6789u);
  EXPECT_EQ(one.allocation_size(), 0x8000u);
  EXPECT_EQ(one.attribute().Value(), kAttr);

  ZnSMBCTrans2_FILEINFO basic = ClientExpected(0x101, kUTF16LE);
  ZnSMBtrans2_setfileinfo set(Packed(basic), 0x101, kUTF16LE);
  ASSERT_TRUE(set.IsValid());
  EXPECT_EQ(set.creation_dce().Value(), kCreate);
  EXPECT_EQ(set.access_dce().Value(), kAccess);
  // The same shift of names as in ServerQuery, now read from the other side: the client's
  // last_write_time arrives as modification_dce and its last_change_time as last_write_dce.
  EXPECT_EQ(set.modification_dce().Value(), kWrite);
  EXPECT_EQ(set.last_write_dce().Value(), kChange);
  EXPECT_EQ(set.attribute().Value(), kAttr);
  EXPECT_EQ(set.basic_ea_size(), kEa);

  // The search parameters the client sends, as the server reads them.
  ZnSMBCTrans2_ReqParams params(ZnSMBClientValues::Trans2FindFirst2);
  params.attribs(Word<ZnSMBCFileAttributes>(0x16));
  params.count(1366);
  // Of the five flags two are set and three clear, and the checks below look for both values, so
  // flags read back as all set or all clear would fail.
  params.close_after_this(0);
  params.close_if_end(1);
  params.want_resume_keys(1);
  params.continue_from_last_end(0);
  params.backup(0);
  params.infolevel(0x104);
  params.storage_type(0);
  // The server's parameter record is given no codeset when it reads this block, and the pattern is
  // sent in UTF-16.
  params.filename(Name("\\dir\\*.txt", kUTF16LE));
  ZnSMBtrans2findfirst_params find(Packed(params));
  ASSERT_TRUE(find.IsValid());
  EXPECT_EQ(find.attribs(), 0x16);
  EXPECT_EQ(find.count(), 1366);
  EXPECT_EQ(find.close_if_end(), 1);
  EXPECT_EQ(find.want_resume_keys(), 1);
  EXPECT_EQ(find.close_after_this(), 0);
  EXPECT_EQ(find.infolevel(), 0x104);
  EXPECT_TRUE(find.filename().Value() == ZnUniString("\\dir\\*.txt"));
}

}  // namespace client_levels_test
