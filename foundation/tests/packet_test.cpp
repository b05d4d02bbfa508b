/*
 * Checks ZnPacket in two roles: as a block of raw bytes read from and written to a moving cursor,
 * and as a set of static helpers that get and set bit fields in two bit orders. Reads advance the
 * cursor and lower the remaining count together; the bit helpers also carry a bit position within
 * the current byte. The expected bit values come from ModelGet, which picks bits one at a time and
 * shares no code with the helpers.
 */
#include "foundation/ZnPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "foundation/ZnStructField.h"

namespace packet_test {

// Stops the build if ZnPacket no longer meets the requirements for a struct field.
static_assert(ZnStructFieldType<ZnPacket>);

TEST(PacketRead, CountedReadTakesExactlyNOrNothing) {
  const unsigned char bytes[] = {1, 2, 3, 4};
  struct Case {
    uint32_t n;
    bool ok;
  } cases[] = {{0, true}, {3, true}, {4, true}, {5, false}, {0xFFFFFFFF, false}};
  // The limit is the 4 bytes present: 4 takes them all, 5 is one too many, and 0xFFFFFFFF would
  // overflow a careless sum. A read of 0 bytes succeeds and replaces the old content with nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    ZnPacket packet;
    packet.data = ZnByteBuffer("old", 3);
    const unsigned char* cursor = bytes;
    uint32_t remaining = sizeof bytes;
    EXPECT_EQ(packet.Read(cursor, remaining, c.n), c.ok ? 1u : 0u);
    EXPECT_EQ(packet.IsValid(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(cursor, bytes);
      EXPECT_EQ(remaining, sizeof bytes);
      EXPECT_TRUE(packet.data == ZnByteBuffer("old", 3));  // old content kept
      continue;
    }
    EXPECT_EQ(cursor, bytes + c.n);
    EXPECT_EQ(remaining, sizeof bytes - c.n);
    EXPECT_TRUE(packet.data == ZnByteBuffer(bytes, c.n));
  }
}

TEST(PacketRead, ReadAllTakesTheRestAndRevalidates) {
  const unsigned char bytes[] = {9, 8, 7};
  ZnPacket packet;
  const unsigned char* cursor = bytes;
  uint32_t remaining = 3;
  // Asks for one byte too many to make the packet invalid, so that the next read has to set it
  // valid again.
  ASSERT_EQ(packet.Read(cursor, remaining, 4), 0u);
  EXPECT_EQ(packet.Read(cursor, remaining), 1u);
  EXPECT_EQ(packet.valid, 1u);
  EXPECT_EQ(cursor, bytes + 3);
  EXPECT_EQ(remaining, 0u);
  EXPECT_TRUE(packet.data == ZnByteBuffer(bytes, 3));
  EXPECT_EQ(packet.Read(cursor, remaining), 1u);  // nothing left is still a success
  EXPECT_EQ(packet.data.Length(), 0u);
}

TEST(PacketRead, CopiesAreIndependentAndWriteRoundTrips) {
  const unsigned char bytes[] = {1, 2, 3};
  const unsigned char* cursor = bytes;
  uint32_t remaining = 3;
  ZnPacket a;
  a.Read(cursor, remaining);
  ZnPacket b = a;
  EXPECT_TRUE(a == b);
  // Changes the copy only; a must still report 3 bytes below.
  b.data.Append(static_cast<unsigned char>(4));
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.HowBig(), 3u);
  unsigned char out[3] = {};
  unsigned char* w = out;
  a.Write(w);
  EXPECT_EQ(w, out + 3);
  EXPECT_EQ(std::memcmp(out, bytes, 3), 0);
}

// Independent model: the bytes as a stream of bits in the order of each byte
// order, a field being the run of width bits that starts at bit p.
uint32_t ModelGet(const std::vector<unsigned char>& b, uint32_t p, uint32_t w, bool intel) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < w; ++i) {
    uint32_t k = p + i;
    // Bit k lies in byte k / 8. Intel order counts from the low end of the byte, network order
    // from the high end.
    uint32_t bit = intel ? (b[k / 8] >> (k % 8)) & 1 : (b[k / 8] >> (7 - k % 8)) & 1;
    // The first bit read is the lowest bit of the value in Intel order and the highest in network
    // order. For 0xAB, binary 10101011, the first three bits give 011 = 3 in the former and 101 =
    // 5 in the latter.
    v |= intel ? bit << i : bit << (w - 1 - i);
  }
  return v;
}

TEST(PacketBits, ExamplesOfBothOrders) {
  const unsigned char intel[] = {0xAB, 0xCD};
  const unsigned char* c = intel;
  uint32_t pos = 0, remaining = 2;
  EXPECT_EQ(ZnPacket::BitGetintel(c, pos, remaining, 3), 3u);
  // The upper five bits of 0xAB are 10101, which is 21.
  EXPECT_EQ(ZnPacket::BitGetintel(c, pos, remaining, 5), 21u);
  EXPECT_EQ(ZnPacket::BitGetintel(c, pos, remaining, 8), 0xCDu);
  EXPECT_EQ(c, intel + 2);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(remaining, 0u);

  const unsigned char net[] = {0x85, 0x80};
  c = net;
  pos = 0;
  remaining = 2;
  EXPECT_EQ(ZnPacket::BitGetnetwork(c, pos, remaining, 1), 1u);
  EXPECT_EQ(ZnPacket::BitGetnetwork(c, pos, remaining, 4), 0u);
  // 85 80 is 10000101 10000000 in binary. After 1 + 4 bits, the next six are 101 from the first
  // byte and 100 from the second, together 101100 = 44. Eleven bits are used, hence one byte and
  // position 3.
  EXPECT_EQ(ZnPacket::BitGetnetwork(c, pos, remaining, 6), 44u);
  EXPECT_EQ(c, net + 1);
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(remaining, 1u);
}

