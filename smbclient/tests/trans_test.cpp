// Transaction records: request words and blocks as placed on the wire, and
// responses cut into their pieces without reading past the block.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "smbclient/ZnSMBCTrans.h"
#include "wire/tests/record_bytes.h"

namespace trans_test {

using record_bytes::Block;
using record_bytes::Bytes;
using record_bytes::Image;

TEST(TransRequest, WordsImage) {
  ZnSMBCTrans_ReqWords w;
  w.totalparams(0x0102);
  w.totaldata(0x0304);
  w.maxparams(10);
  w.maxdatas(16384);
  w.maxsetups(0);
  w.disconnect(1);
  w.no_response(1);
  w.timeout(1000);
  w.params(0x0102);
  w.paramoffset(0x5A);
  w.datas(0x0304);
  w.dataoffset(0x61);
  w.setup(Block<ZnSMBCPacket>({0x01, 0x00}));
  const Bytes expect = {0x02, 0x01, 0x04, 0x03, 0x0A, 0x00, 0x00, 0x40, 0x00, 0x00, 0x03, 0x00, 0xE8, 0x03, 0x00,
                        0x00, 0x00, 0x00, 0x02, 0x01, 0x5A, 0x00, 0x04, 0x03, 0x61, 0x00, 0x01, 0x00, 0x01, 0x00};
  EXPECT_EQ(Image(w), expect);
  EXPECT_EQ(w.HowBig(), 30u);
}

TEST(TransRequest, SetupCountDropsAnOddByte) {
  struct Case {
    Bytes setup;
    uint32_t size;
    uint8_t count;
  };
  for (const Case& c : {Case{{}, 28, 0}, Case{{1, 0}, 30, 1}, Case{{1, 0, 7}, 31, 1}, Case{{1, 0, 2, 0}, 32, 2}}) {
    ZnSMBCTrans_ReqWords w;
    w.setup(Block<ZnSMBCPacket>(c.setup));
    const Bytes image = Image(w);
    ASSERT_EQ(image.size(), c.size);
    EXPECT_EQ(image[26], c.count);
    EXPECT_EQ(Bytes(image.begin() + 28, image.end()), c.setup);
  }
}

// Where the blocks land behind the transaction name, and the pad bytes.
TEST(TransRequest, BlocksAtOddOffsets) {
  struct Case {
    const char* name;
    uint32_t codeset;
    Bytes params;
    Bytes data;
    uint32_t paramAt;
    uint32_t dataAt;
  };
  const Case cases[] = {
      {"\\PIPE\\LANMAN", 30, {1, 2}, {9}, 13, 15},
      {"\\PIPE\\LANMAN", 44, {1, 2}, {9}, 27, 29},
      {"", 44, {1, 2, 3}, {9}, 3, 7},
      {"", 44, {}, {9, 9}, 3, 3},
      {"AB", 30, {1, 2, 3}, {}, 3, 7},
      {"", 30, {}, {}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " codeset " + std::to_string(c.codeset));
    ZnSMBCTrans_ReqData d(c.codeset);
    d.name(ZnSMBCUniString<true, true>(c.name, c.codeset));
    d.params(Block<ZnSMBCTransPacket>(c.params));
    d.data(Block<ZnSMBCTransPacket>(c.data));
    const Bytes image = Image(d);
    ASSERT_EQ(image.size(), c.dataAt + c.data.size());
    EXPECT_EQ(d.params().offset, c.paramAt);
    EXPECT_EQ(d.data().offset, c.dataAt);
    EXPECT_EQ(d.params().offsetKnown, 1u);
    EXPECT_EQ(Bytes(image.begin() + c.paramAt, image.begin() + c.paramAt + c.params.size()), c.params);
    EXPECT_EQ(Bytes(image.begin() + c.dataAt, image.end()), c.data);
    for (uint32_t i = c.paramAt + static_cast<uint32_t>(c.params.size()); i < c.dataAt; ++i) EXPECT_EQ(image[i], 0);
  }
  ZnSMBCTrans_ReqData lanman(44);
  lanman.name(ZnSMBCUniString<true, true>("\\PIPE\\LANMAN", 44));
  const Bytes image = Image(lanman);
  EXPECT_EQ(image[0], 0);
  EXPECT_EQ(image[1], '\\');
  EXPECT_EQ(image[2], 0);
}

TEST(TransRequest, SecondaryAndIoctlBlocks) {
  ZnSMBCTranss_ReqData s;
  s.params(Block<ZnSMBCTransPacket>({1, 2, 3}));
  s.data(Block<ZnSMBCTransPacket>({4, 5}));
  EXPECT_EQ(Image(s), (Bytes{0, 1, 2, 3, 0, 4, 5}));
  EXPECT_EQ(s.data().offset, 5u);

  ZnSMBCIoctl_ReqData io(7);
  io.params(Block<ZnSMBCTransPacket>({1, 2}));
  io.data(Block<ZnSMBCTransPacket>({4}));
  EXPECT_EQ(Image(io), (Bytes{0, 1, 2, 4}));
  EXPECT_EQ(io.Kept(), 7u);

  ZnSMBCIoctls_ReqData empty;
  EXPECT_EQ(Image(empty), Bytes{0});
  EXPECT_EQ(empty.params().offset, 1u);
  EXPECT_EQ(empty.data().offset, 1u);

  // The offsets Pack leaves are not compared.
  ZnSMBCTranss_ReqData other;
  other.params(Block<ZnSMBCTransPacket>({1, 2, 3}));
  other.data(Block<ZnSMBCTransPacket>({4, 5}));
  EXPECT_TRUE(other == s);
}

TEST(TransRequest, SecondaryWordsCarryTheFidOnlyInTheTrans2Form) {
  for (bool withFid : {false, true}) {
    ZnSMBCTranss_ReqWords w(withFid);
    w.totalparams(1);
    w.totaldata(2);
    w.params(3);
    w.paramoffset(4);
    w.paramdisp(5);
    w.datas(6);
    w.dataoffset(7);
    w.datadisp(8);
    w.fid(0x1234);
    Bytes expect = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0};
    if (withFid) expect.insert(expect.end(), {0x34, 0x12});
    EXPECT_EQ(Image(w), expect);

    // Read back from exactly the bytes there are: 16 bytes hold no fid, so
    // the TRANSACTION2 form fails there instead of reading past them.
    for (size_t n : {expect.size(), size_t{16}}) {
      std::vector<unsigned char> exact(expect.begin(), expect.begin() + static_cast<long>(n));
      const unsigned char* cursor = exact.data();
      uint32_t remaining = static_cast<uint32_t>(n);
      ZnSMBCTranss_ReqWords back(withFid);
      EXPECT_EQ(back.Read(cursor, remaining) != 0, n == expect.size()) << withFid << " " << n;
    }
  }
}

