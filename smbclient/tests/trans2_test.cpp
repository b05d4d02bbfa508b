// Client trans2 records: request parameters by subcommand, response
// parameters and data, search entries, and the file and file-system
// information blocks.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "smbclient/ZnSMBCTrans2.h"
#include "wire/tests/record_bytes.h"

namespace trans2_test {

using record_bytes::Block;
using record_bytes::Bytes;
using record_bytes::Image;

// Builds trans2 blocks byte by byte and checks how the client's records pack, read and reject
// them. Le, Wide and operator+ put a wire block together, Block hands it to a reading constructor,
// and Image returns the bytes a record packs. Subcommand, information level and codeset decide
// which fields take part, so the same record is tried under many of them. Tests that read from a
// bare cursor also check how many bytes are left, on failure as well.
std::string Text(const ZnUniString& s) {
  std::string out;
  for (uint32_t i = 0; i < s.Length(); ++i) out += static_cast<char>(s.CharAt(i));
  return out;
}

// Lowest byte first, as SMB1 sends integers: Le(0x1234, 2) gives 34 12. The width must not exceed
// 8, or the shift passes the size of the 64-bit value.
Bytes Le(uint64_t v, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// Gives each byte a zero high byte, which is UTF-16LE for ASCII text. No terminator is added, so
// tests append Bytes{0, 0} where one is expected.
Bytes Wide(const std::string& s) {
  Bytes out;
  for (char c : s) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
  return out;
}

// Takes the left side by value, so a chain of + extends its own copy and leaves named blocks
// intact.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Trans2ReqParams, ImagesBySubcommand) {
  struct Case {
    const char* what;
    uint32_t subcommand;
    uint32_t codeset;
    const char* name;
    Bytes expect;
  };
  // The attribute word 0x16 is hidden 0x02, system 0x04 and directory 0x10. The flags word 0x06 is
  // close_if_end 0x02 and want_resume_keys 0x04; find next has 0x0E because continue_from_last_end
  // adds 0x08. Names end in a terminator of the codeset's width, and subcommands 0 and 7 pack
  // nothing.
  const Case cases[] = {
      {"find first", 1, kUTF16LE, "a*?",
       Bytes{0x16, 0, 0x00, 0x01, 0x06, 0, 0x04, 0x01, 0, 0, 0, 0} + Wide("a*?") + Bytes{0, 0}},
      {"find next", 2, kLatin1, "*", Bytes{0x07, 0, 0x00, 0x01, 0x04, 0x01, 0x78, 0x56, 0x34, 0x12, 0x0E, 0, '*', 0}},
      {"query fs", 3, kUTF16LE, "ignored", Bytes{0x04, 0x01}},
      {"query path", 5, kLatin1, "a.txt", Bytes{0x04, 0x01, 0, 0, 0, 0, 'a', '.', 't', 'x', 't', 0}},
      {"set path", 6, kUTF16LE, "ab", Bytes{0x04, 0x01, 0, 0, 0, 0} + Wide("ab") + Bytes{0, 0}},
      {"set file", 8, kUTF16LE, "ignored", Bytes{0x07, 0, 0x04, 0x01, 0, 0}},
      {"subcommand 7", 7, kUTF16LE, "x", Bytes{}},
      {"subcommand 0", 0, kUTF16LE, "x", Bytes{}},
  };
  for (const Case& c : cases) {
    // The fields are set whatever the subcommand, so one that belongs elsewhere, such as fid in a
    // find, would show up in the image.
    ZnSMBCTrans2_ReqParams p(c.subcommand);
    p.attribs().hidden(1);
    p.attribs().system(1);
    p.attribs().directory(1);
    p.count(0x100);
    p.close_after_this(0);
    p.close_if_end(1);
    p.want_resume_keys(1);
    p.continue_from_last_end(c.subcommand == 2 ? 1 : 0);
    p.backup(0);
    p.infolevel(0x104);
    p.storage_type(0);
    p.sid(7);
    p.resume(0x12345678);
    p.fid(7);
    p.filename(ZnSMBCUniString<true, true>(c.name, c.codeset));
    EXPECT_EQ(Image(p), c.expect) << c.what;
  }
}

TEST(Trans2RespParams, ReadBySubcommand) {
  // Five 16-bit words. Find first takes the first as sid; a find next reply has no sid, so the
  // same bytes start at count and give count 1 and end_of_search 2.
  const Bytes ten = {1, 0, 2, 0, 1, 0, 0, 0, 0, 0};
  struct Case {
    uint32_t subcommand;
    Bytes block;
    bool valid;
    uint32_t left;
  };
  // A find read that fails consumes nothing: 9 of the 10 bytes leave 9. Query path accepts an
  // empty block and leaves extra bytes unread, the set subcommands fail without their 2-byte word,
  // and subcommand 4 is refused.
  const Case cases[] = {
      {1, ten, true, 0},
      {1, Bytes(ten.begin(), ten.begin() + 9), false, 9},
      {2, Bytes(ten.begin(), ten.begin() + 8), true, 0},
      {2, Bytes(ten.begin(), ten.begin() + 7), false, 7},
      {3, {}, true, 0},
      {5, {}, true, 0},
      {5, {9, 9}, true, 2},
      {6, {}, false, 0},
      {8, {}, false, 0},
      {8, {0, 0}, true, 0},
      {4, ten, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.subcommand << " of " << c.block.size());
    const unsigned char* cursor = c.block.data();
    uint32_t remaining = static_cast<uint32_t>(c.block.size());
    ZnSMBCTrans2_RespParams p;
    // Preset to show that reading a find next reply leaves the sid as it was.
    p.sid(0xBEEF);
    EXPECT_EQ(p.Read(cursor, remaining, c.subcommand) != 0, c.valid);
    EXPECT_EQ(remaining, c.left);
    if (c.valid && c.subcommand == 1) {
      EXPECT_EQ(p.sid(), 1);
    }
    if (c.valid && c.subcommand == 2) {
      EXPECT_EQ(p.sid(), 0xBEEF);
      EXPECT_EQ(p.count(), 1);
      EXPECT_EQ(p.end_of_search(), 2);
    }
  }
  ZnSMBCTrans2_RespParams set(6);
  EXPECT_EQ(Image(set), (Bytes{0, 0}));
}

TEST(Trans2RespData, BlockGoesToTheSubcommandsRecord) {
  const Bytes entries = {1, 2, 3, 4, 5};
  // Find data is kept as raw bytes and not parsed into entries here, so five arbitrary bytes are
  // valid.
  ZnSMBCTrans2_RespData find(Block(entries), kUTF16LE, 1, 0x104);
  ASSERT_TRUE(find.IsValid());
  EXPECT_EQ(Image(find), entries);

  // 24 bytes, the last 2 being filler: the level itself uses 8 + 8 + 4 + 1 + 1 = 22.
  const Bytes size = Le(4096, 8) + Le(1234, 8) + Le(2, 4) + Bytes{1, 0, 0, 0};
  ZnSMBCTrans2_RespData query(Block(size), kUTF16LE, 5, 0x102);
  ASSERT_TRUE(query.IsValid());
  EXPECT_EQ(query.fileinfo().file_size(), 1234u);
  EXPECT_EQ(query.fileinfo().delete_pending(), 1);
  EXPECT_EQ(Image(query), Bytes(size.begin(), size.begin() + 22));  // the level's own 22 bytes

  // The length says 4 characters but 3 are present; the read takes what is there, and packing adds
  // the terminator.
  const Bytes volume = Le(0xCAFE, 4) + Bytes{4} + Wide("VOL");
  ZnSMBCTrans2_RespData fs(Block(volume), kUTF16LE, 3, 2);
  ASSERT_TRUE(fs.IsValid());
  EXPECT_EQ(Text(fs.fsinfo().label().Value()), "VOL");
  EXPECT_EQ(Image(fs), (volume + Bytes{0, 0}));

  EXPECT_FALSE(ZnSMBCTrans2_RespData(Block(Bytes(size.begin(), size.end() - 3)), kUTF16LE, 5, 0x102).IsValid());
  EXPECT_FALSE(ZnSMBCTrans2_RespData(Block(size), kUTF16LE, 5, 0x103).IsValid());
  // The set subcommands may answer without data, so an empty block is valid for them, while 4 and
  // 0 have no record and fail.
  EXPECT_TRUE(ZnSMBCTrans2_RespData(Block({}), kUTF16LE, 6, 1).IsValid());
  EXPECT_TRUE(ZnSMBCTrans2_RespData(Block({}), kUTF16LE, 8, 0x101).IsValid());
  EXPECT_FALSE(ZnSMBCTrans2_RespData(Block({}), kUTF16LE, 4, 1).IsValid());
  EXPECT_FALSE(ZnSMBCTrans2_RespData(Block(entries), kUTF16LE, 0, 1).IsValid());
}

// A both-directory entry as a server lays it out: names unterminated, the
// short name in a 24-byte slot.
Bytes Entry(const Bytes& shortname, uint8_t shortLen, const Bytes& name, uint32_t nameLen) {
  Bytes slot = shortname;
  slot.resize(24, 0);
  // The entry's own size is its next_offset. The 94 fixed bytes are two 4-byte words, four 8-byte
  // times, two 8-byte sizes, three 4-byte words, the short length with a zero byte, and the
  // 24-byte slot.
  return Le(94 + name.size(), 4) + Le(77, 4) + Le(1, 8) + Le(2, 8) + Le(3, 8) + Le(4, 8) + Le(100, 8) + Le(4096, 8) +
         Le(0x20, 4) + Le(nameLen, 4) + Le(0, 4) + Bytes{shortLen, 0} + slot + name;
}

TEST(Trans2DirEntry, ReadsTheBothDirectoryLevel) {
  const Bytes name = Wide("Report for 2026.txt");
  const Bytes entry = Entry(Wide("REPORT~1.TXT"), 24, name, static_cast<uint32_t>(name.size()));
  ZnSMBCTrans2_DIRENTRY e(Block(entry), kUTF16LE, kUTF16LE, 0x104, 1);
  ASSERT_TRUE(e.IsValid());
  EXPECT_EQ(e.next_offset(), entry.size());
  EXPECT_EQ(e.index(), 77u);
  EXPECT_EQ(e.create_time().time(), 1u);
  EXPECT_EQ(e.last_change_time().time(), 4u);
  EXPECT_EQ(e.file_size(), 100u);
  EXPECT_EQ(e.alloc_size(), 4096u);
  EXPECT_EQ(e.xattribs().archive(), 1);
  EXPECT_EQ(Text(e.shortname().Value()), "REPORT~1.TXT");
  EXPECT_EQ(e.pad().data.Length(), 0u);
  EXPECT_EQ(Text(e.filename().Value()), "Report for 2026.txt");

  // Every prefix: nothing read past its end, and the fixed part is needed.
  for (uint32_t n = 0; n < entry.size(); ++n) {
    const unsigned char* cursor = entry.data();
    uint32_t remaining = n;
    ZnSMBCTrans2_DIRENTRY prefix(cursor, remaining, kUTF16LE, kUTF16LE, 0x104, 1);
    EXPECT_EQ(static_cast<uint32_t>(cursor - entry.data()) + remaining, n);
    if (n < 94) {
      EXPECT_FALSE(prefix.IsValid()) << n;
    }
  }
}

TEST(Trans2DirEntry, ShortNameSlotAndNameAlignment) {
  struct Case {
    const char* what;
    Bytes shortname;
    uint8_t shortLen;
    uint32_t base;
    bool valid;
    uint32_t pad;
  };
  // The pad is what the short name leaves of the slot. With "AB" and a count of 10 the name stops
  // at its terminator, 4 + 2 bytes, leaving 18; a count of 5 covers two whole characters, 4 bytes,
  // leaving 20. More than 12 characters are refused even where they fit the slot, as 13 narrow
  // ones would.
  const Case cases[] = {
      {"no short name", {}, 0, 1, true, 24},
      {"12 wide characters", Wide("ABCDEFGH.TXT"), 24, 1, true, 0},
      {"a count beyond the slot", Wide("ABCDEFGH.TXT"), 26, 1, false, 0},
      {"13 narrow characters", Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M'}, 13, 1, false, 0},
      {"a count that overstates the name", Wide("AB"), 10, 1, true, 18},
      {"an odd count", Wide("AB"), 5, 1, true, 20},
  };
  const Bytes name = Wide("long name");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t shortCodeset = c.shortname.size() == 13 ? kLatin1 : kUTF16LE;
    const Bytes entry = Entry(c.shortname, c.shortLen, name, static_cast<uint32_t>(name.size()));
    ZnSMBCTrans2_DIRENTRY e(Block(entry), kUTF16LE, shortCodeset, 0x104, c.base);
    EXPECT_EQ(e.IsValid(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(e.pad().data.Length(), c.pad);
    // The long name is found at its place whatever the short-name count.
    EXPECT_EQ(Text(e.filename().Value()), "long name");
  }
  // With the offset base the engine passes (offset + 1), an entry at an odd
  // offset has a pad byte before its 16-bit name.
  const Bytes padded = Entry({}, 0, Bytes{0} + name, static_cast<uint32_t>(name.size()));
  // At offset 3 the fixed part ends at 3 + 94 = 97, so one pad byte brings the name to 98. The
  // name length does not count that byte.
  ZnSMBCTrans2_DIRENTRY odd(Block(padded), kUTF16LE, kUTF16LE, 0x104, 3 + 1);
  ASSERT_TRUE(odd.IsValid());
  EXPECT_EQ(Text(odd.filename().Value()), "long name");
}

TEST(Trans2DirEntry, SizesAroundTheFixedPart) {
  // With both names empty the entry is the bare fixed part, the smallest that reads; one byte less
  // fails.
  const Bytes empty = Entry({}, 0, {}, 0);
  ASSERT_EQ(empty.size(), 94u);
  EXPECT_TRUE(ZnSMBCTrans2_DIRENTRY(Block(empty), kUTF16LE, kUTF16LE, 0x104, 1).IsValid());
  EXPECT_FALSE(
      ZnSMBCTrans2_DIRENTRY(Block(Bytes(empty.begin(), empty.end() - 1)), kUTF16LE, kUTF16LE, 0x104, 1).IsValid());
  EXPECT_FALSE(ZnSMBCTrans2_DIRENTRY(Block(empty), kUTF16LE, kUTF16LE, 0x101, 1).IsValid());

  // Packed with both names terminated: longer than the entry read.
  const Bytes name = Wide("x");
  const Bytes entry = Entry(Wide("X"), 2, name, 2);
  ZnSMBCTrans2_DIRENTRY e(Block(entry), kUTF16LE, kUTF16LE, 0x104, 1);
  ASSERT_TRUE(e.IsValid());
  // The names are read without terminators and packing adds 2 bytes to each, so 96 becomes 100: a
  // buffer sized from the entry read would be too small.
  EXPECT_EQ(e.HowBig(), entry.size() + 4);
}

TEST(Trans2FileInfo, PackedLevels) {
  struct Case {
    uint32_t level;
    uint32_t codeset;
    Bytes expect;
  };
  // The date word 0x2C21 is year 22 << 9, month 1 << 5 and day 1; the time word 0x6000 is hour 12
  // << 11; each goes low byte first, date before time. Level 0x102 has the allocation size before
  // the file size, and level 0x107 has zero filler after ea_size and after the two flags. Level
  // 0x109 has no layout and packs nothing.
  const Case cases[] = {
      {1, kLatin1,
       Bytes{0x21, 0x2C, 0x00, 0x60, 0x21, 0x2C, 0x00, 0x60, 0x21, 0x2C, 0x00, 0x60} + Le(5, 4) + Le(6, 4) +
           Bytes{0x21, 0}},
      {0x101, kUTF16LE, Le(1, 8) + Le(2, 8) + Le(3, 8) + Le(4, 8) + Bytes{0x21, 0, 9, 0}},
      {0x102, kUTF16LE, Le(8, 8) + Le(7, 8) + Le(3, 4) + Bytes{1, 0}},
      {0x104, kUTF16LE, Le(6, 4) + Wide("n.c") + Bytes{0, 0}},
      {0x108, kLatin1, Le(3, 4) + Bytes{'n', '.', 'c', 0}},
      {0x107, kUTF16LE,
       Le(1, 8) + Le(2, 8) + Le(3, 8) + Le(4, 8) + Bytes{0x21, 0, 9, 0, 0, 0, 0, 0} + Le(8, 8) + Le(7, 8) + Le(3, 4) +
           Bytes{1, 0, 0, 0} + Le(11, 4) + Le(6, 4) + Wide("n.c") + Bytes{0, 0}},
      {0x109, kUTF16LE, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level);
    ZnSMBCTrans2_FILEINFO f(c.codeset, c.level);
    for (ZnSMBCDateEncoding* d : {&f.old_create_date(), &f.old_access_date(), &f.old_change_date()}) {
      d->day(1);
      d->month(1);
      d->year(22);
    }
    for (ZnSMBCTimeEncoding* t : {&f.old_create_time(), &f.old_access_time(), &f.old_change_time()}) {
      t->twosecs(0);
      t->minutes(0);
      t->hours(12);
    }
    f.old_size(5);
    f.old_alloc_size(6);
    f.attribs().readonly(1);
    f.attribs().archive(1);
    f.create_time().time(1);
    f.last_access_time().time(2);
    f.last_write_time().time(3);
    f.last_change_time().time(4);
    f.ea_size(9);
    f.alloc_size(8);
    f.file_size(7);
    f.number_of_links(3);
    f.delete_pending(1);
    f.is_directory(0);
    f.ea_info(11);
    // The bytes of "n.c" in UTF-16 without the terminator that the image still carries; the 3
    // given to altname_len below suits the Latin-1 case.
    f.filename_len(6);
    f.filename(ZnSMBCUniString<true, true>("n.c", c.codeset));
    f.altname_len(3);
    f.altname(ZnSMBCUniString<true, true>("n.c", c.codeset));
    const Bytes image = Image(f);
    EXPECT_EQ(image, c.expect);
    // Read back from the image, the record holds what was packed.
    ZnSMBCTrans2_FILEINFO back(Block(image), c.codeset, c.level);
    // An empty expectation marks the level without a layout, which must not read back either.
    EXPECT_EQ(back.IsValid(), !c.expect.empty());
    if (c.expect.empty()) continue;
    ZnSMBCTrans2_FILEINFO again(Block(Image(back)), c.codeset, c.level);
    // A second round trip must not change the bytes, as it would if the terminator were taken into
    // the name and then added again.
    EXPECT_EQ(Image(again), image);
  }
}

TEST(Trans2FileInfo, ReadEdges) {
  const Bytes basic = Le(1, 8) + Le(2, 8) + Le(3, 8) + Le(4, 8) + Bytes{0x10, 0, 0x34, 0x12};
  ZnSMBCTrans2_FILEINFO b(Block(basic), kUTF16LE, 0x101);
  ASSERT_TRUE(b.IsValid());
  EXPECT_EQ(b.ea_size(), 0x1234);
  EXPECT_EQ(b.attribs().directory(), 1);
  EXPECT_FALSE(ZnSMBCTrans2_FILEINFO(Block(Bytes(basic.begin(), basic.end() - 1)), kUTF16LE, 0x101).IsValid());

  // The name ends at the block's end, whatever its length field says.
  for (uint32_t len : {0u, 4u, 10u, 200u}) {
    ZnSMBCTrans2_FILEINFO n(Block(Le(len, 4) + Wide("abcde")), kUTF16LE, 0x104);
    ASSERT_TRUE(n.IsValid());
    EXPECT_EQ(Text(n.filename().Value()), "abcde");
    // The field keeps what was sent, even 200, though the name has 10 bytes.
    EXPECT_EQ(n.filename_len(), len);
  }

  // The all-information block as servers send it: 72 bytes and the name;
  // the fields with no place in it stay 0.
  const Bytes all = Le(1, 8) + Le(2, 8) + Le(3, 8) + Le(4, 8) + Bytes{0x20, 0, 0, 0, 0, 0, 0, 0} + Le(4096, 8) +
                    Le(10, 8) + Le(1, 4) + Bytes{0, 0, 0, 0} + Le(0, 4) + Le(10, 4) + Wide("a.txt");
  ASSERT_EQ(all.size(), 72u + 10);
  ZnSMBCTrans2_FILEINFO a(Block(all), kUTF16LE, 0x107);
  ASSERT_TRUE(a.IsValid());
  EXPECT_EQ(a.alloc_size(), 4096u);
  EXPECT_EQ(a.file_size(), 10u);
  EXPECT_EQ(a.number_of_links(), 1u);
  EXPECT_EQ(a.filename_len(), 10u);
  EXPECT_EQ(Text(a.filename().Value()), "a.txt");
  EXPECT_EQ(a.index_number(), 0u);
  EXPECT_EQ(a.access_mask(), 0u);
  EXPECT_EQ(a.current_seek_offset(), 0u);
  EXPECT_EQ(a.mode(), 0u);
  EXPECT_EQ(a.alignment(), 0u);
  for (uint32_t n = 0; n < 72; ++n) {
    const unsigned char* cursor = all.data();
    uint32_t remaining = n;
    ZnSMBCTrans2_FILEINFO prefix(cursor, remaining, kUTF16LE, 0x107);
    EXPECT_FALSE(prefix.IsValid()) << n;
    EXPECT_EQ(static_cast<uint32_t>(cursor - all.data()) + remaining, n);
  }

  EXPECT_FALSE(ZnSMBCTrans2_FILEINFO(Block(basic), kUTF16LE, 0x103).IsValid());
  // 0x10101 has the same low 16 bits as 0x101, so a level cut to 16 bits would be accepted here.
  EXPECT_FALSE(ZnSMBCTrans2_FILEINFO(Block(basic), kUTF16LE, 0x10101).IsValid());
}

TEST(Trans2FSInfo, AllocationAndVolume) {
  // 512 as four little-endian bytes starts with 00 02, so the first 18 bytes are also a complete
  // short block with the same value.
  const Bytes twenty = Le(0, 4) + Le(8, 4) + Le(1000, 4) + Le(250, 4) + Le(512, 4);
  struct Case {
    size_t size;
    bool valid;
    uint32_t left;
  };
  // 20 bytes as qlnd sent them, 18 as the standard (and smbd) lays them out.
  for (const Case& c :
       {Case{20, true, 0}, Case{18, true, 0}, Case{19, true, 1}, Case{17, false, 1}, Case{0, false, 0}}) {
    const unsigned char* cursor = twenty.data();
    uint32_t remaining = static_cast<uint32_t>(c.size);
    ZnSMBCTrans2_FSINFO f(cursor, remaining, kUTF16LE, 1);
    EXPECT_EQ(f.IsValid(), c.valid) << c.size;
    // 17 bytes yield four 32-bit words and then lack the 16-bit one, leaving 1; 19 bytes are read
    // as the 18-byte form, also leaving 1.
    EXPECT_EQ(remaining, c.left) << c.size;
    if (c.valid) {
      EXPECT_EQ(f.bytes_per_sector(), 512u);
      EXPECT_EQ(f.number_of_allocation_units(), 1000u);
      // Both forms pack to 20 bytes, so a block read from 18 grows by 2.
      EXPECT_EQ(Image(f), twenty);
    }
  }

  // label_length counts characters: 3 wide characters of the 10 bytes.
  const Bytes volume = Le(0x11223344, 4) + Bytes{3} + Wide("LABEL");
  ZnSMBCTrans2_FSINFO v(Block(volume), kUTF16LE, 2);
  ASSERT_TRUE(v.IsValid());
  EXPECT_EQ(v.volume_serial_no(), 0x11223344u);
  EXPECT_EQ(Text(v.label().Value()), "LAB");
  EXPECT_EQ(Image(v), (Le(0x11223344, 4) + Bytes{3} + Wide("LAB") + Bytes{0, 0}));
  // A byte count (as servers send) still takes the whole label: it ends the block.
  ZnSMBCTrans2_FSINFO bytes(Block(Le(1, 4) + Bytes{10} + Wide("LABEL")), kUTF16LE, 2);
  EXPECT_EQ(Text(bytes.label().Value()), "LABEL");
  EXPECT_FALSE(ZnSMBCTrans2_FSINFO(Block(Le(1, 4)), kUTF16LE, 2).IsValid());
  EXPECT_FALSE(ZnSMBCTrans2_FSINFO(Block(twenty), kUTF16LE, 0x103).IsValid());
}

TEST(Trans2FileInfo, CopiesAndCompares) {
  ZnSMBCTrans2_FILEINFO a(kUTF16LE, 0x104);
  a.filename_len(2);
  a.filename(ZnSMBCUniString<true, true>("x", kUTF16LE));
  ZnSMBCTrans2_FILEINFO b(kLatin1, 0x101);
  EXPECT_FALSE(a == b);
  // Assignment takes over the level and codeset along with the fields, replacing those b was built
  // with, and leaves b dirty.
  b = a;
  EXPECT_TRUE(a == b);
  EXPECT_EQ(b.Level(), 0x104u);
  EXPECT_EQ(b.Codeset(), kUTF16LE);
  EXPECT_TRUE(b.IsDirty());
  // Fields of other levels count too.
  b.mode(1);
  EXPECT_FALSE(a == b);
}

}  // namespace trans2_test
