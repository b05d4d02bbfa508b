// The computed encodings (UTF-8, US-ASCII, ISO-8859-1, UTF-16), their
// validation and the recovery escape.

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "foundation/tests/converter_util.h"

namespace converter_test {

constexpr unsigned int kAscii = 0;
// UTF-16 with the high byte first: 'A' is 0x00, 0x41.
constexpr unsigned int kMSB = 43;
// UTF-16 in the byte order of the machine, so expectations for it must either hold in both orders
// or be compared with the matching fixed order.
constexpr unsigned int kLocal = 45;
constexpr unsigned int kBOM = ZnCodesetConverter::kAddByteOrderMarker;
constexpr unsigned int kRec = ZnCodesetConverter::kRecoverable;

// One conversion from bytes to UTF-16 units. A character above U+FFFF therefore fills two entries
// of out.
struct DecodeCase {
  unsigned int encoding;
  unsigned int options;
  Bytes in;
  Chars out;
};

TEST(ConverterDecode, TableOfCases) {
  // The lenient UTF-8 rows follow from adding the low seven bits of a trailing byte, checking just
  // its high bit. 0xDF, 0xFF gives 0x7C0 + 0x7F = 0x83F, and 0xEF, 0xFF, 0xFF gives 0x1103F, cut
  // to 16 bits as 0x103F. A lead without enough trailing bytes is dropped alone, so the 'A' after
  // it survives. Escapes are read from left to right: "##00E9" is a literal '#' followed by plain
  // digits. In UTF-16 a unit that reads as 0xFFFE is dropped and swaps the order, while 0xFEFF
  // stays as a character.
  const DecodeCase cases[] = {
      // UTF-8: the lenient decoder, including its telling losses.
      {kUTF8, 0, {0xC3, 0xA9}, {0xE9}},
      {kUTF8, 0, {0xE2, 0x82, 0xAC}, {0x20AC}},
      {kUTF8, 0, {0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}},
      {kUTF8, 0, {0xC3, 0x41}, {0x41}},
      {kUTF8, 0, {0x41, 0xC3}, {0x41}},
      {kUTF8, 0, {0xC0, 0x80}, {0x0000}},
      {kUTF8, 0, {0xE0, 0x80, 0x80}, {0x0000}},
      {kUTF8, 0, {0xE0, 0xC0, 0xC0}, {0x1040}},
      {kUTF8, 0, {0xEF, 0xBB, 0xBF, 0x41}, {0xFEFF, 0x41}},
      {kUTF8, 0, {0xED, 0xA0, 0x80}, {0xD800}},
      {kUTF8, 0, {0xE2, 0x82}, {}},
      {kUTF8, 0, {0xE2, 0x82, 0x41}, {0x41}},
      {kUTF8, 0, {0x80, 0xBF, 0x41}, {0x41}},
      {kUTF8, 0, {0xDF, 0xFF}, {0x083F}},
      {kUTF8, 0, {0xEF, 0xFF, 0xFF}, {0x103F}},
      {kUTF8, 0, {0x00, 0x7F}, {0x00, 0x7F}},
      {kUTF8, 0, {}, {}},
      // UTF-8 beyond 16 bits: a well-formed four-byte form is a surrogate
      // pair; the six-byte form older releases wrote still reads as the pair.
      {kUTF8, 0, {0xF0, 0x90, 0x80, 0x80}, {0xD800, 0xDC00}},
      {kUTF8, 0, {0xF4, 0x8F, 0xBF, 0xBF}, {0xDBFF, 0xDFFF}},
      {kUTF8, 0, {0x41, 0xF0, 0x9F, 0x98, 0x80, 0x42}, {0x41, 0xD83D, 0xDE00, 0x42}},
      {kUTF8, 0, {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}, {0xD83D, 0xDE00}},
      // Malformed four-byte forms vanish byte by byte, as any undecodable byte.
      {kUTF8, 0, {0xF0, 0x8F, 0xBF, 0xBF}, {}},  // overlong
      {kUTF8, 0, {0xF4, 0x90, 0x80, 0x80}, {}},  // past U+10FFFF
      {kUTF8, 0, {0xF5, 0x80, 0x80, 0x80, 0x41}, {0x41}},
      {kUTF8, 0, {0xF0, 0x9F, 0x98}, {}},  // truncated
      {kUTF8, 0, {0xF0, 0x9F, 0x98, 0x41}, {0x41}},
      {kUTF8, 0, {0xF0, 0xC0, 0x80, 0x80}, {0x0000}},  // the lenient two-byte rule after the lead
      // US-ASCII and ISO-8859-1 decode every byte, with the recovery rule.
      {kAscii, 0, {0xE9}, {0xE9}},
      {kAscii, kRec, {0xE9}, {0xE9}},
      {kLatin1, 0, {0x00, 0xFF}, {0x00, 0xFF}},
      {kAscii, kRec, Raw("##"), Text("#")},
      {kAscii, kRec, Raw("#00E9"), {0xE9}},
      {kAscii, kRec, Raw("#00e9"), Text("#00e9")},
      {kAscii, kRec, Raw("#0"), Text("#0")},
      {kAscii, kRec, Raw("#"), Text("#")},
      {kAscii, kRec, Raw("a#"), Text("a#")},
      {kAscii, kRec, Raw("###"), Text("##")},
      {kAscii, kRec, Raw("#00E"), Text("#00E")},
      {kAscii, 0, Raw("#00E9"), Text("#00E9")},
      {kLatin1, kRec, Raw("#20AC#FFFFx"), {0x20AC, 0xFFFF, 'x'}},
      {kLatin1, kRec, Raw("##00E9"), Text("#00E9")},
      // UTF-16: marks in the opposite order switch the order of the rest.
      {kUTF16LE, 0, {0xFE, 0xFF, 0x00, 0x41}, {0x41}},
      {kUTF16LE, 0, {0xFF, 0xFE, 0x41, 0x00}, {0xFEFF, 0x41}},
      {kUTF16LE, 0, {0x41, 0x00, 0x42}, {0x41}},
      {kUTF16LE, 0, {0x41}, {}},
      {kUTF16LE, 0, {0xFE, 0xFF}, {}},
      {kUTF16LE, 0, {0xFE, 0xFF, 0xFF, 0xFE, 0x41, 0x00}, {0x41}},
      {kMSB, 0, {0xFF, 0xFE, 0x41, 0x00}, {0x41}},
      {kMSB, 0, {0xFE, 0xFF, 0x00, 0x41}, {0xFEFF, 0x41}},
      {kMSB, 0, {0x4E, 0x00, 0x00}, {0x4E00}},
      {kMSB, kRec, {0x00, 0x23}, {0x23}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "encoding " << c.encoding << " options " << c.options << " case "
                                      << (&c - cases));
    // Comparing whole vectors also catches extra or missing units, which matters for the rows
    // where malformed input must vanish.
    EXPECT_EQ(Decode(c.in, c.encoding, c.options), c.out);
  }
}

// The reverse of DecodeCase: UTF-16 units in, bytes out. The rows need not mirror the decoding
// table, since the lenient decoder accepts forms that encoding does not produce.
struct EncodeCase {
  unsigned int encoding;
  unsigned int options;
  Chars in;
  Bytes out;
};

TEST(ConverterEncode, TableOfCases) {
  // The first rows sit on the limits where UTF-8 grows: 0x7F takes one byte, 0x80 two, 0x7FF still
  // two and 0x800 three. The pair 0xD83D, 0xDE00 is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
  // hence F0 9F 98 80. US-ASCII treats U+0000 as unmapped, so it is dropped or escaped as "#0000",
  // whereas ISO-8859-1 writes it as a byte. kBOM has no effect on UTF-8, but in UTF-16 it writes
  // the mark even for empty text.
  const EncodeCase cases[] = {
      {kUTF8, 0, {0x7F}, {0x7F}},
      {kUTF8, 0, {0x80}, {0xC2, 0x80}},
      {kUTF8, 0, {0x7FF}, {0xDF, 0xBF}},
      {kUTF8, 0, {0x800}, {0xE0, 0xA0, 0x80}},
      {kUTF8, 0, {0xFFFF}, {0xEF, 0xBF, 0xBF}},
      // A pair is one four-byte form; a surrogate outside a pair keeps its
      // three-byte form so that it reads back unchanged.
      {kUTF8, 0, {0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80}},
      {kUTF8, 0, {0xD800, 0xDC00}, {0xF0, 0x90, 0x80, 0x80}},
      {kUTF8, 0, {0xDBFF, 0xDFFF}, {0xF4, 0x8F, 0xBF, 0xBF}},
      {kUTF8, 0, {0xD800}, {0xED, 0xA0, 0x80}},
      {kUTF8, 0, {0xDC00, 0x41}, {0xED, 0xB0, 0x80, 0x41}},
      {kUTF8, 0, {0xDE00, 0xD83D}, {0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD}},
      {kUTF8, 0, {0xD83D, 0xD83D, 0xDE00}, {0xED, 0xA0, 0xBD, 0xF0, 0x9F, 0x98, 0x80}},
      {kUTF8, kBOM | kRec, {0x41, 0x00}, {0x41, 0x00}},
      {kAscii, 0, {'a', '#', 0xE9}, Raw("a#")},
      {kAscii, kRec, {'a', '#', 0xE9}, Raw("a###00E9")},
      {kAscii, kRec, {0x0000}, Raw("#0000")},
      {kAscii, 0, {0x0000, 0x7F, 0x80}, {0x7F}},
      {kAscii, kRec, {0x4E00}, Raw("#4E00")},
      {kLatin1, 0, {0x100}, {}},
      {kLatin1, kRec, {0x100}, Raw("#0100")},
      {kLatin1, 0, {0xFF, 0x00, '#'}, {0xFF, 0x00, '#'}},
      {kLatin1, kRec, {0xFF, 0x00, '#'}, {0xFF, 0x00, '#', '#'}},
      {kMSB, kBOM, {0x41}, {0xFE, 0xFF, 0x00, 0x41}},
      {kUTF16LE, kBOM, {0x41}, {0xFF, 0xFE, 0x41, 0x00}},
      {kMSB, 0, {0x41, 0x20AC}, {0x00, 0x41, 0x20, 0xAC}},
      {kUTF16LE, kRec, {0x41, 0x20AC}, {0x41, 0x00, 0xAC, 0x20}},
      {kUTF16LE, kBOM, {}, {0xFF, 0xFE}},
      {kUTF16LE, 0, {}, {}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "encoding " << c.encoding << " options " << c.options << " case "
                                      << (&c - cases));
    EXPECT_EQ(Encode(c.in, c.encoding, c.options), c.out);
  }
}

TEST(ConverterEncode, HostOrderFollowsTheMachine) {
  const unsigned int native = std::endian::native == std::endian::little ? kUTF16LE : kMSB;
  // Both byte orders of the mark appear as ordinary characters, so they have to be written out
  // like the rest and not interpreted while encoding.
  const Chars text = {0xFEFF, 0x41, 0x20AC, 0xFFFE};
  EXPECT_EQ(Encode(text, kLocal, kBOM), Encode(text, native, kBOM));
  // The inputs cover a mark in either order and an odd byte at the end, so one of the first two
  // forces a swap whatever the machine's own order is.
  for (const Bytes& in : {Bytes{0xFE, 0xFF, 0x00, 0x41}, Bytes{0xFF, 0xFE, 0x41, 0x00}, Bytes{0x41, 0x00, 0x7}}) {
    EXPECT_EQ(Decode(in, kLocal), Decode(in, native));
  }
}

// Encoding 99 has no converter, as the validation rows below show by counting nothing, yet its
// result must still have a non-null buffer that ends in the two zeros.
TEST(ConverterEncode, ResultIsFollowedByTwoZeroBytes) {
  for (unsigned int encoding : {kAscii, kLatin1, kMSB, kUTF8, 99u}) {
    ZnByteBuffer b = Str({0x41, 0x42}).AsEncoding(encoding, 0);
    ASSERT_NE(b.Data(), nullptr);
    // These bytes lie beyond Length(), so callers may rely on them as a terminator for byte
    // strings and for 16-bit strings, but they are not part of the data.
    EXPECT_EQ(b.Data()[b.Length()], 0);
    EXPECT_EQ(b.Data()[b.Length() + 1], 0);
  }
}

// The expected byte count has no field, because the size of the decoded text follows from
// characters.
struct ValidateFromCase {
  unsigned int encoding;
  unsigned int options;
  Bytes in;
  unsigned int characters;
  std::vector<std::vector<unsigned int>> errors;  // position, value, kind
};

TEST(ConverterValidateFrom, TableOfCases) {
  // In these rows kind 3 marks a byte that is not part of a decodable UTF-8 form, kind 1 an odd
  // byte at the end of UTF-16, and kind 0 a byte outside US-ASCII. A cut-off four-byte form
  // reports each of its bytes separately: 0x41, 0xF0, 0x9F, 0x98 gives one character and three
  // errors. Validation is stricter than decoding for US-ASCII, since Decode passes 0xE9 through.
  // The UTF-16 count includes a byte order mark, even one that Decode would drop.
  const ValidateFromCase cases[] = {
      {kUTF8, 0, {0x41, 0xC3}, 1, {{1, 0xC3, 3}}},
      {kUTF8, 0, {0xF0, 0x9F, 0x98, 0x80}, 2, {}},
      {kUTF8, 0, {0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}, 2, {}},
      {kUTF8, 0, {0x41, 0xF0, 0x9F, 0x98}, 1, {{1, 0xF0, 3}, {2, 0x9F, 3}, {3, 0x98, 3}}},
      {kUTF8, 0, {0xF4, 0x90, 0x80, 0x80}, 0, {{0, 0xF4, 3}, {1, 0x90, 3}, {2, 0x80, 3}, {3, 0x80, 3}}},
      {kUTF8, 0, {0xC3, 0x41}, 1, {{0, 0xC3, 3}}},
      {kUTF8, 0, {0xC0, 0x80, 0xE0, 0xC0, 0xC0}, 2, {}},
      {kUTF8, 0, {}, 0, {}},
      {kAscii, 0, {0x41, 0xE9, 0x42}, 2, {{1, 0xE9, 0}}},
      {kAscii, kRec, {0x41, 0xE9}, 1, {{1, 0xE9, 0}}},
      {kAscii, kRec, Raw("##"), 1, {}},
      {kAscii, kRec, Raw("#00E9"), 1, {}},
      {kAscii, kRec, Raw("#x"), 2, {}},
      {kAscii, kRec, {'#', 0xE9}, 2, {}},
      {kAscii, kRec, Raw("a#"), 2, {}},
      {kAscii, 0, Raw("#00E9"), 5, {}},
      {kLatin1, 0, {0x00, 0xFF, 0x80}, 3, {}},
      {kLatin1, kRec, Raw("#00E9#x#"), 4, {}},
      {kMSB, 0, {0x41, 0x00, 0xE9}, 1, {{2, 0xE9, 1}}},
      {kUTF16LE, 0, {0x41, 0x00, 0xE9}, 1, {{2, 0xE9, 1}}},
      {kLocal, 0, {0xFE, 0xFF, 0x41, 0x00}, 2, {}},
      {kUTF16LE, 0, {0x41}, 0, {{0, 0x41, 1}}},
      {99, 0, {0xFF}, 0, {}},
  };
  for (const ValidateFromCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "encoding " << c.encoding << " case " << (&c - cases));
    Validation v = ValidateFrom(c.in, c.encoding, c.options);
    EXPECT_EQ(v.characters, c.characters);
    // Decoded text is held as 16-bit units, so its size is twice the count; an emoji counts as 2
    // characters and 4 bytes.
    EXPECT_EQ(v.bytes, 2 * c.characters);
    EXPECT_EQ(v.errors, c.errors);
    // ok must agree with the list: true when there are no errors, and false as soon as there is
    // one.
    EXPECT_EQ(v.ok, c.errors.empty());
  }
}

