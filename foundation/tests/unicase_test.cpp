/*
 * Checks the generated case tables directly and through ZnUniString's Lower and Upper. Each table
 * is a pair of parallel arrays: the character is looked up in the From array, and the entry at the
 * same index of the To array is its mapping. The tests pin sizes, end keys and key order, then
 * chosen mappings, and last that mapping a result again changes nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/ZnUniString.h"
#include "foundation/generated/unicase.h"

namespace unicase_test {

// The first keys, with the ascending order, show that neither table has an entry below 0x0100.
// Mappings for those characters have to come from elsewhere.
TEST(UniCaseTables, CountsRangesAndOrder) {
  EXPECT_EQ(ZnUniCase::kLowerCount, 650u);
  EXPECT_EQ(ZnUniCase::kUpperCount, 618u);
  EXPECT_EQ(ZnUniCase::kLowerFrom[0], 0x0100);
  EXPECT_EQ(ZnUniCase::kLowerFrom[ZnUniCase::kLowerCount - 1], 0xFF3A);
  EXPECT_EQ(ZnUniCase::kUpperFrom[0], 0x0101);
  EXPECT_EQ(ZnUniCase::kUpperFrom[ZnUniCase::kUpperCount - 1], 0xFF5A);
  // Binary search needs strictly ascending keys.
  EXPECT_TRUE(std::adjacent_find(ZnUniCase::kLowerFrom, ZnUniCase::kLowerFrom + ZnUniCase::kLowerCount,
                                 [](uint16_t a, uint16_t b) { return a >= b; }) ==
              ZnUniCase::kLowerFrom + ZnUniCase::kLowerCount);
  // The >= rejects a repeated key as well as a falling one, and adjacent_find returns the end
  // pointer when no such neighbours exist.
  EXPECT_TRUE(std::adjacent_find(ZnUniCase::kUpperFrom, ZnUniCase::kUpperFrom + ZnUniCase::kUpperCount,
                                 [](uint16_t a, uint16_t b) { return a >= b; }) ==
              ZnUniCase::kUpperFrom + ZnUniCase::kUpperCount);
}

TEST(UniCaseTables, TellingRows) {
  struct Row {
    uint16_t c, mapped;
  };
  // 0x01C5 is a key in both tables, going down to 0x01C6 and up to 0x01C4. 0x0130 shows a result
  // that lies below the table's own range.
  const Row lower[] = {
      {0x0130, 0x0069},
      {0x0178, 0x00FF},
      {0x01C5, 0x01C6},
      {0x10A0, 0x10D0},
      {0x10C5, 0x10F5},
      {0x2160, 0x2170},
      {0xFF21, 0xFF41},
      {0xFF3A, 0xFF5A},
      {0x0100, 0x0101},
      {0x0391, 0x03B1},
      {0x0410, 0x0430},
      {0x0531, 0x0561},
      {0x24B6, 0x24D0},
      {0x1F88, 0x1F80},
      // No lower-case form: unchanged.
      {0x0101, 0x0101},
      {0x10D0, 0x10D0},
      {0x2170, 0x2170},
      {0xFF41, 0xFF41},
      {0x4E00, 0x4E00},
  };
  // Upper does not always undo Lower: 0x10A0 lowers to 0x10D0, but 0x10D0 stays as it is here.
  const Row upper[] = {
      {0x0131, 0x0049},
      {0x017F, 0x0053},
      {0x01C5, 0x01C4},
      {0x01C6, 0x01C4},
      {0x1F80, 0x1F88},
      {0x24D0, 0x24B6},
      {0x0101, 0x0100},
      {0xFF5A, 0xFF3A},
      {0x03C2, 0x03A3},
      {0x0561, 0x0531},
      {0x2170, 0x2160},
      // Old Georgian: Mkhedruli has no upper case.
      {0x10D0, 0x10D0},
      {0x0100, 0x0100},
      {0x4E00, 0x4E00},
      {0xFFFF, 0xFFFF},
  };
  for (const Row& r : lower) EXPECT_EQ(ZnUniString::Lower(r.c), r.mapped) << std::hex << r.c;
  for (const Row& r : upper) EXPECT_EQ(ZnUniString::Upper(r.c), r.mapped) << std::hex << r.c;
}

TEST(UniCaseTables, EveryPairStaysInsideItsTable) {
  // A lower-case form has no lower-case form of its own, and so on.
  for (uint32_t i = 0; i < ZnUniCase::kLowerCount; ++i) {
    // For example, 0x0130 lowers to 0x0069, and lowering that again must give 0x0069.
    uint16_t l = ZnUniCase::kLowerTo[i];
    EXPECT_EQ(ZnUniString::Lower(l), l) << std::hex << ZnUniCase::kLowerFrom[i];
  }
  for (uint32_t i = 0; i < ZnUniCase::kUpperCount; ++i) {
    uint16_t u = ZnUniCase::kUpperTo[i];
    EXPECT_EQ(ZnUniString::Upper(u), u) << std::hex << ZnUniCase::kUpperFrom[i];
  }
}

}  // namespace unicase_test