TEST(TransRequest, IoctlWordsImage) {
  ZnSMBCIoctl_ReqWords w;
  w.fid(0x0102);
  w.category(0x53);
  w.function(0x60);
  w.totalparams(3);
  w.totaldata(4);
  w.maxparams(5);
  w.maxdatas(6);
  w.timeout(0x0A0B0C0D);
  w.params(7);
  w.paramoffset(8);
  w.datas(9);
  w.dataoffset(10);
  EXPECT_EQ(Image(w), (Bytes{0x02, 0x01, 0x53, 0,    0x60, 0, 3, 0, 4, 0, 5, 0, 6,  0,
                             0x0D, 0x0C, 0x0B, 0x0A, 0,    0, 7, 0, 8, 0, 9, 0, 10, 0}));
}

// A response words block with one setup word: every prefix is refused.
const Bytes kRespWords = {0x0A, 0,    0x20, 0,    0xEE, 0xEE, 0x0A, 0, 0x38, 0,    0,
                          0,    0x20, 0,    0x42, 0,    0,    0,    1, 0xEE, 0x01, 0x00};

TEST(TransResponse, WordsRead) {
  ZnSMBCTranss_RespWords w(Block<ZnSMBCWords>(kRespWords));
  ASSERT_TRUE(w.IsValid());
  EXPECT_EQ(w.totalparams(), 10);
  EXPECT_EQ(w.totaldata(), 32);
  EXPECT_EQ(w.params(), 10);
  EXPECT_EQ(w.paramoffset(), 0x38);
  EXPECT_EQ(w.datas(), 32);
  EXPECT_EQ(w.dataoffset(), 0x42);
  EXPECT_EQ(w.setups(), 1);
  EXPECT_EQ(w.setup().data.Length(), 2u);
  Bytes repacked = kRespWords;
  repacked[4] = repacked[5] = repacked[19] = 0;  // reserved bytes pack as zero
  EXPECT_EQ(Image(w), repacked);
  for (size_t n = 0; n < kRespWords.size(); ++n) {
    const unsigned char* cursor = kRespWords.data();
    uint32_t remaining = static_cast<uint32_t>(n);
    ZnSMBCTranss_RespWords prefix(cursor, remaining);
    EXPECT_FALSE(prefix.IsValid()) << n;
    EXPECT_LE(cursor - kRespWords.data(), static_cast<long>(n));
  }
  const Bytes noSetup(kRespWords.begin(), kRespWords.begin() + 20);
  Bytes zeroSetups = noSetup;
  zeroSetups[18] = 0;
  EXPECT_TRUE(ZnSMBCTranss_RespWords(Block<ZnSMBCWords>(zeroSetups)).IsValid());
}

