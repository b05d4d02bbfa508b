#include <gtest/gtest.h>

#include <cstdint>

#include "wire/ZnNBTSessionHeader.h"

namespace headers_test {

// The flags byte carries the seventeenth length bit; its other bits are
// reserved and do not count.
TEST(NBTSessionHeader, CarriesTheSeventeenthLengthBit) {
  struct Case {
    uint32_t length;
    unsigned char flags, high, low;
  };
  for (const Case& c : {Case{0, 0, 0, 0}, Case{0xFFFF, 0, 0xFF, 0xFF}, Case{65536, 1, 0, 0},
                        Case{131071, 1, 0xFF, 0xFF}}) {
    unsigned char h[ZnNBTSessionHeader::kSize];
    ZnNBTSessionHeader::Pack(h, ZnNBTSessionHeader::kMessage, c.length);
    EXPECT_EQ(h[0], 0);
    EXPECT_EQ(h[1], c.flags) << c.length;
    EXPECT_EQ(h[2], c.high) << c.length;
    EXPECT_EQ(h[3], c.low) << c.length;
    EXPECT_EQ(ZnNBTSessionHeader::BodyLength(h), c.length);
  }
  const unsigned char reserved[4] = {ZnNBTSessionHeader::kKeepalive, 0xFE, 0x01, 0x02};
  EXPECT_EQ(ZnNBTSessionHeader::BodyLength(reserved), 0x0102u);
}

}  // namespace headers_test
