// OPEN_ANDX records: the request's words and path as sent, the response's
// words as read.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "smbclient/ZnSMBCOpenX.h"
#include "wire/tests/record_bytes.h"

namespace openx_test {

using record_bytes::Bytes;
using record_bytes::Image;

// Packs open requests built through setters and compares them byte for byte, then reads a reply's
// words from kResponse, checks the fields and packs them again. The reply tests share that
// constant 30-byte block, of which the record takes 28. The last test damages or shortens copies
// of it to show which replies are refused.
TEST(OpenXRequest, WordsImage) {
  struct Case {
    uint8_t ret, exc, batch, open, create;
    uint16_t flags, function;
  };
  // In the flags word ret is bit 0, exc bit 1 and batch bit 2; in the function word open takes
  // bits 0-1 and create bit 4. The last row keeps 3 & 1 = 1, 2 & 1 = 0, 7 & 3 = 3 and 3 & 1 = 1,
  // giving 0x0001 and 0x0013.
  const Case cases[] = {
      {1, 0, 1, 1, 1, 0x0005, 0x0011},
      {0, 1, 0, 3, 1, 0x0002, 0x0013},
      {0, 0, 0, 2, 0, 0x0000, 0x0002},
      {3, 2, 0, 7, 3, 0x0001, 0x0013},  // only the low bits of each field travel
  };
  for (const Case& c : cases) {
    ZnSMBCOpenX_ReqWords w;
    w.ret_addinfo(c.ret);
    w.exc_oplock(c.exc);
    w.batch_oplock(c.batch);
    // Access 2 in the low four bits and sharing 4 in the next ones make the 0x42 at offset 6.
    w.access().access(2);
    w.access().sharing(4);
    w.attribs().hidden(1);
    w.create_attribs().archive(1);
    w.create_time(0x01020304);
    w.func_open(c.open);
    w.func_create(c.create);
    w.alloc_size(0x0A0B0C0D);
    w.timeout(0x11223344);
    Bytes expect = {0xFF, 0, 0, 0,    0,    0,    0x42, 0,    0x02, 0,    0x20, 0, 0x04, 0x03, 0x02,
                    0x01, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, 0x44, 0x33, 0x22, 0x11, 0, 0,    0,    0};
    // Patching the low bytes is enough only while the table's values stay below 0x100.
    expect[4] = static_cast<uint8_t>(c.flags);
    expect[16] = static_cast<uint8_t>(c.function);
    EXPECT_EQ(Image(w), expect);
  }
}

TEST(OpenXRequest, PathWithAndWithoutPad) {
  // Codeset 44 packs two-byte characters behind one pad byte; codeset 30 packs single bytes with
  // no pad.
  ZnSMBCOpenX_ReqData wide(44);
  wide.path(ZnSMBCUniString<true, true>("\\a", 44));
  EXPECT_EQ(Image(wide), (Bytes{0, '\\', 0, 'a', 0, 0, 0}));
  ZnSMBCOpenX_ReqData narrow(30);
  narrow.path(ZnSMBCUniString<true, true>("\\a", 30));
  EXPECT_EQ(Image(narrow), (Bytes{'\\', 'a', 0}));
  EXPECT_EQ(narrow.Codeset(), 30u);
}

const Bytes kResponse = {0xFF, 0,    0x30, 0, 0x01, 0x40, 0x21, 0,    0x78, 0x56, 0x34, 0x12, 0x00, 0x10, 0,
                         0,    0x02, 0,    0, 0,    0,    0,    0x02, 0x80, 0x44, 0x33, 0x22, 0x11, 0xAA, 0xBB};

TEST(OpenXResponse, WordsRead) {
  const unsigned char* cursor = kResponse.data();
  uint32_t remaining = static_cast<uint32_t>(kResponse.size());
  ZnSMBCOpenX_RespWords w(cursor, remaining);
  ASSERT_TRUE(w.IsValid());
  EXPECT_EQ(remaining, 2u);  // the reserved word of a 15-word reply is left
  EXPECT_EQ(w.fid(), 0x4001);
  EXPECT_EQ(w.attribs().readonly(), 1);
  EXPECT_EQ(w.attribs().archive(), 1);
  EXPECT_EQ(w.modtime(), 0x12345678u);
  EXPECT_EQ(w.filesize(), 0x1000u);
  EXPECT_EQ(w.access(), 2);
  EXPECT_EQ(w.act_open(), 2);
  // The action word is 0x8002: its top bit gives locked, its low bits the open result 2.
  EXPECT_EQ(w.locked(), 1);
  EXPECT_EQ(w.server_fid(), 0x11223344u);
  Bytes expect(kResponse.begin(), kResponse.begin() + 28);
  expect[2] = 0;  // the AndX offset packs as zero
  EXPECT_EQ(Image(w), expect);
}

TEST(OpenXResponse, RefusedBlocks) {
  struct Case {
    const char* what;
    size_t size;
    size_t at;
    uint8_t value;
  };
  const Case cases[] = {
      {"a further command", 28, 0, 0x2E},
      {"a reserved byte", 28, 1, 0x01},
      {"27 bytes", 27, 0, 0xFF},
  };
  for (const Case& c : cases) {
    Bytes block(kResponse.begin(), kResponse.begin() + c.size);
    // The 27-byte row writes back the 0xFF already there, so its length alone makes it fail.
    block[c.at] = c.value;
    ZnSMBCWords words;
    words.data.Append(block.data(), static_cast<uint32_t>(block.size()));
    EXPECT_FALSE(ZnSMBCOpenX_RespWords(words).IsValid()) << c.what;
  }
  // Every size short of 28 must fail, and the cursor may not pass the n bytes it was offered.
  for (uint32_t n = 0; n < 28; ++n) {
    const unsigned char* cursor = kResponse.data();
    uint32_t remaining = n;
    ZnSMBCOpenX_RespWords w(cursor, remaining);
    EXPECT_FALSE(w.IsValid()) << n;
    EXPECT_LE(static_cast<uint32_t>(cursor - kResponse.data()), n);
  }
}

}  // namespace openx_test