TEST(TransResponse, IoctlWordsNeedSixteenBytes) {
  const Bytes words = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0};
  EXPECT_FALSE(ZnSMBCIoctls_RespWords(Block<ZnSMBCWords>(Bytes(words.begin(), words.end() - 1))).IsValid());
  ZnSMBCIoctls_RespWords w(Block<ZnSMBCWords>(words));
  ASSERT_TRUE(w.IsValid());
  EXPECT_EQ(w.datadisp(), 8);
  EXPECT_EQ(Image(w), words);
}

TEST(TransResponse, DataCutIntoPieces) {
  struct Case {
    uint32_t size;
    uint32_t po, pc, dof, dc;
    bool valid;
    uint32_t pad1, params, pad2, data;
  };
  const Case cases[] = {
      {26, 1, 20, 22, 4, true, 1, 20, 1, 4},  {25, 1, 20, 22, 4, false, 1, 20, 1, 0},
      {26, 5, 0, 1, 4, true, 0, 0, 1, 4},      // no parameters: no pad1
      {26, 1, 20, 9, 0, true, 1, 20, 0, 0},    // no data: no pad2
      {26, 1, 20, 20, 4, false, 1, 20, 0, 0},  // data before the end of the parameters
      {26, 1, 20, 21, 4, true, 1, 20, 0, 4},  {0, 0, 0, 0, 0, true, 0, 0, 0, 0},
      {4, 9, 2, 0, 0, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.po << "/" << c.pc << " " << c.dof << "/" << c.dc);
    Bytes block(c.size);
    for (uint32_t i = 0; i < c.size; ++i) block[i] = static_cast<uint8_t>(i);
    const unsigned char* cursor = block.data();
    uint32_t remaining = c.size;
    ZnSMBCTranss_RespData d(cursor, remaining, c.po, c.pc, c.dof, c.dc);
    EXPECT_EQ(d.IsValid(), c.valid);
    EXPECT_EQ(d.pad1().data.Length(), c.pad1);
    EXPECT_EQ(d.params().data.Length(), c.params);
    EXPECT_EQ(d.pad2().data.Length(), c.pad2);
    EXPECT_EQ(d.data().data.Length(), c.data);
    EXPECT_EQ(c.size - remaining, static_cast<uint32_t>(cursor - block.data()));
    if (c.valid && c.dc != 0) {
      EXPECT_EQ(d.data().data.Data()[0], c.dof);
    }
    if (c.valid) {
      ZnSMBCIoctls_RespData io(Block<ZnSMBCPacket>(block), c.po, c.pc, c.dof, c.dc);
      EXPECT_TRUE(io.IsValid());
      EXPECT_EQ(Image(io), Bytes(block.begin(), block.begin() + (c.size - remaining)));
    }
  }
}

TEST(TransResponse, LongReadReplacesTheOffsets) {
  const Bytes block = {0, 1, 2, 3};
  ZnSMBCTranss_RespData d(0, 0, 0, 0);
  const unsigned char* cursor = block.data();
  uint32_t remaining = 4;
  EXPECT_EQ(d.Read(cursor, remaining, 1, 2, 3, 1), 1u);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(d.params().data.Data()[0], 1);
  EXPECT_EQ(d.data().data.Data()[0], 3);
  ZnSMBCTranss_RespData copy;
  copy = d;
  EXPECT_TRUE(copy == d);
  EXPECT_TRUE(copy.IsValid());
}

}  // namespace trans_test