// Here bytes needs its own field, since the encoded length depends on the characters themselves
// and on the options.
struct ValidateToCase {
  unsigned int encoding;
  unsigned int options;
  Chars in;
  unsigned int characters;
  unsigned int bytes;
  std::vector<std::vector<unsigned int>> errors;
};

TEST(ConverterValidateTo, TableOfCases) {
  // The first UTF-8 row adds up to 1 + 2 + 3 + 3 = 9 bytes. In the second, the pair takes 4, the
  // lone surrogate 3 and 'A' 1, which makes 8 bytes for 4 units. With kRec an unmapped character
  // costs 5 bytes and a '#' costs 2, and neither is an error. A requested byte order mark is not
  // part of the count, so kLocal with kBOM still gives 2 bytes. An encoding without a converter
  // reports zeros and no errors.
  const ValidateToCase cases[] = {
      {kUTF8, 0, {0x41, 0x80, 0x800, 0xFFFF}, 4, 9, {}},
      {kUTF8, 0, {0xD83D, 0xDE00, 0xD800, 0x41}, 4, 8, {}},
      {kAscii, 0, {'a', 0x00, 0xE9, '#'}, 2, 2, {{1, 0x00, 0}, {2, 0xE9, 0}}},
      {kAscii, kRec, {'a', 0x00, 0xE9, '#'}, 4, 1 + 5 + 5 + 2, {}},
      {kLatin1, 0, {0x00, 0xFF, 0x100, '#'}, 3, 3, {{2, 0x100, 0}}},
      {kLatin1, kRec, {0x00, 0xFF, 0x100, '#'}, 9, 9, {}},
      {kMSB, 0, {0x41, 0xFFFF}, 2, 4, {}},
      {kLocal, kBOM, {0x41}, 1, 2, {}},
      {99, 0, {0x41}, 0, 0, {}},
  };
  for (const ValidateToCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "encoding " << c.encoding << " case " << (&c - cases));
    Validation v = ValidateTo(c.in, c.encoding, c.options);
    EXPECT_EQ(v.characters, c.characters);
    EXPECT_EQ(v.bytes, c.bytes);
    EXPECT_EQ(v.errors, c.errors);
    EXPECT_EQ(v.ok, c.errors.empty());
  }
}

