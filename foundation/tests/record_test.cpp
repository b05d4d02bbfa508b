// The record template's image follows its fields: after a read into a
// record that was already packed, the image shows what was read.
#include <gtest/gtest.h>

#include "foundation/ZnRecord.h"

namespace record_test {

class Pair : public ZnRecord<Pair> {
  ZNREC_SCALAR(uint16_t, a)
  ZNREC_SCALAR(uint32_t, b)

 public:
  ZNREC_READERS(Pair)
  using Layout = ZnFields<ZnF<&Pair::a_>, ZnF<&Pair::b_>>;
};

TEST(RecordImage, ReadAfterPackRepacksTheNewFields) {
  Pair p;
  p.a(1);
  p.b(2);
  ASSERT_EQ(p.HowBig(), 6u);
  EXPECT_EQ(p.Where()[0], 1);
  const unsigned char bytes[] = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
  const unsigned char* cursor = bytes;
  uint32_t remaining = sizeof bytes;
  ASSERT_TRUE(p.Read(cursor, remaining));
  EXPECT_EQ(p.a(), 0x1234);
  const unsigned char* image = p.Where();
  EXPECT_EQ(std::vector<unsigned char>(image, image + 6), std::vector<unsigned char>(bytes, bytes + 6));
}

}  // namespace record_test
