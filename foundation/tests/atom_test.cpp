/*
 * Checks the name registry, the scalar wrapper and the live-object counter. Each registry here is
 * built with 1000, the first number it hands out, and 47, its answer for a name it does not hold.
 * Get with true adds a missing name, while Set binds a name to a number chosen by the caller.
 */
#include "foundation/ZnAtomRegistry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "foundation/ZnByteBuffer.h"

namespace atom_test {

ZnByteBuffer B(const char* s) { return ZnByteBuffer(s, static_cast<uint32_t>(std::strlen(s))); }

TEST(AtomRegistry, GetCreatesOnlyWhenAsked) {
  ZnAtomRegistry<ZnByteBuffer> r(1000, 47);
  EXPECT_EQ(r.Get(B("UTF-8"), false), 47u);
  // Asking again shows that the first failed lookup did not add the name.
  EXPECT_EQ(r.Get(B("UTF-8"), false), 47u);
  EXPECT_EQ(r.Length(), 0u);
  EXPECT_EQ(r.Get(B("UTF-8"), true), 1000u);
  EXPECT_EQ(r.Get(B("UTF-8"), true), 1000u);
  EXPECT_EQ(r.Get(B("LATIN1"), true), 1001u);
  EXPECT_EQ(r.Get(B("UTF-8"), false), 1000u);
  EXPECT_EQ(r.Get(B("utf-8"), false), 47u);  // byte for byte
}

TEST(AtomRegistry, SetKeepsTheFirstNumberAndLeavesNumberingAlone) {
  ZnAtomRegistry<ZnByteBuffer> r(1000, 47);
  r.Set(B("ISO-8859-1"), 1);
  r.Set(B("ISO-8859-1"), 2);
  EXPECT_EQ(r.Get(B("ISO-8859-1"), false), 1u);
  r.Set(B("LATIN1"), 1);  // alias
  r.Set(B("TAKEN"), 1000);
  // New numbers come from a separate count, so NEW and TAKEN now share 1000.
  EXPECT_EQ(r.Get(B("NEW"), true), 1000u);  // even when Set already gave it out
  EXPECT_EQ(r.Get(B("NEWER"), true), 1001u);
}

TEST(AtomRegistry, WhatIs) {
  ZnAtomRegistry<ZnByteBuffer> r(1000, 47);
  r.Set(B("ISO-8859-1"), 1);
  r.Set(B("LATIN1"), 1);
  // The names "0" to "29" take 1000 to 1029, so 1029 must lead back to "29".
  for (int i = 0; i < 30; ++i) r.Get(B(std::to_string(i).c_str()), true);  // forces rebuilds
  ZnByteBuffer name = B("unchanged");
  EXPECT_FALSE(r.WhatIs(5, name));
  EXPECT_TRUE(name == B("unchanged"));
  EXPECT_TRUE(r.WhatIs(1, name));
  EXPECT_TRUE(name == B("ISO-8859-1") || name == B("LATIN1"));
  EXPECT_TRUE(r.WhatIs(1029, name));
  EXPECT_TRUE(name == B("29"));
}

TEST(Scalar, ConvertsBack) {
  // The value needs more than 32 bits, so a narrower store would show.
  ZnScalar<unsigned long> big(1234567890123ul);
  const unsigned long v = big;
  EXPECT_EQ(v, 1234567890123ul);
  ZnScalar<int> negative(-5);
  EXPECT_EQ(static_cast<int>(negative), -5);
}

TEST(ResourceCounter, CountsLiveObjects) {
  int counter = 0;
  {
    ZnResourceCounter<int> a(counter);
    {
      ZnResourceCounter<int> b(counter);
      EXPECT_EQ(counter, 2);
      ZnResourceCounter<int> copy(b);
      EXPECT_EQ(counter, 3);
    }
    // b and its copy each counted themselves, and both are gone here, taking the count from 3 to
    // 1.
    EXPECT_EQ(counter, 1);
  }
  EXPECT_EQ(counter, 0);
}

}  // namespace atom_test