// The validate-to counts are the byte lengths the to-routines produce.
TEST(ConverterValidateTo, BytesMatchTheConversion) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    Chars text;
    for (int i = 0; i < 20; ++i) {
      const unsigned int pick = random() % 5;
      // The choices favour characters whose size changes with the encoding: '#', which is doubled,
      // the ASCII and Latin-1 ranges, and surrogates from 0xD800 to 0xDFFF, which cost 4 bytes as
      // a pair but 3 each when they stand alone.
      text.push_back(pick == 0   ? '#'
                     : pick == 1 ? random() % 0x80
                     : pick == 2 ? random() % 0x100
                     : pick == 3 ? 0xD800 + random() % 0x800
                                 : random() % 0x10000);
    }
    for (unsigned int encoding : {kAscii, kLatin1, kMSB, kUTF16LE, kUTF8}) {
      // kBOM is left out on purpose, since the mark would lengthen the encoded text without being
      // counted here.
      Validation v = ValidateTo(text, encoding, kRec);
      EXPECT_EQ(v.bytes, Encode(text, encoding, kRec).size()) << encoding;
    }
  }
}

TEST(ConverterRecovery, ChangedRecoveryCharacter) {
  // The recovery character is state shared by the converter's routines and not an argument, so the
  // change reaches Encode, Decode and ValidateTo below alike.
  RecoverCharGuard guard('~');
  EXPECT_EQ(Encode({0xE9}, kAscii, kRec), Raw("~00E9"));
  EXPECT_EQ(Encode({'#', '~'}, kAscii, kRec), Raw("#~~"));
  // '#' is now an ordinary character, so "#00E9" stays as five characters. "~00E9" becomes U+00E9
  // and "~~" becomes a single '~'.
  EXPECT_EQ(Decode(Raw("#00E9~00E9~~"), kAscii, kRec), Chars({'#', '0', '0', 'E', '9', 0xE9, '~'}));
  EXPECT_EQ(ValidateTo({'#', '~'}, kAscii, kRec).bytes, 3u);
}

