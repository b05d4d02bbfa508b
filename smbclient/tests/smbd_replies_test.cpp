// Trans2 replies of Debian's smbd (NT1) in the 8-bit and Unicode sessions
// of tests/e2e/client_replies.py, read through the client's trans2 records:
// the values are those impacket's SMB1 structures read from the same bytes.
// The query-path blocks are the same in 8-bit and Unicode sessions (smbd
// sends the names of the NT levels in UTF-16 either way).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smbclient/ZnSMBCTrans2.h"
#include "smbclient/tests/captured_replies.h"

namespace smbd_replies_test {

using captured_replies::Bytes;

// Feeds reply bytes captured from smbd into the client's trans2 records and compares the decoded
// fields with known values. Path and Detail fetch a capture by session and name, Block turns its
// bytes into a packet, and a record reads itself from that packet on construction; validity is
// asserted before the fields are compared. Some blocks go through RespData, which picks the inner
// record by subcommand, others straight into the record itself. The expected times, counts and
// sizes belong to these captures and have to change with them.
const Bytes& Path(const std::string& level) {
  return captured_replies::Get("smbd", "unicode", "QUERY_PATH_INFORMATION " + level).data;
}

// Returns the whole reply, so a caller can take its params as well as its data.
const captured_replies::Reply& Detail(bool unicode, const std::string& name) {
  return captured_replies::Get("smbd", unicode ? "unicode" : "8-bit", name);
}
constexpr uint64_t kLongNameTime = 133444736000000000ULL;  // 2023-11-14 22:13:20 UTC
// 2020-09-13 12:26:40 UTC: less the 1601-to-1970 gap of 116444736000000000 ticks of 100 ns, it is
// 1600000000 seconds.
constexpr uint64_t kShortNameTime = 132444736000000000ULL;

using record_bytes::Block;

// Narrows each character to its low byte, which is enough for the ASCII names in these captures.
std::string Text(const ZnUniString& s) {
  std::string out;
  for (uint32_t i = 0; i < s.Length(); ++i) out += static_cast<char>(s.CharAt(i));
  return out;
}

TEST(SmbdReplies, QueryPathInformation) {
  ZnSMBCTrans2_RespData one(Block(Path("0x1")), kLatin1, ZnSMBClientValues::Trans2QueryPathInfo, 1);
  ASSERT_TRUE(one.IsValid());
  const ZnSMBCTrans2_FILEINFO& s = one.fileinfo();
  // DOS dates count years from 1980, so 43 is 2023, and DOS times count two-second steps, so the
  // 10 below is 20 seconds.
  EXPECT_EQ(s.old_create_date().day(), 14);
  EXPECT_EQ(s.old_create_date().month(), 11);
  EXPECT_EQ(s.old_create_date().year(), 43);
  EXPECT_EQ(s.old_change_time().hours(), 22);
  EXPECT_EQ(s.old_change_time().minutes(), 13);
  EXPECT_EQ(s.old_change_time().twosecs(), 10);
  EXPECT_EQ(s.old_size(), 12u);
  EXPECT_EQ(s.old_alloc_size(), 4096u);
  EXPECT_EQ(s.attribs().archive() + s.attribs().directory() + s.attribs().readonly(), 0);

  ZnSMBCTrans2_FILEINFO basic(Block(Path("0x101")), kUTF16LE, 0x101);
  ASSERT_TRUE(basic.IsValid());
  for (const ZnSMBCLongTimeEncoding* t :
       {&basic.create_time(), &basic.last_access_time(), &basic.last_write_time(), &basic.last_change_time()}) {
    EXPECT_EQ(t->time(), kLongNameTime);
  }
  EXPECT_EQ(basic.ea_size(), 0);

  ZnSMBCTrans2_FILEINFO size(Block(Path("0x102")), kUTF16LE, 0x102);
  ASSERT_TRUE(size.IsValid());
  EXPECT_EQ(size.alloc_size(), 4096u);
  EXPECT_EQ(size.file_size(), 12u);
  EXPECT_EQ(size.number_of_links(), 1u);
  EXPECT_EQ(size.delete_pending(), 0);
  EXPECT_EQ(size.is_directory(), 0);

  ZnSMBCTrans2_FILEINFO name(Block(Path("0x104")), kUTF16LE, 0x104);
  ASSERT_TRUE(name.IsValid());
  // The length is in bytes without a terminator: 19 characters, the leading backslash included,
  // times 2.
  EXPECT_EQ(name.filename_len(), 38u);
  EXPECT_EQ(Text(name.filename().Value()), "\\Long file name.txt");

  ZnSMBCTrans2_FILEINFO all(Block(Path("0x107")), kUTF16LE, 0x107);
  ASSERT_TRUE(all.IsValid());
  EXPECT_EQ(all.create_time().time(), kLongNameTime);
  EXPECT_EQ(all.last_change_time().time(), kLongNameTime);
  EXPECT_EQ(all.alloc_size(), 4096u);
  EXPECT_EQ(all.file_size(), 12u);
  EXPECT_EQ(all.number_of_links(), 1u);
  EXPECT_EQ(all.ea_info(), 0u);
  EXPECT_EQ(all.filename_len(), 38u);
  EXPECT_EQ(Text(all.filename().Value()), "\\Long file name.txt");

  ZnSMBCTrans2_FILEINFO alt(Block(Path("0x108")), kUTF16LE, 0x108);
  ASSERT_TRUE(alt.IsValid());
  EXPECT_EQ(alt.altname_len(), 24u);
  EXPECT_EQ(Text(alt.altname().Value()), "LO7JQ0~4.TXT");
}

// Every prefix of each block: nothing read past its end, and invalid until
// the level's fixed part is there.
TEST(SmbdReplies, PrefixesNeverReadPastTheEnd) {
  struct Case {
    Bytes hex;
    bool fs;
    uint32_t level;
    // Bytes needed before the record counts as valid; the variable-length name after them may be
    // cut or absent.
    uint32_t fixed;
  };
  // The fixed parts add up from the field widths: level 0x101 is four 8-byte times plus 4 bytes,
  // 36; level 0x102 is 8 + 8 + 4 + 1 + 1, 22; file-system level 1 is four 32-bit words and a
  // 16-bit one, 18; file-system level 2 is a 4-byte serial and a 1-byte length, 5.
  const Case cases[] = {
      {Path("0x1"), false, 1, 22},
      {Path("0x101"), false, 0x101, 36},
      {Path("0x102"), false, 0x102, 22},
      {Path("0x104"), false, 0x104, 4},
      {Path("0x107"), false, 0x107, 72},
      {Path("0x108"), false, 0x108, 4},
      {Detail(false, "QUERY_FS_INFORMATION 1").data, true, 1, 18},
      {Detail(true, "QUERY_FS_INFORMATION 2").data, true, 2, 5},
  };
  for (const Case& c : cases) {
    const ZnSMBCPacket block = Block(c.hex);
    for (uint32_t n = 0; n <= block.data.Length(); ++n) {
      SCOPED_TRACE(testing::Message() << " level " << c.level << " prefix " << n);
      // The constructors advance both the cursor and the count, so the two are set afresh for each
      // prefix.
      const unsigned char* cursor = block.data.Data();
      uint32_t remaining = n;
      const bool valid = c.fs ? ZnSMBCTrans2_FSINFO(cursor, remaining, kUTF16LE, c.level).IsValid()
                              : ZnSMBCTrans2_FILEINFO(cursor, remaining, kUTF16LE, c.level).IsValid();
      EXPECT_EQ(valid, n >= c.fixed);
      // Bytes consumed plus bytes left must equal the prefix, on failed reads too; moving one
      // without the other would break the sum.
      EXPECT_EQ(static_cast<uint32_t>(cursor - block.data.Data()) + remaining, n);
    }
  }
}

TEST(SmbdReplies, QueryFSInformation) {
  struct Case {
    Bytes allocation;
    uint32_t available;
    Bytes volume;
    uint32_t codeset;
    // In bytes and with the terminator: QVOL takes 4 + 1 = 5 in the 8-bit session and twice that,
    // 10, in UTF-16.
    uint8_t labelLength;
  };
  for (const Case& c : {Case{Detail(false, "QUERY_FS_INFORMATION 1").data, 73006280,
                             Detail(false, "QUERY_FS_INFORMATION 2").data, kLatin1, 5},
                        Case{Detail(true, "QUERY_FS_INFORMATION 1").data, 73006272,
                             Detail(true, "QUERY_FS_INFORMATION 2").data, kUTF16LE, 10}}) {
    // The allocation block is the standard 18 bytes: 16-bit bytes per sector.
    ZnSMBCTrans2_RespData a(Block(c.allocation), c.codeset, ZnSMBClientValues::Trans2QueryFSInfo, 1);
    ASSERT_TRUE(a.IsValid());
    EXPECT_EQ(a.fsinfo().file_system_id(), 65024u);
    EXPECT_EQ(a.fsinfo().sectors_per_allocation_unit(), 2u);
    EXPECT_EQ(a.fsinfo().number_of_allocation_units(), 264212084u);
    EXPECT_EQ(a.fsinfo().available_allocation_units(), c.available);
    EXPECT_EQ(a.fsinfo().bytes_per_sector(), 512u);

    ZnSMBCTrans2_RespData v(Block(c.volume), c.codeset, ZnSMBClientValues::Trans2QueryFSInfo, 2);
    ASSERT_TRUE(v.IsValid());
    EXPECT_EQ(v.fsinfo().volume_serial_no(), 2616998973u);
    EXPECT_EQ(v.fsinfo().label_length(), c.labelLength);
    EXPECT_EQ(Text(v.fsinfo().label().Value()), "QVOL");
  }
}

// A FIND_FIRST2 answer walked as the engine walks it: each entry at the
// previous one's offset plus its next_offset, the offset plus one as base.
TEST(SmbdReplies, FindFirst2BothDirectoryEntries) {
  struct Entry {
    const char* name;
    uint64_t size;
    uint8_t directory;
    // In bytes, as sent: the 8-bit lengths count a terminator, so "a.txt" has 6, while the Unicode
    // ones leave it out, so "a.txt" has 10.
    uint32_t nameLen;
  };
  struct Case {
    Bytes params;
    Bytes data;
    uint32_t codeset;
    // An entry is 94 fixed bytes plus the name, and the next one starts on a multiple of 4: ".."
    // in 8-bit takes 94 + 3 = 97, rounded to 100, which puts the third entry at 96 + 100 = 196.
    std::vector<uint32_t> offsets;
    std::vector<Entry> entries;
  };
  const Case cases[] = {
      {Detail(false, "FIND_FIRST2 0x104").params,
       Detail(false, "FIND_FIRST2 0x104").data,
       kLatin1,
       {0, 96, 196, 312},
       {{".", 0, 1, 2}, {"..", 0, 1, 3}, {"Long file name.txt", 12, 0, 19}, {"a.txt", 5, 0, 6}}},
      {Detail(true, "FIND_FIRST2 0x104").params,
       Detail(true, "FIND_FIRST2 0x104").data,
       kUTF16LE,
       {0, 96, 196, 328},
       {{".", 0, 1, 2}, {"..", 0, 1, 4}, {"Long file name.txt", 12, 0, 36}, {"a.txt", 5, 0, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codeset);
    ZnSMBCTrans2_RespParams p(Block(c.params), ZnSMBClientValues::Trans2FindFirst2);
    ASSERT_TRUE(p.IsValid());
    EXPECT_EQ(p.sid(), 0xFFFF);
    EXPECT_EQ(p.count(), 4);
    EXPECT_EQ(p.end_of_search(), 1);
    ZnSMBCTrans2_RespData d(Block(c.data), c.codeset, ZnSMBClientValues::Trans2FindFirst2, 0x104);
    ASSERT_TRUE(d.IsValid());
    const ZnByteBuffer& bytes = d.data().data;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < p.count(); ++i) {
      // Stops before a wrong next_offset could carry the pointer and the unsigned subtraction
      // below past the block.
      ASSERT_LT(offset, bytes.Length());
      EXPECT_EQ(offset, c.offsets[i]);
      const unsigned char* cursor = bytes.Data() + offset;
      // This runs to the end of the whole reply, not of the entry, so filename_len has to bound
      // the name.
      uint32_t remaining = bytes.Length() - offset;
      ZnSMBCTrans2_DIRENTRY e(cursor, remaining, c.codeset, c.codeset, 0x104, offset + 1);
      ASSERT_TRUE(e.IsValid());
      EXPECT_EQ(Text(e.filename().Value()), c.entries[i].name);
      EXPECT_EQ(e.filename_len(), c.entries[i].nameLen);
      EXPECT_EQ(e.file_size(), c.entries[i].size);
      EXPECT_EQ(e.xattribs().directory(), c.entries[i].directory);
      EXPECT_EQ(e.shortname_len(), 0);
      // With no short name the whole 24-byte slot is left over as pad.
      EXPECT_EQ(e.pad().data.Length(), 24u);
      if (i == 2) {
        EXPECT_EQ(e.create_time().time(), kLongNameTime);
        EXPECT_EQ(e.alloc_size(), 4096u);
        EXPECT_EQ(e.xattribs().normal(), 1);
      }
      if (i == 3) {
        EXPECT_EQ(e.last_write_time().time(), kShortNameTime);
      }
      // The loop is bounded by the count from the parameters, so the last entry's next_offset is
      // added but not followed.
      offset += e.next_offset();
    }
  }
}

}  // namespace smbd_replies_test
