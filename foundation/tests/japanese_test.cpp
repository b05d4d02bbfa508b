// Shift-JIS and EUC-JP: the shared JIS X 0208 table against Python's codecs,
// the code arithmetic, the telling rows and the validation kinds.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "foundation/ZnJapanese.h"
#include "foundation/tests/converter_util.h"

namespace japanese_test {

constexpr unsigned int kSJIS = 41;
constexpr unsigned int kEUC = 42;
constexpr unsigned int kRec = ZnCodesetConverter::kRecoverable;

using Errors = std::vector<std::vector<unsigned int>>;

TEST(JapaneseTables, SortedAndComplete) {
  // Strictly ascending order also rules out duplicate keys. The character table has 6942 entries,
  // the 6879 two-byte codes plus 63 one-byte ones.
  for (unsigned int i = 1; i < 6942; ++i) ASSERT_LT(kZnJisToChars[i - 1], kZnJisToChars[i]);
  for (unsigned int i = 1; i < 6879; ++i) ASSERT_LT(kZnJisFromCodes[i - 1], kZnJisFromCodes[i]);
  EXPECT_EQ(kZnJisFromCodes[0], 0x8140);
  EXPECT_EQ(kZnJisFromCodes[6878], 0xEAA4);
  EXPECT_EQ(kZnJisToChars[0], 0x005C);
  // With the ascending order this shows that 0x5C is the only ASCII character in the table.
  EXPECT_LT(0x80, kZnJisToChars[1]);
  // The one-byte codes 0xA1 to 0xDF run parallel to U+FF61 to U+FF9F, so 0xB6, which is 0x15 above
  // the start, gives U+FF76.
  for (unsigned int i = 0; i < 63; ++i) {
    EXPECT_EQ(kZnJisOneByteKeys[i], 0xA1 + i);
    EXPECT_EQ(kZnJisOneByteChars[i], 0xFF61 + i);
  }
  // Every two-byte code is in both directions; the one-byte codes are the rest.
  std::set<unsigned int> codes;
  for (unsigned int i = 0; i < 6942; ++i) codes.insert(kZnJisToCodes[i]);
  // As many different codes as characters: no two characters share a code.
  EXPECT_EQ(codes.size(), 6942u);
  for (unsigned int i = 0; i < 6879; ++i) {
    unsigned short c = 0;
    // Goes from a code's character back through the other table and must arrive at the same code.
    ASSERT_TRUE(Lookup(kZnJisFromChars[i], c, kZnJisToChars, kZnJisToCodes, 6942));
    EXPECT_EQ(c, kZnJisFromCodes[i]);
  }
}

TEST(JapaneseTables, LookupEdges) {
  const unsigned short keys[] = {10, 20, 30};
  const unsigned short values[] = {1, 2, 3};
  unsigned short v = 0;
  for (unsigned short k : {10, 20, 30}) {
    EXPECT_TRUE(Lookup(k, v, keys, values, 3));
    EXPECT_EQ(v, k / 10);
  }
  // One key below the table, two in gaps between entries and one above it, so a search has to fail
  // at both ends and in the middle.
  for (unsigned short k : {0, 15, 25, 35}) EXPECT_FALSE(Lookup(k, v, keys, values, 3));
  // With a count of 0 even a key that stands in the array must not be found.
  EXPECT_FALSE(Lookup(static_cast<unsigned short>(10), v, keys, values, 0));
  // The same Lookup also works with one-byte keys, as the table of one-byte codes needs.
  const unsigned char one[] = {0xA1};
  EXPECT_TRUE(Lookup(static_cast<unsigned char>(0xA1), v, one, values, 1));
  EXPECT_FALSE(Lookup(static_cast<unsigned char>(0xA2), v, one, values, 1));
}

TEST(JapaneseCodes, ArithmeticIsInverseOverTheTable) {
  // One Shift-JIS lead byte covers two EUC-JP rows, and trail bytes from 0x9F up belong to the
  // second. For 0x889F the lead is 7 above 0x81, so the row is 2 * 7 + 1 = 15 above 0xA1, which is
  // 0xB0; the trail 0x9F is the first cell, 0xA1. 0xEAA4 covers the upper range of lead bytes.
  const std::pair<unsigned short, unsigned short> examples[] = {
      {0x815F, 0xA1C0}, {0x82A0, 0xA4A2}, {0x889F, 0xB0A1}, {0xEAA4, 0xF4A6}};
  for (const auto& [sjis, euc] : examples) {
    EXPECT_EQ(ConvertSJISToEUC(sjis), euc);
    EXPECT_EQ(ConvertEUCToSJIS(euc), sjis);
  }
  std::set<unsigned int> seen;
  for (unsigned int i = 0; i < 6879; ++i) {
    const unsigned short sjis = kZnJisFromCodes[i];
    const unsigned short euc = ConvertSJISToEUC(sjis);
    EXPECT_GE(euc >> 8, 0xA1) << sjis;
    EXPECT_LE(euc >> 8, 0xFE) << sjis;
    EXPECT_GE(euc & 0xFF, 0xA1) << sjis;
    EXPECT_LE(euc & 0xFF, 0xFE) << sjis;
    EXPECT_EQ(ConvertEUCToSJIS(euc), sjis);
    seen.insert(euc);
  }
  // No two Shift-JIS codes may fall on the same EUC-JP code.
  EXPECT_EQ(seen.size(), 6879u);
  // Only the low seven bits of an EUC-JP byte count.
  EXPECT_EQ(ConvertEUCToSJIS(0xB021), 0x889F);
  EXPECT_EQ(ConvertEUCToSJIS(0x3021), 0x889F);
}

// What Python's codecs answer, keyed by code for decoding and by character for encoding. A missing
// key means that Python has no conversion.
struct PythonJis {
  std::map<unsigned int, unsigned int> sjisDecode;  // two-byte code -> character
  std::map<unsigned int, unsigned int> eucDecode;   // two-byte code -> character
  std::map<unsigned int, Bytes> sjisEncode;         // character -> bytes
  std::map<unsigned int, Bytes> eucEncode;
};

// The script prints three fields a line: a tag, a key and a result, all in hex but the tag.
// Lower-case tags are decodings, upper-case ones encodings. Surrogates are left out because they
// cannot be encoded alone, and pairs that do not decode to a single character are dropped.
PythonJis FromPython() {
  const std::string out = RunPython(R"PY(
leads = list(range(0x81, 0xA0)) + list(range(0xE0, 0xFD))
for s1 in leads:
    for s2 in range(0x40, 0xFD):
        try:
            u = bytes([s1, s2]).decode('shift_jis')
        except UnicodeDecodeError:
            continue
        if len(u) == 1:
            print('s', '%x' % (s1 << 8 | s2), '%x' % ord(u))
for e1 in range(0xA1, 0xFF):
    for e2 in range(0xA1, 0xFF):
        try:
            u = bytes([e1, e2]).decode('euc_jp')
        except UnicodeDecodeError:
            continue
        if len(u) == 1:
            print('e', '%x' % (e1 << 8 | e2), '%x' % ord(u))
for c in range(0x10000):
    if 0xD800 <= c < 0xE000:
        continue
    for name, tag in (('shift_jis', 'S'), ('euc_jp', 'E')):
        try:
            print(tag, '%x' % c, chr(c).encode(name).hex())
        except UnicodeEncodeError:
            pass
)PY");
  PythonJis p;
  for (const auto& f : Lines(out)) {
    if (f.size() != 3) continue;
    const unsigned int key = std::stoul(f[1], nullptr, 16);
    if (f[0] == "s") p.sjisDecode[key] = std::stoul(f[2], nullptr, 16);
    if (f[0] == "e") p.eucDecode[key] = std::stoul(f[2], nullptr, 16);
    if (f[0] == "S") p.sjisEncode[key] = HexBytes(f[2]);
    if (f[0] == "E") p.eucEncode[key] = HexBytes(f[2]);
  }
  return p;
}

// Where we depart from Python: 0x815F (EUC-JP A1 C0) is U+005C as in the
// consortium's mapping, not U+FF3C; the yen sign and the overline have no
// byte (0x5C and 0x7E are ASCII); JIS X 0212 (EUC-JP 8F xx xx) is not
// supported.
void ApplyDeviations(PythonJis& p) {
  // Overwrites entries that Python already has, so the number of decodable codes stays 6879.
  p.sjisDecode[0x815F] = 0x5C;
  p.eucDecode[0xA1C0] = 0x5C;
  for (unsigned int c : {0xA5u, 0x203Eu, 0xFF3Cu}) {
    p.sjisEncode.erase(c);
    p.eucEncode.erase(c);
  }
  for (auto it = p.eucEncode.begin(); it != p.eucEncode.end();) {
    // Both branches give the next iterator, erase by returning it, so the loop header has no
    // increment of its own.
    it = it->second.size() == 3 && it->second[0] == 0x8F ? p.eucEncode.erase(it) : std::next(it);
  }
}

TEST(JapaneseIndependent, EveryCodeAndCharacterAgreesWithPython) {
  PythonJis p = FromPython();
  // If the script fails, the maps are empty; stopping here gives a clear message instead of
  // thousands of mismatches.
  ASSERT_GT(p.sjisDecode.size(), 6000u) << "/usr/bin/python3 did not run";
  ApplyDeviations(p);
  EXPECT_EQ(p.sjisDecode.size(), 6879u);
  EXPECT_EQ(p.eucDecode.size(), 6879u);

  for (unsigned int s1 = 0x80; s1 <= 0xFF; ++s1) {
    // These bytes are complete characters by themselves, so a pair starting with one is not a
    // two-byte code. They are checked in the single-byte loop further down.
    if (s1 >= 0xA1 && s1 <= 0xDF) continue;
    for (unsigned int s2 = 0x40; s2 <= 0xFC; ++s2) {
      if (s2 == 0x7F) continue;
      auto it = p.sjisDecode.find(s1 << 8 | s2);
      // Lead bytes Python was not asked about, such as 0x80 and 0xA0, have no entry, so the pair
      // must decode to nothing.
      const Chars want = it == p.sjisDecode.end() ? Chars{} : Chars{it->second};
      ASSERT_EQ(Decode({s1, s2}, kSJIS), want) << std::hex << (s1 << 8 | s2);
    }
  }
  // All 94 * 94 = 8836 pairs are tried; the 1957 without a character must decode to nothing.
  for (unsigned int e1 = 0xA1; e1 <= 0xFE; ++e1) {
    for (unsigned int e2 = 0xA1; e2 <= 0xFE; ++e2) {
      auto it = p.eucDecode.find(e1 << 8 | e2);
      const Chars want = it == p.eucDecode.end() ? Chars{} : Chars{it->second};
      ASSERT_EQ(Decode({e1, e2}, kEUC), want) << std::hex << (e1 << 8 | e2);
    }
  }
  for (unsigned int b = 0; b < 0x100; ++b) {
    const bool single = b < 0x80 || (b >= 0xA1 && b <= 0xDF);
    if (!single) continue;
    ASSERT_EQ(Decode({b}, kSJIS), Chars{b < 0x80 ? b : 0xFF61 + b - 0xA1}) << b;
  }

  // A single one-character string is reused, with its character replaced on each pass. Surrogates
  // have no entry in the maps, so they must encode to no bytes.
  ZnUniString one;
  one.Append(0);
  for (unsigned int c = 0; c < 0x10000; ++c) {
    one.Set(0, static_cast<uint16_t>(c));
    auto s = p.sjisEncode.find(c);
    auto e = p.eucEncode.find(c);
    ASSERT_EQ(BytesOf(one.AsEncoding(kSJIS, 0)), s == p.sjisEncode.end() ? Bytes{} : s->second) << std::hex << c;
    ASSERT_EQ(BytesOf(one.AsEncoding(kEUC, 0)), e == p.eucEncode.end() ? Bytes{} : e->second) << std::hex << c;
  }
}

// Serves both directions: the encoding test turns chars into bytes, the decoding test bytes into
// chars.
struct Case {
  unsigned int encoding;
  unsigned int options;
  Bytes bytes;
  Chars chars;
};

// Without kRec a character that has no code vanishes, as U+00A5 does. With it the character is
// written as # and four hex digits, and a real # is doubled so that it can be told from an escape.
TEST(JapaneseConvert, Encoding) {
  const Case cases[] = {
      {kSJIS, 0, {0x82, 0xA0}, {0x3042}},
      {kSJIS, 0, {0xB6}, {0xFF76}},
      {kSJIS, 0, {0x41}, {'A'}},
      {kSJIS, 0, {0x5C}, {0x5C}},
      {kSJIS, 0, {}, {0xA5}},
      {kSJIS, kRec, Raw("#00A5"), {0xA5}},
      {kEUC, 0, {0xA4, 0xA2}, {0x3042}},
      {kEUC, 0, {0x8E, 0xB6}, {0xFF76}},
      {kEUC, 0, {0xB0, 0xA1}, {0x4E9C}},
      {kEUC, 0, {0xF4, 0xA6}, {0x7199}},
      {kSJIS, kRec, Raw("a##"), Text("a#")},
      {kEUC, kRec, Raw("a##"), Text("a#")},
      {kSJIS, 0, Raw("a#"), Text("a#")},
      {kEUC, kRec, Raw("#FF3C"), {0xFF3C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(Encode(c.chars, c.encoding, c.options), c.bytes);
  }
}

// Malformed input yields no character but may consume more than one byte: in FF 41 42 the bad byte
// takes 41 with it and only B is left. A lead byte cut off at the end is dropped. With kRec a #
// before something that is no escape stays, but the byte after it is lost, so #x1 gives #1.
TEST(JapaneseConvert, Decoding) {
  const Case cases[] = {
      {kSJIS, 0, {0x81, 0x5F}, {0x5C}},
      {kSJIS, 0, {0x5C, 0x7E}, {0x5C, 0x7E}},
      {kSJIS, 0, {0x82, 0xA0, 0x41}, {0x3042, 'A'}},
      {kSJIS, 0, {0x80, 0x41}, {}},
      {kSJIS, 0, {0x82}, {}},
      {kSJIS, 0, {0x41, 0x82}, {'A'}},
      {kSJIS, 0, {0xA0, 0x41}, {}},
      {kSJIS, 0, {0xFF, 0x41, 0x42}, {'B'}},
      {kSJIS, 0, {0x81, 0xFF, 0x41}, {'A'}},
      {kEUC, 0, {0xA4, 0xA2}, {0x3042}},
      {kEUC, 0, {0x8E, 0xB6}, {0xFF76}},
      {kEUC, 0, {0x8E, 0x41}, {}},
      {kEUC, 0, {0x24, 0xA4, 0xA2}, {'$', 0x3042}},
      {kEUC, 0, {0xB0, 0x21}, {0x4E9C}},
      {kEUC, 0, {0x8F, 0xB0, 0xA1}, {}},
      {kEUC, 0, {0xA4}, {}},
      {kSJIS, kRec, Raw("#3042"), {0x3042}},
      {kEUC, kRec, Raw("##"), Text("#")},
      {kSJIS, kRec, Raw("#x1"), Text("#1")},
      {kEUC, kRec, {'#', 0xA4, 0xA2}, {'#'}},
      {kSJIS, kRec, Raw("a#"), Text("a#")},
      {kSJIS, 0, Raw("#3042"), Text("#3042")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(Decode(c.bytes, c.encoding, c.options), c.chars);
  }
}

// Each entry of errors is an offset, the offending byte or character, and a kind.
struct ValidateCase {
  unsigned int encoding;
  unsigned int options;
  Bytes bytes;
  unsigned int characters;
  Errors errors;
};

// In these rows kind 1 goes with a lead byte at the end of input, kind 2 with a byte that cannot
// start a character, and kind 3 with a second byte that completes no known code. Kind 0 stands for
// 8E followed by 41. For a bad second byte the offset points at that byte, not at the lead.
// Counting goes on after an error: 8F B0 A1 reports 8F and still counts B0A1 as one character.
TEST(JapaneseValidate, FromKindsAndOffsets) {
  const ValidateCase cases[] = {
      {kSJIS, 0, {0x82, 0xA0, 0xFF, 0x41}, 2, {{2, 0xFF, 2}}},
      {kSJIS, 0, {0x82}, 0, {{0, 0x82, 1}}},
      {kSJIS, 0, {0x41, 0x82}, 1, {{1, 0x82, 1}}},
      {kSJIS, 0, {0x81, 0xFF}, 0, {{1, 0xFF, 3}}},
      {kSJIS, 0, {0xA0, 0xB6}, 1, {{0, 0xA0, 2}}},
      {kSJIS, 0, {0xEB, 0x40}, 0, {{1, 0x40, 3}}},
      // 0x80 starts nothing, as in decoding, where it swallows the next byte.
      {kSJIS, 0, {0x80, 0x41}, 1, {{0, 0x80, 2}}},
      {kSJIS, kRec, Raw("#3042##"), 2, {}},
      {kSJIS, kRec, {'#', 0xFF, '#'}, 2, {}},
      {kEUC, 0, {0xA4, 0xA2}, 1, {}},
      {kEUC, 0, {0x80, 0x41}, 1, {{0, 0x80, 2}}},
      {kEUC, 0, {0x8E}, 0, {{0, 0x8E, 1}}},
      {kEUC, 0, {0x8E, 0x41}, 0, {{1, 0x41, 0}}},
      {kEUC, 0, {0x8E, 0xB6}, 1, {}},
      {kEUC, 0, {0xA4}, 0, {{0, 0xA4, 1}}},
      {kEUC, 0, {0xA9, 0xA1}, 0, {{1, 0xA1, 3}}},
      {kEUC, 0, {0xB0, 0x21}, 1, {}},
      {kEUC, 0, {0x8F, 0xB0, 0xA1}, 1, {{0, 0x8F, 2}}},
      {kEUC, 0, {0xFF}, 0, {{0, 0xFF, 2}}},
      {kEUC, kRec, {'#', 0xFF}, 1, {}},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    Validation v = ValidateFrom(c.bytes, c.encoding, c.options);
    EXPECT_EQ(v.characters, c.characters);
    EXPECT_EQ(v.errors, c.errors);
  }
}

TEST(JapaneseValidate, To) {
  const Chars text = {'a', 0x3042};
  Validation v = ValidateTo(text, kSJIS);
  EXPECT_EQ(v.characters, 2u);
  EXPECT_EQ(v.bytes, 3u);
  v = ValidateTo(text, kEUC);
  EXPECT_EQ(v.bytes, 3u);
  // The same character takes one byte in Shift-JIS but two in EUC-JP, where 0x8E goes before it.
  v = ValidateTo({0xFF76}, kSJIS);
  EXPECT_EQ(v.bytes, 1u);
  v = ValidateTo({0xFF76}, kEUC);
  EXPECT_EQ(v.bytes, 2u);
  v = ValidateTo({0xA5}, kSJIS);
  EXPECT_EQ(v.errors, (Errors{{0, 0xA5, 0}}));
  EXPECT_FALSE(v.ok);
  // The escape #00A5 takes 5 bytes, the doubled # takes 2 and the letter 1, which makes 8.
  v = ValidateTo({0xA5, '#', 'a'}, kEUC, kRec);
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.characters, 8u);
  EXPECT_EQ(v.bytes, 8u);
}

// Whatever validates without errors decodes to as many characters as it
// counted, and every table character survives both encodings.
TEST(JapaneseConvert, RoundTripOfTheWholeTable) {
  Chars text;
  for (unsigned int i = 0; i < 6942; ++i) text.push_back(kZnJisToChars[i]);
  for (unsigned int encoding : {kSJIS, kEUC}) {
    Bytes bytes = Encode(text, encoding);
    Validation v = ValidateFrom(bytes, encoding);
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.characters, text.size());
    EXPECT_EQ(Decode(bytes, encoding), text);
    // The predicted size must match the real one. In Shift-JIS that is one byte each for 0x5C and
    // the 63 one-byte codes and two for the other 6878 characters, 13820 in all.
    EXPECT_EQ(ValidateTo(text, encoding).bytes, bytes.size());
  }
}

}  // namespace japanese_test
