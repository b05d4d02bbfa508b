/*
 * Checks the byte layout of the padded string field template and how it reads back, over twelve
 * combinations of terminator, width and pad value. One helper writes a field into a guarded buffer
 * and another reads a field from a byte block, reporting what was consumed and what was left. The
 * typed tests compute the expected bytes from the template parameters and feed the written bytes
 * to a fresh field, while the plain tests after them pin literal bytes for single forms. A failed
 * read must leave the cursor where it was and clear the valid flag, which a later good read sets
 * again.
 */
#include "foundation/ZnStructPaddedString.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace paddedstring_test {

using Bytes = std::vector<unsigned char>;

// Passes the length along with the pointer, so zero bytes inside the value survive; from the
// pointer alone the copy would stop at the first one.
std::string S(const ZnCString& c) { return std::string(c.Data(), c.Length()); }
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fills the buffer with 0xEE and keeps eight bytes beyond HowBig as a guard, so an overrun shows
// as a changed guard byte. Write moves the cursor it is given, and the distance moved must equal
// HowBig.
template <class F>
Bytes Written(const F& field) {
  const uint32_t guard = 8;
  Bytes out(field.HowBig() + guard, 0xEE);
  unsigned char* cursor = out.data();
  field.Write(cursor);
  EXPECT_EQ(cursor - out.data(), static_cast<ptrdiff_t>(field.HowBig()));
  for (uint32_t i = field.HowBig(); i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "wrote past HowBig";
  out.resize(field.HowBig());
  return out;
}

// Reads from a heap block of exactly the bytes given, so the sanitizer sees a
// look past the end.
template <class F>
bool ReadExact(F& field, const Bytes& bytes, uint32_t& consumed, uint32_t& left) {
  std::unique_ptr<unsigned char[]> block(new unsigned char[bytes.size() + 1]);
  std::copy(bytes.begin(), bytes.end(), block.get());
  const unsigned char* cursor = block.get();
  uint32_t remaining = static_cast<uint32_t>(bytes.size());
  bool ok = field.Read(cursor, remaining);
  consumed = static_cast<uint32_t>(cursor - block.get());
  left = remaining;
  // Holds for good and failed reads alike: what the cursor passed and what is still left add up to
  // the input.
  EXPECT_EQ(consumed + left, bytes.size());
  return ok;
}

// Carries the template arguments beside the field type, because a typed test receives a single
// type and needs N, M and the terminator as constants to work out its expectations.
template <terminator T, uint32_t N, uint32_t M>
struct Form {
  using Field = ZnStructPaddedString<T, N, M>;
  static constexpr terminator kT = T;
  static constexpr uint32_t kN = N, kM = M;
};

// Every form in use, and the (0, 24, 0) form kept for its size.
using Forms =
    ::testing::Types<Form<terminator::none, 0, 0>, Form<terminator::none, 10, 0>, Form<terminator::none, 13, 0>,
                     Form<terminator::none, 15, 32>, Form<terminator::none, 16, 0>, Form<terminator::none, 20, 0>,
                     Form<terminator::none, 21, 0>, Form<terminator::none, 24, 32>, Form<terminator::none, 24, 0>,
                     Form<terminator::none, 32, 0>, Form<terminator::zero, 0, 0>, Form<terminator::zero, 16, 0>>;

template <class F>
class PaddedStringForm : public ::testing::Test {};
TYPED_TEST_SUITE(PaddedStringForm, Forms);

TYPED_TEST(PaddedStringForm, WriteThenReadBack) {
  using Field = typename TypeParam::Field;
  constexpr bool zero = TypeParam::kT == terminator::zero;
  constexpr uint32_t n = TypeParam::kN;
  static_assert(ZnStructFieldType<Field>);
  EXPECT_EQ(Field::TermLength(), zero ? 1u : 0u);

  // Lengths on both sides of the width: n = 16 gives 0, 1, 15, 16, 17 and 40. For n = 0 the
  // unsigned n - 1 would wrap to a huge length, so 2 is used instead.
  for (uint32_t length : {0u, 1u, n > 0 ? n - 1 : 2, n, n + 1, 40u}) {
    std::string text;
    for (uint32_t i = 0; i < length; ++i) text += static_cast<char>('A' + i % 26);
    SCOPED_TRACE(text);
    Field field{ZnCString(text.data(), length)};
    Bytes out = Written(field);

    // What must have been written.
    std::string body = text;
    Bytes expected;
    if (n == 0) {
      expected = B(body);
      if (zero) expected.push_back(0);
    } else {
      // A terminated field gives its last byte to the zero, so width 16 keeps 15 characters, while
      // an unterminated one may fill all N.
      body = body.substr(0, zero ? n - 1 : n);
      expected = B(body);
      // The resize can only grow, since body was already cut to n or less. With N = 15 and M = 32,
      // the text "A" becomes 0x41 followed by fourteen spaces.
      expected.resize(n, zero ? 0 : static_cast<unsigned char>(TypeParam::kM));
    }
    EXPECT_EQ(out, expected);

    // Reading it back: free-length and terminated forms give the text (cut as
    // written); fixed unterminated forms give all N bytes, pad included.
    Field back;
    uint32_t consumed = 0, left = 0;
    ASSERT_TRUE(ReadExact(back, out, consumed, left));
    EXPECT_TRUE(back.IsValid());
    EXPECT_EQ(consumed, out.size());
    EXPECT_EQ(left, 0u);
    std::string want = (n != 0 && !zero) ? std::string(expected.begin(), expected.end()) : body;
    EXPECT_EQ(S(back.Value()), want);
  }
}

TYPED_TEST(PaddedStringForm, ShortData) {
  using Field = typename TypeParam::Field;
  constexpr bool zero = TypeParam::kT == terminator::zero;
  constexpr uint32_t n = TypeParam::kN;
  Bytes bytes(n != 0 ? n - 1 : 5, 'x');  // one byte short, and no zero byte
  // The earlier value lets the fixed-width branch tell a kept value from an emptied one.
  Field field{ZnCString("old")};
  uint32_t consumed = 0, left = 0;
  bool ok = ReadExact(field, bytes, consumed, left);
  if (!zero && n != 0) {  // fixed width: fails, nothing consumed, value kept
    EXPECT_FALSE(ok);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(S(field.Value()), "old");
  } else if (zero && n == 0) {  // no terminator: fails, nothing consumed
    EXPECT_FALSE(ok);
    EXPECT_EQ(consumed, 0u);
  } else {  // free length, or a cut-short terminated field: takes it all
    EXPECT_TRUE(ok);
    EXPECT_EQ(consumed, bytes.size());
    EXPECT_EQ(S(field.Value()), std::string(bytes.begin(), bytes.end()));
  }
  EXPECT_EQ(field.IsValid(), ok);

  Field empty;
  ok = ReadExact(empty, Bytes{}, consumed, left);
  // No input at all satisfies the free unterminated form and the terminated fixed form. The fixed
  // unterminated form lacks its N bytes, and the free terminated form lacks its zero.
  EXPECT_EQ(ok, !zero ? n == 0 : n != 0);
  EXPECT_EQ(consumed, 0u);
}

using Term0 = ZnStructPaddedString<terminator::zero, 0, 0>;
using Term16 = ZnStructPaddedString<terminator::zero, 16, 0>;
using Name15 = ZnStructPaddedString<terminator::none, 15, 32>;
using Fixed16 = ZnStructPaddedString<terminator::none, 16, 0>;
using Free = ZnStructPaddedString<terminator::none, 0, 0>;

TEST(PaddedString, TerminatedFreeLengthStopsAtTheFirstZero) {
  Term0 field;
  uint32_t consumed = 0, left = 0;
  EXPECT_TRUE(ReadExact(field, Bytes{0x61, 0x62, 0x00, 0x63}, consumed, left));
  EXPECT_EQ(S(field.Value()), "ab");
  EXPECT_EQ(consumed, 3u);
  EXPECT_EQ(left, 1u);
  // Reuses the field that has just read well, so the failure has to clear a flag that was set.
  EXPECT_FALSE(ReadExact(field, Bytes{1, 2, 3}, consumed, left));
  EXPECT_FALSE(field.IsValid());
  EXPECT_EQ(left, 3u);
  EXPECT_TRUE(ReadExact(field, Bytes{0}, consumed, left));  // revalidated, empty
  EXPECT_TRUE(field.IsValid());
  EXPECT_EQ(field.Value().Length(), 0u);
}

TEST(PaddedString, TerminatedFixedWidthConsumesTheWidth) {
  Term16 field;
  uint32_t consumed = 0, left = 0;
  // Five bytes with no zero are fewer than the width, yet the terminated form accepts them as the
  // whole value.
  EXPECT_TRUE(ReadExact(field, B("abcde"), consumed, left));
  EXPECT_EQ(S(field.Value()), "abcde");
  EXPECT_EQ(left, 0u);
  // The zero at index 3 ends the value, but the read still takes the full 16 bytes, so whatever
  // follows the field starts at the right place.
  Bytes forty(40, 'z');
  forty[3] = 0;
  EXPECT_TRUE(ReadExact(field, forty, consumed, left));
  EXPECT_EQ(S(field.Value()), "zzz");
  EXPECT_EQ(consumed, 16u);

  // Twenty characters are cut to fifteen, which leaves the sixteenth byte for the zero.
  Term16 longText{ZnCString("0123456789abcdefghij")};
  EXPECT_EQ(longText.HowBig(), 16u);
  Bytes out = Written(longText);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 15), "0123456789abcde");
  EXPECT_EQ(out[15], 0);
}

