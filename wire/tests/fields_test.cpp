// The client's field records: their bits, their reserved bits and their
// reads of short input.

#include <gtest/gtest.h>

#include <vector>

#include "wire/tests/record_bytes.h"
#include "wire/ZnSMBCFields.h"

namespace fields_test {

using record_bytes::Bytes;
using record_bytes::Image;

// Builds the record through its reading constructor, which advances the cursor and lowers the
// remaining count. Through left a test sees how many bytes stayed unread.
template <class R>
R ReadFrom(const Bytes& bytes, uint32_t* left = nullptr) {
  const unsigned char* cursor = bytes.data();
  uint32_t remaining = static_cast<uint32_t>(bytes.size());
  R record(cursor, remaining);
  if (left != nullptr) *left = remaining;
  return record;
}

TEST(ClientFieldRecords, AccessModeAndOpenFunctionRefuseReservedBits) {
  // The word is little-endian: the low three bits give access 2, and bits 4 to 6 give sharing 4.
  const ZnSMBCAccessMode mode = ReadFrom<ZnSMBCAccessMode>({0x42, 0x00});
  EXPECT_TRUE(mode.IsValid());
  EXPECT_EQ(mode.access(), 2);
  EXPECT_EQ(mode.sharing(), 4);
  // The two-byte cases set one reserved bit each: 3, 7, 11, 13 and 15. The last case is one byte
  // short.
  for (const Bytes& bad :
       {Bytes{0x4A, 0x00}, Bytes{0x80, 0x00}, Bytes{0x00, 0x08}, Bytes{0x00, 0x20}, Bytes{0x00, 0x80}, Bytes{0x42}}) {
    EXPECT_FALSE(ReadFrom<ZnSMBCAccessMode>(bad).IsValid()) << int(bad[0]);
  }
  // 0x5777 sets every bit that the refused words above leave free, so all fields are full and the
  // record is still valid.
  const ZnSMBCAccessMode all = ReadFrom<ZnSMBCAccessMode>({0x77, 0x57});
  EXPECT_EQ(all.locality(), 7);
  EXPECT_EQ(all.cache(), 1);
  EXPECT_EQ(all.writethru(), 1);

  const ZnSMBCOpenFunction open = ReadFrom<ZnSMBCOpenFunction>({0x11, 0x00});
  EXPECT_TRUE(open.IsValid());
  EXPECT_EQ(open.open(), 1);
  EXPECT_EQ(open.create(), 1);
  // Here the reserved bits tried are 8, 2, 5 and 7.
  for (const Bytes& bad : {Bytes{0x11, 0x01}, Bytes{0x04, 0x00}, Bytes{0x20, 0x00}, Bytes{0x80, 0x00}}) {
    EXPECT_FALSE(ReadFrom<ZnSMBCOpenFunction>(bad).IsValid()) << int(bad[0]);
  }
}

TEST(ClientFieldRecords, AttributeAndCapabilityWordsIgnoreReservedBits) {
  // 0x37 sets bits 0, 1, 2, 4 and 5, one for each flag in the sum. Bit 3 is the volume flag and
  // stays clear; the high byte is reserved.
  const ZnSMBCFileAttributes a = ReadFrom<ZnSMBCFileAttributes>({0x37, 0xFF});
  EXPECT_TRUE(a.IsValid());
  EXPECT_EQ(a.readonly() + a.hidden() + a.system() + a.directory() + a.archive(), 5);
  EXPECT_EQ(a.volume(), 0);

  const ZnSMBCCapabilities dfs = ReadFrom<ZnSMBCCapabilities>({0x00, 0x10, 0x00, 0x00});
  EXPECT_EQ(dfs.dfs(), 1);
  EXPECT_EQ(dfs.large_readx() + dfs.raw_mode() + dfs.nt_find(), 0);
  // Sets only reserved bits, 10, 11 and 24 to 31, so the record must compare equal to one read
  // from zeros.
  ZnSMBCCapabilities reserved = ReadFrom<ZnSMBCCapabilities>({0x00, 0x0C, 0x00, 0xFF});
  EXPECT_TRUE(reserved.IsValid());
  EXPECT_TRUE(reserved == ZnSMBCCapabilities(ReadFrom<ZnSMBCCapabilities>({0, 0, 0, 0})));
  ZnSMBCCapabilities c;
  c.raw_mode(1);
  c.unicode(1);
  c.nt_find(1);
  c.large_readx(1);
  // The four flags are bits 0, 2, 9 and 14, which make 0x4205, sent low byte first.
  EXPECT_EQ(Image(c), (Bytes{0x05, 0x42, 0x00, 0x00}));

  ZnSMBCFileXAttributes x = ReadFrom<ZnSMBCFileXAttributes>({0xA1, 0x09, 0xFF, 0xBF});
  EXPECT_EQ(x.readonly(), 1);
  EXPECT_EQ(x.archive(), 1);
  EXPECT_EQ(x.normal(), 1);
  EXPECT_EQ(x.temporary(), 1);
  EXPECT_EQ(x.compressed(), 1);
  EXPECT_EQ(x.posix() + x.backup() + x.delete_on_close() + x.seqscan() + x.randaccess() + x.nobuf(), 6);
  EXPECT_EQ(x.writethru(), 1);
  // The reserved third byte was read as 0xFF but is packed as zero; the defined bits survive.
  EXPECT_EQ(Image(x), (Bytes{0xA1, 0x09, 0x00, 0xBF}));
  EXPECT_FALSE(ReadFrom<ZnSMBCFileXAttributes>({1, 2, 3}).IsValid());
}

TEST(ClientFieldRecords, DateTimeAndLongTime) {
  // The word is 0x2C21: the low five bits are the day, the next four the month, and 0x2C21 >> 9 is
  // 22, the year 2002.
  const ZnSMBCDateEncoding d = ReadFrom<ZnSMBCDateEncoding>({0x21, 0x2C});
  EXPECT_EQ(d.day(), 1);
  EXPECT_EQ(d.month(), 1);
  EXPECT_EQ(d.year(), 22);
  ZnSMBCTimeEncoding t;
  t.hours(23);
  t.minutes(59);
  t.twosecs(29);
  // 23 << 11 | 59 << 5 | 29 is 0xBF7D; the 29 stands for 58 seconds.
  EXPECT_EQ(Image(t), (Bytes{0x7D, 0xBF}));
  ZnSMBCLongTimeEncoding l;
  l.time(0x0102030405060708ULL);
  EXPECT_EQ(Image(l), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_FALSE(ReadFrom<ZnSMBCLongTimeEncoding>({1, 2, 3, 4, 5, 6, 7}).IsValid());
  // A value wider than its bits keeps only its low bits.
  ZnSMBCAccessMode m;
  // 9 is binary 1001, and the three-bit field keeps 1. Bit 3 must not leak out, since a reader
  // refuses it as reserved.
  m.access(9);
  EXPECT_EQ(Image(m), (Bytes{0x01, 0x00}));
}

TEST(ClientFieldRecords, DialectEntries) {
  // Starts at a value the read cannot leave, so the check below proves that left was written.
  uint32_t left = 9;
  const ZnSMBCDialect d = ReadFrom<ZnSMBCDialect>({0x02, 'N', 'T', 0x00, 0x02, 'X', 0x00}, &left);
  EXPECT_TRUE(d.IsValid());
  EXPECT_EQ(d.string().Value(), ZnUniString("NT"));
  // The entry takes its 0x02 byte, two letters and the NUL, four of seven bytes, and leaves the
  // next entry unread.
  EXPECT_EQ(left, 3u);
  // An entry must begin with 0x02, so another first byte is refused, as is empty input.
  EXPECT_FALSE(ReadFrom<ZnSMBCDialect>({0x04, 'N', 0x00}).IsValid());
  EXPECT_FALSE(ReadFrom<ZnSMBCDialect>({}).IsValid());
  // A missing NUL is accepted: the text then runs to the end of the input.
  const ZnSMBCDialect open = ReadFrom<ZnSMBCDialect>({0x02, 'L', 'M'}, &left);
  EXPECT_TRUE(open.IsValid());
  EXPECT_EQ(open.string().Value(), ZnUniString("LM"));
  EXPECT_EQ(left, 0u);
  ZnSMBCDialect nt("NT LM 0.12");
  const Bytes image = Image(nt);
  // One byte for 0x02, ten characters and the NUL.
  EXPECT_EQ(image.size(), 12u);
  EXPECT_EQ(image.front(), 0x02);
  EXPECT_EQ(image.back(), 0x00);
}

TEST(ClientFieldRecords, PrintQueueEntryIsTwentyEightBytes) {
  // Twelve bytes come before the 16-byte name. The x bytes after the NUL are filler that must not
  // show up in the name.
  Bytes entry = {0x01, 0x02, 0x03, 0x04, 0x02, 0x34, 0x12, 0x00, 0x10, 0x00, 0x00, 0x00, 'R', 'E',
                 'P',  'O',  'R',  'T',  0x00, 'x',  'x',  'x',  'x',  'x',  'x',  'x',  'x', 'x'};
  ASSERT_EQ(entry.size(), 28u);
  // One byte beyond the entry, to show that the read stops after 28.
  entry.push_back(0xEE);
  uint32_t left = 0;
  ZnSMBCPrintQueue_Entry e = ReadFrom<ZnSMBCPrintQueue_Entry>(entry, &left);
  ASSERT_TRUE(e.IsValid());
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(e.time, 0x04030201u);
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.filenumber, 0x1234);
  EXPECT_EQ(e.size, 0x1000u);
  EXPECT_EQ(e.name().Value(), ZnUniString("REPORT"));
  // A name that fills its 16 bytes has no NUL and is read whole.
  for (size_t i = 12; i < 28; ++i) entry[i] = 'A';
  EXPECT_EQ(ReadFrom<ZnSMBCPrintQueue_Entry>(entry).name().Value().Length(), 16u);
  // Every shorter input must fail without consuming anything, so the remaining count is still n.
  for (uint32_t n = 0; n < 28; ++n) {
    const Bytes prefix(entry.begin(), entry.begin() + n);
    EXPECT_FALSE(ReadFrom<ZnSMBCPrintQueue_Entry>(prefix, &left).IsValid()) << n;
    EXPECT_EQ(left, n);
  }
  // Packed: 28 bytes, a long name cut to 15 characters and a NUL.
  e.name(ZnSMBCAnsiString("ABCDEFGHIJKLMNOPQRS"));
  const Bytes image = Image(e);
  ASSERT_EQ(image.size(), 28u);
  // The name starts at byte 12, so byte 26 holds its 15th character. Packing always leaves room
  // for the NUL, although reading accepts a name without one.
  EXPECT_EQ(image[26], 'O');
  EXPECT_EQ(image[27], 0);
}

}  // namespace fields_test
