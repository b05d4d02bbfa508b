// Core print command records: OPEN_PRINT_FILE and GET_PRINT_QUEUE.

#include <gtest/gtest.h>

#include <vector>

#include "smbclient/ZnSMBCPrint.h"
#include "wire/tests/record_bytes.h"

namespace print_test {

using record_bytes::Block;
using record_bytes::Bytes;
using record_bytes::Image;

// Packs and reads the core print records against literal bytes. Entry builds one queue entry
// independently of the record class, so a mistake in the class cannot hide in the expected data.
// The queue test joins two such entries behind a length word and reads them back with different
// counts and cut-off points, then compares fields, image and equality. The entry count comes from
// the caller, as it travels in the reply's words and not in the data block.
Bytes Entry(uint32_t time, uint8_t status, uint16_t file, uint32_t size, const char* name) {
  Bytes out = {static_cast<uint8_t>(time),
               static_cast<uint8_t>(time >> 8),
               static_cast<uint8_t>(time >> 16),
               static_cast<uint8_t>(time >> 24),
               status,
               static_cast<uint8_t>(file),
               static_cast<uint8_t>(file >> 8),
               static_cast<uint8_t>(size),
               static_cast<uint8_t>(size >> 8),
               static_cast<uint8_t>(size >> 16),
               static_cast<uint8_t>(size >> 24),
               0};
  // The name field is 16 bytes, and stopping at 15 characters keeps a final zero. With the 12
  // bytes before it an entry is 28 bytes.
  Bytes padded(16, 0);
  for (size_t i = 0; name[i] != 0 && i < 15; ++i) padded[i] = static_cast<uint8_t>(name[i]);
  out.insert(out.end(), padded.begin(), padded.end());
  return out;
}

TEST(PrintRecords, OpenPrintFileRequestAndReply) {
  ZnSMBCOpenPrint_ReqWords words;
  words.setuplength(0);
  words.mode(0);
  EXPECT_EQ(Image(words), (Bytes{0, 0, 0, 0}));
  // 0x0102 goes out low byte first, as 2, 1.
  words.setuplength(0x0102);
  words.mode(1);
  EXPECT_EQ(Image(words), (Bytes{2, 1, 1, 0}));

  ZnSMBCOpenPrint_ReqData data;
  data.id(ZnSMBCUniString<true, true>("abc", 30));
  EXPECT_EQ(Image(data), (Bytes{4, 'a', 'b', 'c', 0}));
  // UTF-16 follows the format byte at once: the string stands at odd offset 1.
  data.id(ZnSMBCUniString<true, true>("abc", 44));
  EXPECT_EQ(Image(data), (Bytes{4, 'a', 0, 'b', 0, 'c', 0, 0, 0}));

  EXPECT_FALSE(ZnSMBCOpenPrint_RespWords(Block<ZnSMBCWords>({7})).IsValid());
  ZnSMBCOpenPrint_RespWords reply(Block<ZnSMBCWords>({0x34, 0x12}));
  EXPECT_TRUE(reply.IsValid());
  EXPECT_EQ(reply.fid(), 0x1234);

  ZnSMBCPrintQueue_ReqWords ask;
  ask.maxcount(10);
  ask.startindex(2);
  EXPECT_EQ(Image(ask), (Bytes{10, 0, 2, 0}));
  // Three bytes hold the first word but not the second; the record must take both or neither.
  const unsigned char three[] = {2, 0, 5};
  const unsigned char* cursor = three;
  uint32_t remaining = 3;
  ZnSMBCPrintQueue_RespWords short_words(cursor, remaining);
  EXPECT_FALSE(short_words.IsValid());
  EXPECT_EQ(remaining, 3u);  // nothing taken
  ZnSMBCPrintQueue_RespWords counts(Block<ZnSMBCWords>({2, 0, 5, 0}));
  EXPECT_EQ(counts.count(), 2);
  EXPECT_EQ(counts.restartindex(), 5);
}

TEST(PrintRecords, QueueEntriesAreTwentyEightBytes) {
  // 56 is the length word for two entries of 28 bytes.
  Bytes block = {56, 0};
  const Bytes first = Entry(0x5F000000, 1, 7, 4096, "report.txt");
  const Bytes second = Entry(0x5F000010, 2, 8, 12, "ABCDEFGHIJKLMNO");
  block.insert(block.end(), first.begin(), first.end());
  block.insert(block.end(), second.begin(), second.end());

  struct Case {
    uint32_t count;
    size_t bytes;
    bool valid;
    uint32_t entries;
    uint32_t consumed;
  };
  // A whole block for n entries is 2 + 28 * n bytes: 30 for one, 58 for two. A cut entry is not
  // consumed, so count 2 over 57 bytes keeps one entry and stops at 30. The length word says 56 in
  // each row of two or more bytes, so it does not decide validity: count 0 over 2 bytes is valid.
  const Case cases[] = {
      {0, 2, true, 0, 2},    {0, 58, true, 0, 2},       {1, 30, true, 1, 30}, {2, 58, true, 2, 58},
      {2, 30, false, 1, 30}, {2, 57, false, 1, 30},     {1, 29, false, 0, 2}, {1, 1, false, 0, 0},
      {3, 58, false, 2, 58}, {65535, 58, false, 2, 58},
  };
  for (const Case& c : cases) {
    const Bytes prefix(block.begin(), block.begin() + static_cast<long>(c.bytes));
    const unsigned char* cursor = prefix.data();
    uint32_t remaining = static_cast<uint32_t>(prefix.size());
    ZnSMBCPrintQueue_RespData data(cursor, remaining, c.count);
    EXPECT_EQ(data.IsValid(), c.valid) << c.count << " " << c.bytes;
    EXPECT_EQ(data.queue().Length(), c.entries) << c.count << " " << c.bytes;
    EXPECT_EQ(prefix.size() - remaining, c.consumed) << c.count << " " << c.bytes;
  }

  ZnSMBCPrintQueue_RespData full(Block<ZnSMBCWords>(block), 2);
  ASSERT_TRUE(full.IsValid());
  EXPECT_EQ(full.length(), 56);
  const ZnSMBCPrintQueue_Entry* e = Member(0, full.queue());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->time, 0x5F000000u);
  EXPECT_EQ(e->status, 1);
  EXPECT_EQ(e->filenumber, 7);
  EXPECT_EQ(e->size, 4096u);
  EXPECT_TRUE(e->name().Value() == ZnUniString("report.txt"));
  // Fifteen characters are the longest name that still leaves the field its closing zero.
  EXPECT_TRUE(Member(1, full.queue())->name().Value() == ZnUniString("ABCDEFGHIJKLMNO"));
  EXPECT_EQ(Image(full), block);

  // Equality: the length and the entries, not the kept count.
  ZnSMBCPrintQueue_RespData one(Block<ZnSMBCWords>(block), 1);
  // Both hold length 56, so the difference found is two entries against one.
  EXPECT_FALSE(full == one);
  ZnSMBCPrintQueue_RespData again(Block<ZnSMBCWords>(block), 2);
  EXPECT_TRUE(full == again);
}

}  // namespace print_test
