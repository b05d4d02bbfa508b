/*
 * Pins down the byte-order readers and the matching store, load and append functions. A reader
 * moves a cursor through a run of bytes, while At takes an offset from the start of the run
 * whatever the cursor says. Requests that do not fit must fail without moving anything. The last
 * test checks the written bytes directly as well as by loading them, so an error shared by both
 * directions would still show.
 */
#include "foundation/ZnEndian.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ZnByteBuffer.h"

namespace endian_test {

// Each byte is its index plus one, so a value read also tells where it came from.
const unsigned char kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(EndianReader, ReadsEachWidthInBothOrders) {
  ZnLEReader le(kBytes, sizeof kBytes);
  ZnBEReader be(kBytes, sizeof kBytes);
  uint8_t b8 = 0;
  uint16_t l16 = 0, b16 = 0;
  uint32_t l32 = 0, b32 = 0;
  ASSERT_TRUE(le.Read(b8) && le.Read(l16) && le.Read(l32));
  EXPECT_EQ(b8, 0x01);
  EXPECT_EQ(l16, 0x0302);
  EXPECT_EQ(l32, 0x07060504u);
  // Skipping one byte brings this reader to where the other stood after its 8-bit read, so both
  // decode bytes 02 03 in opposite orders.
  ASSERT_TRUE(be.Skip(1) && be.Read(b16) && be.Read(b32));
  EXPECT_EQ(b16, 0x0203);
  EXPECT_EQ(b32, 0x04050607u);
  EXPECT_EQ(le.Offset(), 7u);
  EXPECT_EQ(le.Remaining(), 2u);

  uint64_t l64 = 0;
  ZnLEReader wide(kBytes + 1, 8);
  ASSERT_TRUE(wide.Read(l64));
  EXPECT_EQ(l64, 0x0908070605040302u);
  EXPECT_EQ(ZnBEReader(kBytes, 8).At<uint64_t>(0), 0x0102030405060708u);
}

// A short run fails the read and leaves the cursor, so a caller can refuse
// the packet with its place intact.
TEST(EndianReader, RefusesWhatIsNotThere) {
  ZnLEReader r(kBytes, 3);
  uint32_t v32 = 0xAAAAAAAA;
  EXPECT_FALSE(r.Read(v32));
  EXPECT_EQ(v32, 0xAAAAAAAAu);
  EXPECT_EQ(r.Offset(), 0u);
  uint16_t v16 = 0;
  EXPECT_TRUE(r.Read(v16));
  EXPECT_FALSE(r.Read(v16));
  const unsigned char* run = nullptr;
  EXPECT_FALSE(r.Take(2, run));
  EXPECT_TRUE(r.Take(1, run));
  EXPECT_EQ(run, kBytes + 2);
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_FALSE(r.Skip(1));
  EXPECT_EQ(r.Here(), kBytes + 3);

  // The end itself is a legal position; one past it is not.
  EXPECT_TRUE(r.Seek(3));
  EXPECT_FALSE(r.Seek(4));
  EXPECT_TRUE(r.Seek(1));
  EXPECT_EQ(r.Offset(), 1u);

  // Offset 1 is the last that fits, as 1 + 2 = 3. For SIZE_MAX - 1 the sum wraps to 0, so a plain
  // test of offset plus width against the size would accept it.
  struct Case {
    size_t at;
    bool there;
  } cases[] = {{0, true}, {1, true}, {2, false}, {3, false}, {SIZE_MAX, false}, {SIZE_MAX - 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(r.At<uint16_t>(c.at).has_value(), c.there);
  }
  EXPECT_EQ(r.At<uint16_t>(1), 0x0302);

  // A null pointer makes the run empty, whatever length is claimed.
  ZnLEReader none(nullptr, 12);
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_FALSE(none.Read(v16));
}

TEST(EndianReader, TakesContainers) {
  const std::vector<uint8_t> v{0x34, 0x12};
  const std::string s("\x78\x56", 2);
  const ZnByteBuffer b("\xBC\x9A", 2);
  EXPECT_EQ(ZnLEReader(v).At<uint16_t>(0), 0x1234);
  EXPECT_EQ(ZnLEReader(s).At<uint16_t>(0), 0x5678);
  EXPECT_EQ(ZnLEReader(b).At<uint16_t>(0), 0x9ABC);
  EXPECT_EQ(ZnLEReader(ZnByteBuffer()).Size(), 0u);
}

TEST(EndianWrite, StoresAndAppendsWhatTheReaderReads) {
  unsigned char p[4] = {};
  // Without a named order the low byte goes first.
  ZnStore(p, uint32_t{0x11223344});
  EXPECT_EQ(ZnLoad<uint32_t>(p), 0x11223344u);
  EXPECT_EQ(p[0], 0x44);
  ZnStore<ZnByteOrder::network>(p, uint16_t{0xA1B2});
  EXPECT_EQ(p[0], 0xA1);
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((ZnLoad<uint16_t, ZnByteOrder::network>(p)), 0xA1B2);

  std::vector<uint8_t> v;
  std::string s;
  ZnByteBuffer b;
  ZnAppend(v, uint16_t{0x0102});
  ZnAppend<ZnByteOrder::network>(s, uint32_t{0x03040506});
  ZnAppend(b, uint8_t{7});
  EXPECT_EQ(v, (std::vector<uint8_t>{0x02, 0x01}));
  EXPECT_EQ(s, std::string("\x03\x04\x05\x06", 4));
  EXPECT_TRUE(b == ZnByteBuffer("\x07", 1));
}

}  // namespace endian_test