// Every bit position and width: reading agrees with the model, writing then
// reading returns the value and leaves every other bit as it was.
TEST(PacketBits, EveryPositionAndWidthAgreesWithTheModel) {
  std::mt19937 rng(7);
  for (bool intel : {true, false}) {
    for (uint32_t p = 0; p < 8; ++p) {
      // Keeping p + w below 16 lets a field reach at most into the second byte, so the cursor
      // moves by no more than one byte.
      for (uint32_t w = 1; p + w < 16; ++w) {
        SCOPED_TRACE(::testing::Message() << (intel ? "intel" : "network") << " p=" << p << " w=" << w);
        for (int round = 0; round < 8; ++round) {
          // The third byte lies outside all the fields tried and shows whether a write strays too
          // far.
          std::vector<unsigned char> bytes = {static_cast<unsigned char>(rng()), static_cast<unsigned char>(rng()),
                                              0x5A};
          const unsigned char* rc = bytes.data();
          uint32_t rpos = p, remaining = 3;
          uint32_t got =
              intel ? ZnPacket::BitGetintel(rc, rpos, remaining, w) : ZnPacket::BitGetnetwork(rc, rpos, remaining, w);
          ASSERT_EQ(got, ModelGet(bytes, p, w, intel));
          // A field that ends exactly at the byte boundary, p + w = 8, already moves the cursor on
          // and puts the position back to 0.
          uint32_t moved = p + w > 7 ? 1 : 0;
          ASSERT_EQ(rc, bytes.data() + moved);
          ASSERT_EQ(remaining, 3 - moved);
          ASSERT_EQ(rpos, (p + w) % 8);

          std::vector<unsigned char> before = bytes;
          uint16_t value = static_cast<uint16_t>(rng());
          unsigned char* wc = bytes.data();
          uint32_t wpos = p;
          if (intel) {
            ZnPacket::BitSetintel(wc, wpos, value, w);
          } else {
            ZnPacket::BitSetnetwork(wc, wpos, value, w);
          }
          ASSERT_EQ(wc, bytes.data() + moved);
          ASSERT_EQ(wpos, (p + w) % 8);
          // The random value usually has more bits than the field; those above the width must be
          // cut off and not spill into neighbours.
          ASSERT_EQ(ModelGet(bytes, p, w, intel), value & ((1u << w) - 1));
          for (uint32_t k = 0; k < 24; ++k) {
            if (k >= p && k < p + w) continue;
            ASSERT_EQ(ModelGet(bytes, k, 1, intel), ModelGet(before, k, 1, intel)) << "bit " << k;
          }
        }
      }
    }
  }
}

TEST(PacketBits, ConsecutiveFieldsFillAWord) {
  // SMB style flag word: fields of 1, 3, 4, 2, 6 bits, least significant first.
  const uint32_t widths[] = {1, 3, 4, 2, 6};
  const uint16_t values[] = {1, 5, 9, 2, 45};
  for (bool intel : {true, false}) {
    unsigned char word[2] = {};
    unsigned char* w = word;
    uint32_t pos = 0;
    for (int i = 0; i < 5; ++i) {
      if (intel) {
        ZnPacket::BitSetintel(w, pos, values[i], widths[i]);
      } else {
        ZnPacket::BitSetnetwork(w, pos, values[i], widths[i]);
      }
    }
    EXPECT_EQ(w, word + 2);
    EXPECT_EQ(pos, 0u);
    if (intel) {
      // In Intel order the first field takes the lowest bit and the word is 0xB69B. In network
      // order the first field takes the highest bit and the word is 0xD9AD.
      EXPECT_EQ(word[0] | word[1] << 8, 1 | 5 << 1 | 9 << 4 | 2 << 8 | 45 << 10);
    } else {
      EXPECT_EQ(word[0] << 8 | word[1], 1 << 15 | 5 << 12 | 9 << 8 | 2 << 6 | 45);
    }
    const unsigned char* r = word;
    // The position is 0 again after the writes, so reading can start with it unchanged.
    uint32_t remaining = 2;
    for (int i = 0; i < 5; ++i) {
      uint32_t got = intel ? ZnPacket::BitGetintel(r, pos, remaining, widths[i])
                           : ZnPacket::BitGetnetwork(r, pos, remaining, widths[i]);
      EXPECT_EQ(got, values[i]);
    }
    EXPECT_EQ(remaining, 0u);
  }
}

// A field that would run into a byte past the data reads zeros there and
// leaves the cursor on the data (checked by the sanitizer on a 1-byte block).
TEST(PacketBits, NeverReadsPastRemaining) {
  for (bool intel : {true, false}) {
    // A heap block of exactly one byte lets the sanitizer notice a read of the byte behind it.
    auto one = std::make_unique<unsigned char[]>(1);
    one[0] = 0xFF;
    const unsigned char* c = one.get();
    // From position 6 only two bits are left, while the field asks for four.
    uint32_t pos = 6, remaining = 1;
    uint32_t got = intel ? ZnPacket::BitGetintel(c, pos, remaining, 4) : ZnPacket::BitGetnetwork(c, pos, remaining, 4);
    EXPECT_EQ(got, intel ? 0x3u : 0xCu);  // the two bits present, zeros after them
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(c, one.get() + 1);
    // Starts with nothing remaining, so the call may neither read a byte nor lower the count below
    // 0, where it would wrap.
    got = intel ? ZnPacket::BitGetintel(c, pos, remaining, 7) : ZnPacket::BitGetnetwork(c, pos, remaining, 7);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(c, one.get() + 1);  // the cursor stays at the end of the data
  }
}

}  // namespace packet_test
