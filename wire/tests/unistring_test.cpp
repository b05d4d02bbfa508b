// Client wire strings: pad bytes, terminators, limits and counted reads.

#include <gtest/gtest.h>

#include <vector>

#include "wire/ZnSMBCUniString.h"

namespace unistring_test {

using Bytes = std::vector<uint8_t>;
using Terminated = ZnSMBCUniString<true, true>;
using EvenTerminated = ZnSMBCUniString<false, true>;
using Counted = ZnSMBCUniString<true, false>;

// Copies by length, so a stray NUL in the text makes the comparison fail instead of cutting it
// short.
std::string Utf8(const ZnUniString& s) {
  ZnByteBuffer b = s.AsEncoding(46, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

template <class S>
Bytes Written(const S& s, uint32_t offset) {
  // The eight spare bytes catch a Write that goes slightly past its announced size, so the cursor
  // check below reports it. offset is the position on the wire, which decides the padding, and not
  // an index into out.
  Bytes out(s.HowBig(offset) + 8, 0xEE);
  unsigned char* cursor = out.data();
  s.Write(cursor, offset);
  EXPECT_EQ(uint32_t(cursor - out.data()), s.HowBig(offset));
  out.resize(cursor - out.data());
  return out;
}

TEST(WireString, WriteAndSize) {
  const Terminated wide("AB", 44);
  // Two characters and a terminator at two bytes each make 6; at an even offset a pad byte makes
  // 7. Codeset 30 below has one-byte characters and gets no pad.
  EXPECT_EQ(wide.HowBig(1), 6u);
  EXPECT_EQ(wide.HowBig(0), 7u);
  EXPECT_EQ(Written(wide, 0), (Bytes{0, 'A', 0, 'B', 0, 0, 0}));
  EXPECT_EQ(Written(EvenTerminated("AB", 44), 0), (Bytes{'A', 0, 'B', 0, 0, 0}));
  const Terminated narrow("AB", 30);
  EXPECT_EQ(narrow.HowBig(0), 3u);
  EXPECT_EQ(narrow.HowBig(1), 3u);
  EXPECT_EQ(Written(narrow, 0), (Bytes{'A', 'B', 0}));
  EXPECT_EQ(Written(Terminated("", 44), 1), (Bytes{0, 0}));
  EXPECT_EQ(Written(Counted("AB", 44), 1), (Bytes{'A', 0, 'B', 0}));
  const ZnSMBCAnsiString dialect("NT LM 0.12");
  EXPECT_EQ(dialect.Encoding(), 30u);
  EXPECT_FALSE(dialect.Use16bit());
}

TEST(WireString, TerminatedReads) {
  struct Case {
    Bytes input;
    uint32_t codeset;
    uint32_t offset;
    // -1 sets no limit; 3 stops after ABC and leaves D and E unread.
    int maximum;
    const char* text;
    uint32_t left;
  } cases[] = {
      {{'A', 'B'}, 30, 0, -1, "AB", 0},
      {{'A', 'B', 0, 'C'}, 30, 0, -1, "AB", 1},
      {{'A', 'B', 'C', 'D', 'E'}, 30, 0, 3, "ABC", 2},
      {{0, 'A', 0, 0, 0, 'X'}, 44, 0, -1, "A", 1},  // pad byte at an even offset
      {{'A', 0, 0, 0, 'X'}, 44, 1, -1, "A", 1},
      {{'A', 0, 'B'}, 44, 1, -1, "A", 0},  // no terminator: everything is taken
      {{}, 44, 0, -1, "", 0},
  };
  for (const Case& c : cases) {
    const unsigned char* cursor = c.input.data();
    uint32_t remaining = uint32_t(c.input.size());
    Terminated s(cursor, remaining, c.codeset, c.offset, c.maximum);
    EXPECT_TRUE(s.IsValid());
    EXPECT_EQ(Utf8(s.Value()), c.text);
    EXPECT_EQ(remaining, c.left);
    EXPECT_EQ(cursor, c.input.data() + c.input.size() - c.left);
  }
}

TEST(WireString, CountedReads) {
  const Bytes input = {'A', 0, 'B', 0, 'C', 0, 'D'};
  const unsigned char* cursor = input.data();
  uint32_t remaining = 7;
  // The maximum counts characters, not bytes: four need 8 bytes and 7 are there, whereas two take
  // 4 and leave 3. Offset 1 keeps padding out of it.
  Counted four(cursor, remaining, 44, 1, 4);
  EXPECT_FALSE(four.IsValid());
  // Both are set back so that the second read starts from the same place, whatever the failed one
  // took.
  cursor = input.data();
  remaining = 7;
  Counted two(cursor, remaining, 44, 1, 2);
  EXPECT_TRUE(two.IsValid());
  EXPECT_EQ(Utf8(two.Value()), "AB");
  EXPECT_EQ(remaining, 3u);
  // Converting keeps text, codeset and validity.
  const Terminated copy(two);
  EXPECT_EQ(copy.Encoding(), 44u);
  EXPECT_TRUE(copy.Value() == two.Value());
}

}  // namespace unistring_test
