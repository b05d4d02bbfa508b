// The administration pipe's reply records: sizes and string slots by level,
// and images read back.

#include <gtest/gtest.h>

#include <vector>

#include "ipc/ZnIPCHXTBRecords.h"

namespace hxtb_records_test {
namespace {

TEST(HxtbRecords, LayoutsExistOnlyAtTheirLevels) {
  struct Case {
    uint32_t level, size;
    std::vector<uint32_t> slots;
  };
  // Level 1 is a four-byte field and three four-byte string slots, 4 + 3 * 4 = 16. Level 2 adds a
  // slot at 16, which makes 20. Levels 0 and 3 have no layout, so they report size 0 and no slots.
  const Case session[] = {{1, 16, {4, 8, 12}}, {2, 20, {4, 8, 12, 16}}, {0, 0, {}}, {3, 0, {}}};
  for (const Case& c : session) {
    HXTBSessionInfo info(c.level);
    EXPECT_EQ(info.HowBig(), c.size) << c.level;
    EXPECT_EQ(info.SlotPositions(), c.slots) << c.level;
  }
  HXTBUserItem user(1);
  EXPECT_EQ(user.HowBig(), 24u);
  EXPECT_EQ(user.SlotPositions(), (std::vector<uint32_t>{0, 12, 16, 20}));
  EXPECT_EQ(HXTBUserItem(2).HowBig(), 0u);
  EXPECT_EQ(HXTBInterfaceItem(1).HowBig(), 44u);
  EXPECT_EQ(HXTBWinsRecordItem(1).SlotPositions(), std::vector<uint32_t>{16});
  EXPECT_EQ(HXTBPasswordInfo(1).HowBig(), 12u);
}

TEST(HxtbRecords, ImagesReadBack) {
  HXTBSessionInfo out(2);
  out.authenticated(1);
  out.smbuser(20);
  out.user(26);
  const std::vector<unsigned char> image(out.Where(), out.Where() + out.HowBig());
  // The values sit little-endian at 0, 4 and 8; the slots at 12 and 16 were not set and stay zero.
  EXPECT_EQ(image, (std::vector<unsigned char>{1, 0, 0, 0, 20, 0, 0, 0, 26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const unsigned char* cursor = image.data();
  uint32_t remaining = static_cast<uint32_t>(image.size());
  const HXTBSessionInfo in(2, cursor, remaining);
  EXPECT_TRUE(in.IsValid());
  EXPECT_EQ(in.user(), 26u);
  // Reading takes the record's 20 bytes off the count, 20 - 20 = 0.
  EXPECT_EQ(remaining, 0u);

  // An SMB file item carries the constant 511; a short image is refused.
  HXTBSmbFileItem item(1);
  item.mode(0100644);
  // 511 is 0x1FF, so its low byte FF comes first, and setting the mode does not disturb it.
  EXPECT_EQ(item.Where()[4], 0xFF);
  EXPECT_EQ(item.Where()[5], 0x01);
  cursor = image.data();
  // Level 1 needs 16 bytes, so an announced 12 is too few, although the image itself holds 20.
  remaining = 12;
  EXPECT_FALSE(HXTBSessionInfo(1, cursor, remaining).IsValid());
}

}  // namespace
}  // namespace hxtb_records_test