// Tests the two halves of the escape directly. Both deal with the four hex digits alone; the
// recovery character in front of them is the caller's business.
TEST(ConverterRecovery, RecoverAndMakeRecover) {
  const unsigned char digits[] = "00FF";
  const unsigned char* cursor = digits;
  unsigned int remaining = 4;
  unsigned short c = 0;
  EXPECT_TRUE(ZnCodesetConverter::Recover(cursor, remaining, c));
  EXPECT_EQ(c, 0x00FF);
  // Success moves the cursor past the digits and lowers remaining by the same four, so the caller
  // can go on decoding from there.
  EXPECT_EQ(cursor, digits + 4);
  EXPECT_EQ(remaining, 0u);

  const unsigned char lower[] = "00ff";
  cursor = lower;
  remaining = 4;
  // Lowercase digits are refused, and the cursor and count must stay as they were, because the
  // caller then reads the same bytes as ordinary text.
  EXPECT_FALSE(ZnCodesetConverter::Recover(cursor, remaining, c));
  EXPECT_EQ(cursor, lower);
  EXPECT_EQ(remaining, 4u);

  cursor = digits;
  // The array still holds four digits, but remaining says three, and that count is the limit.
  // Ignoring it would read past the end of a real input.
  remaining = 3;
  EXPECT_FALSE(ZnCodesetConverter::Recover(cursor, remaining, c));
  EXPECT_EQ(remaining, 3u);

  // There is room for the four digits and nothing more, so MakeRecover must not add a terminator.
  unsigned char out[4];
  unsigned int n = 0;
  ZnCodesetConverter::MakeRecover(0x4E00, out, n);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(out, out + 4), "4E00");
  // The same out pointer is passed although n is already 4, which shows that the digits go to the
  // start of the buffer and not to an offset of n.
  ZnCodesetConverter::MakeRecover(0x0023, out, n);
  EXPECT_EQ(std::string(out, out + 4), "0023");
  // Covers the letters A to D, which have to be uppercase because Recover refuses lowercase.
  ZnCodesetConverter::MakeRecover(0xABCD, out, n);
  EXPECT_EQ(std::string(out, out + 4), "ABCD");
}

