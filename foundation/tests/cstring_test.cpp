/*
 * Checks the length, contents, terminator and capacity of ZnCString through construction, growth,
 * sharing and editing, then the two-way mapping between names and numbers in ZnCStringRegistry.
 * ExpectString runs after most edits, and the sharing tests also apply it to the untouched
 * original to show that an edit of one copy does not reach another.
 */
#include "foundation/ZnCString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/ZnUniString.h"

namespace {

// The byte at Length() is read directly, so a lost terminator shows up even when the text is
// right. A failed ASSERT_NE leaves this helper but not the calling test.
void ExpectString(const ZnCString& s, const std::string& expect) {
  ASSERT_NE(s.Data(), nullptr);
  EXPECT_EQ(s.Length(), expect.size());
  EXPECT_EQ(std::string(s.Data(), s.Length()), expect);
  EXPECT_EQ(s.Data()[s.Length()], '\0');
}

TEST(CString, EmptyStringsAreEmptyCStrings) {
  ZnCString none;
  ExpectString(none, "");
  ZnCString fromEmpty("");
  ExpectString(fromEmpty, "");
  EXPECT_TRUE(none == fromEmpty);
  ZnCString fromCount("xyz", 0);
  ExpectString(fromCount, "");

  ZnCString preallocated;
  preallocated.PreAllocate(0);  // a fresh area gets its terminator too
  ExpectString(preallocated, "");
  EXPECT_EQ(preallocated.Capacity(), 16u);
}

TEST(CString, GrowthRuleKeepsRoomForTheTerminator) {
  // The step lies between 12 and 13: 13 characters already get 32 bytes, although text and
  // terminator would need 14.
  const struct { uint32_t n, capacity; } cases[] = {{0, 16}, {12, 16}, {13, 32}, {15, 32}, {100, 128}};
  for (const auto& c : cases) {
    EXPECT_EQ(ZnCStringRep::GrownCapacity(c.n), c.capacity) << c.n;
    std::string text(c.n, 'a');
    ZnCString s(text.data(), c.n);
    ExpectString(s, text);
    EXPECT_EQ(s.Capacity(), c.capacity);
  }
  ZnCString s;
  std::string expect;
  for (int i = 0; i < 300; ++i) {
    s.Append(static_cast<char>('a' + i % 26));
    expect += static_cast<char>('a' + i % 26);
    // Two spare bytes remain after each append: the terminator and one more.
    ASSERT_GE(s.Capacity(), s.Length() + 2);
    ASSERT_EQ(s.Data()[s.Length()], '\0');
  }
  ExpectString(s, expect);
}

TEST(CString, CopyOnWrite) {
  ZnCString a("path/name");
  ZnCString b = a;
  EXPECT_EQ(a.Data(), b.Data());
  b.Append("/more", 5);
  ExpectString(a, "path/name");
  ExpectString(b, "path/name/more");

  ZnCString c;
  c = a;
  c.WritableData()[0] = 'P';
  ExpectString(a, "path/name");
  ExpectString(c, "Path/name");

  ZnCString d = a;
  d.Remove(0, 5);
  ExpectString(d, "name");
  ZnCString e = a;
  e.Insert(4, 1, "s");
  ExpectString(e, "paths/name");
  ZnCString f = a;
  f.SetLength(4);
  ExpectString(f, "path");
  ExpectString(a, "path/name");

  ZnCString self = a;
  // Source and target are one object that also shares its area with a, so the nine characters must
  // be read correctly while the result grows to 18.
  self.Append(self);
  ExpectString(self, "path/namepath/name");
  ExpectString(a, "path/name");
}

TEST(CString, EditsKeepTheTerminator) {
  ZnCString s("abcdef");
  s.Remove(4, 2);
  ExpectString(s, "abcd");
  s.Insert(0, 2, "<<");
  ExpectString(s, "<<abcd");
  s.Insert(s.Length(), 2, ">>");
  ExpectString(s, "<<abcd>>");
  s.PreAllocate(200);
  ExpectString(s, "<<abcd>>");
  EXPECT_EQ(s.Capacity(), ZnCStringRep::GrownCapacity(200));
  s.Remove(0, s.Length());
  ExpectString(s, "");
  // Just the terminator is checked here, as nothing is expected of the three characters gained by
  // lengthening.
  s.SetLength(3);
  EXPECT_EQ(s.Data()[3], '\0');
}

TEST(CString, Equality) {
  EXPECT_TRUE(ZnCString("abc") == ZnCString("abc", 3));
  EXPECT_FALSE(ZnCString("abc") == ZnCString("abd"));
  EXPECT_FALSE(ZnCString("abc") == ZnCString("ab"));
}

}  // namespace

namespace {

TEST(CStringRegistry, SetAndGetByBytes) {
  // Numbers are handed out from 1000, and 4 is the answer for an unknown name. A lookup with false
  // does not register the name, so the length stays 2 after GAMMA.
  ZnCStringRegistry r(1000, 4);
  EXPECT_EQ(r.Get("ALPHA", true), 1000u);
  EXPECT_EQ(r.Get("BETA", true), 1001u);
  EXPECT_EQ(r.Get("GAMMA", false), 4u);
  EXPECT_EQ(r.Get("GAMMA", false), 4u);
  EXPECT_EQ(r.Length(), 2u);
  // Set does not replace an existing entry: ALPHA keeps 1000.
  r.Set("ALPHA", 7);
  EXPECT_EQ(r.Get("ALPHA", false), 1000u);
  r.Set("RECOVERABLE", 2);
  EXPECT_EQ(r.Get("RECOVERABLE", false), 2u);
  EXPECT_EQ(r.Get("recoverable", false), 4u);
  // RECOVERABLE was set with its own number and used up none of the sequence, so the next one is
  // 1002.
  EXPECT_EQ(r.Get("", true), 1002u);  // the empty name is a name too
}

}  // namespace

namespace {

TEST(CStringRegistry, WhatIsReadsTheNameAsAscii) {
  ZnCStringRegistry r(1000, 47);
  r.Set("SHIFT_JIS", 20);
  r.Set("SJIS", 20);
  ZnUniString name("unchanged");
  EXPECT_FALSE(r.WhatIs(21, name));
  EXPECT_TRUE(name == ZnUniString("unchanged"));
  ASSERT_TRUE(r.WhatIs(20, name));
  // Two names share number 20, and the test leaves open which one is returned.
  EXPECT_TRUE(name == ZnUniString("SHIFT_JIS") || name == ZnUniString("SJIS"));
  r.Get("LATIN1", true);
  ASSERT_TRUE(r.WhatIs(1000, name));
  EXPECT_TRUE(name == ZnUniString("LATIN1"));
}

}  // namespace