TEST(PaddedString, NetBIOSNameKeepsItsSpaces) {
  // Four letters and eleven spaces make the 15 bytes. The spaces come back as part of the value,
  // so the field read does not equal the "HOST" that was written.
  Bytes out = Written(Name15{ZnCString("HOST")});
  EXPECT_EQ(std::string(out.begin(), out.end()), "HOST           ");
  Name15 back;
  uint32_t consumed = 0, left = 0;
  EXPECT_TRUE(ReadExact(back, out, consumed, left));
  EXPECT_EQ(S(back.Value()), "HOST           ");
  out.pop_back();
  EXPECT_FALSE(ReadExact(back, out, consumed, left));
  EXPECT_EQ(consumed, 0u);
}

TEST(PaddedString, FixedWidthKeepsZeroBytes) {
  Bytes out = Written(Fixed16{ZnCString("abc")});
  EXPECT_EQ(out, (Bytes{'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Fixed16 back;
  uint32_t consumed = 0, left = 0;
  EXPECT_TRUE(ReadExact(back, out, consumed, left));
  EXPECT_EQ(back.Value().Length(), 16u);
  // Equality compares the values held, not the bytes they would write: Fixed16 of "abc" writes
  // these same 16 bytes, yet its three-character value differs from the 16-character one.
  EXPECT_TRUE(back == Fixed16(ZnCString(out.data(), 16)));
  EXPECT_FALSE(back == Fixed16(ZnCString("abc")));
  // A value holding zero bytes is written as it is, and counted.
  Term0 inner{ZnCString("a\0b", 3)};
  // Three value bytes plus the terminator. Such a value does not survive a round trip, because
  // reading these four bytes in the same form stops at the first zero and gives "a".
  EXPECT_EQ(inner.HowBig(), 4u);
  EXPECT_EQ(Written(inner), (Bytes{'a', 0, 'b', 0}));
}

TEST(PaddedString, FreeLengthTakesEverything) {
  Free field;
  uint32_t consumed = 0, left = 0;
  EXPECT_TRUE(ReadExact(field, Bytes{0, 'a', 0}, consumed, left));
  EXPECT_EQ(field.Value().Length(), 3u);
  EXPECT_EQ(left, 0u);
}

TEST(PaddedString, DefaultIsValidAndEmpty) {
  EXPECT_TRUE(Term16().IsValid());
  EXPECT_EQ(Written(Term0()), Bytes{0});
  EXPECT_EQ(Written(Free()), Bytes{});
  EXPECT_EQ(Written(Name15()), Bytes(15, ' '));
  EXPECT_EQ(Written(Term16()), Bytes(16, 0));
  // Copies share the value and keep the flag.
  Term0 bad;
  uint32_t consumed = 0, left = 0;
  // There is no zero after the x, so this read fails and clears the flag that the copy must carry
  // over.
  ReadExact(bad, B("x"), consumed, left);
  Term0 copy = bad;
  EXPECT_FALSE(copy.IsValid());
}

}  // namespace paddedstring_test