// Every character survives a round trip through US-ASCII and ISO-8859-1
// with RECOVERABLE, and through UTF-8, whatever the text: surrogates paired
// or not included.
TEST(ConverterRecovery, RoundTripsAnyText) {
  std::mt19937 random(11);
  for (int round = 0; round < 300; ++round) {
    Chars text;
    const int n = random() % 30;
    for (int i = 0; i < n; ++i) {
      const unsigned int pick = random() % 4;
      // About a quarter of the characters are '#', so recovery characters often meet each other or
      // an escaped neighbour. The trip works because a '#' in the text is written doubled and
      // can't be mistaken for the start of an escape.
      text.push_back(pick == 0   ? '#'
                     : pick == 1 ? random() % 0x80
                     : pick == 2 ? 0xD800 + random() % 0x800
                                 : random() % 0x10000);
    }
    for (unsigned int encoding : {kAscii, kLatin1, kUTF8}) {
      Bytes bytes = Encode(text, encoding, kRec);
      EXPECT_EQ(Decode(bytes, encoding, kRec), text);
      // What Encode writes must also pass validation, including the three-byte forms of lone
      // surrogates in UTF-8.
      EXPECT_TRUE(ValidateFrom(bytes, encoding, kRec).ok);
    }
  }
}

// Random valid text (every code point but surrogates) against Python's
// codecs; the first column is the text's UTF-16 units.
TEST(ConverterIndependent, AgreesWithPython) {
  // The script cycles through five kinds of text: ASCII, Latin-1, two-byte UTF-8, the 16-bit
  // range, and a mix with characters above it. The columns are the units, UTF-8, UTF-16 in both
  // byte orders and Latin-1. An empty value is printed as '.' so that a row keeps its five fields,
  // and '-' marks text that Latin-1 can't hold.
  const std::string out = RunPython(R"PY(
import random
random.seed(20240601)
pool = [c for c in range(0x10000) if not 0xD800 <= c < 0xE000]
for n in range(500):
    size = random.randrange(0, 40)
    kind = n % 5
    if kind == 0:
        chars = [random.randrange(0, 0x80) for _ in range(size)]
    elif kind == 1:
        chars = [random.randrange(0, 0x100) for _ in range(size)]
    elif kind == 2:
        chars = [random.randrange(0x80, 0x800) for _ in range(size)]
    elif kind == 3:
        chars = [random.choice(pool) for _ in range(size)]
    else:
        chars = [random.choice((random.randrange(0x10000, 0x110000), random.choice(pool))) for _ in range(size)]
    s = ''.join(map(chr, chars))
    latin = s.encode('latin-1').hex() if max(chars, default=0) < 0x100 else '-'
    print(s.encode('utf-16-be').hex() or '.', s.encode('utf-8').hex() or '.',
          s.encode('utf-16-be').hex() or '.', s.encode('utf-16-le').hex() or '.', latin or '.')
)PY");
  ASSERT_FALSE(out.empty()) << "/usr/bin/python3 did not run";
  int compared = 0;
  for (const auto& f : Lines(out)) {
    ASSERT_EQ(f.size(), 5u);
    // Turns the '.' placeholder back into an empty string before the hex digits are parsed.
    auto hex = [](const std::string& s) { return s == "." ? std::string() : s; };
    const Chars text = HexChars(hex(f[0]));
    const Bytes utf8 = HexBytes(hex(f[1]));
    const Bytes be = HexBytes(hex(f[2]));
    const Bytes le = HexBytes(hex(f[3]));
    EXPECT_EQ(Encode(text, kUTF8), utf8);
    EXPECT_EQ(Decode(utf8, kUTF8), text);
    EXPECT_TRUE(ValidateFrom(utf8, kUTF8).ok);
    EXPECT_EQ(Encode(text, kMSB), be);
    EXPECT_EQ(Encode(text, kUTF16LE), le);
    // A leading 0xFFFE is read as a byte order mark in the opposite order and dropped, so such
    // text can be encoded but does not decode to itself.
    if (text.empty() || text[0] != 0xFFFE) {
      EXPECT_EQ(Decode(be, kMSB), text);
      EXPECT_EQ(Decode(le, kUTF16LE), text);
    }
    if (f[4] != "-") {
      const Bytes latin = HexBytes(hex(f[4]));
      EXPECT_EQ(Encode(text, kLatin1), latin);
      EXPECT_EQ(Decode(latin, kLatin1), text);
    }
    ++compared;
  }
  // Guards against output that breaks off early, where the rows that did arrive would agree and
  // hide the loss.
  EXPECT_EQ(compared, 500);
}

TEST(ConverterEmpty, EveryRoutineGivesAnEmptyResult) {
  // Runs through the encoding numbers in order, whether or not a number has a converter, so the
  // empty case can't depend on which routine is chosen.
  for (unsigned int encoding = 0; encoding <= 47; ++encoding) {
    SCOPED_TRACE(encoding);
    // kBOM is not among the options because UTF-16 would then write a two-byte mark for empty
    // text.
    for (unsigned int options : {0u, kRec}) {
      EXPECT_TRUE(Decode({}, encoding, options).empty());
      EXPECT_TRUE(Encode({}, encoding, options).empty());
      Validation from = ValidateFrom({}, encoding, options);
      EXPECT_TRUE(from.ok);
      EXPECT_EQ(from.characters, 0u);
      Validation to = ValidateTo({}, encoding, options);
      EXPECT_TRUE(to.ok);
      EXPECT_EQ(to.characters, 0u);
      EXPECT_EQ(to.bytes, 0u);
    }
  }
}

}  // namespace converter_test
