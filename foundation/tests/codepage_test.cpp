// The single-byte code pages: table shapes, every byte and every character
// against Python's codecs with our deviations, and the recovery rules.

#include <gtest/gtest.h>

#include <map>

#include "foundation/ZnCodePages.h"
#include "foundation/tests/converter_util.h"

namespace codepage_test {

constexpr unsigned int kRec = ZnCodesetConverter::kRecoverable;

// One code page as the tests expect it. n and identity must equal the fields of the same name in
// the tables, and together they give the number of bytes that decode: n, plus 128 when identity is
// 1. For cp1252 that is 123 + 128 = 251.
struct Page {
  unsigned int number;
  const char* codec;  // Python's name of the published mapping
  unsigned short n;
  unsigned short identity;
  // True where the tables carry no fromBytes array. The rows marked so have n 128 and identity 1,
  // so they map all 256 bytes.
  bool direct;
  const ZnCodePageTables* tables;
};

// The codec names must be the same set as the list in the Python script below, since the results
// are looked up by name and the two sizes are compared. A page added here needs its name there
// too. The numbers are the encoding arguments passed to the converter; they skip 30, so they can't
// be derived from the position in this array.
const Page kPages[] = {
    {1, "cp037", 256, 0, false, &kZnCodePageCP037},           {2, "cp1026", 256, 0, false, &kZnCodePageCP1026},
    {3, "cp1250", 123, 1, false, &kZnCodePageCP1250},         {4, "cp1251", 127, 1, false, &kZnCodePageCP1251},
    {5, "cp1252", 123, 1, false, &kZnCodePageCP1252},         {6, "cp1253", 111, 1, false, &kZnCodePageCP1253},
    {7, "cp1254", 121, 1, false, &kZnCodePageCP1254},         {8, "cp1255", 105, 1, false, &kZnCodePageCP1255},
    {9, "cp1256", 120, 1, false, &kZnCodePageCP1256},         {10, "cp1257", 116, 1, false, &kZnCodePageCP1257},
    {11, "cp1258", 119, 1, false, &kZnCodePageCP1258},        {12, "cp437", 128, 1, true, &kZnCodePageCP437},
    {13, "cp500", 256, 0, false, &kZnCodePageCP500},          {14, "cp737", 128, 1, true, &kZnCodePageCP737},
    {15, "cp775", 128, 1, true, &kZnCodePageCP775},           {16, "cp850", 128, 1, true, &kZnCodePageCP850},
    {17, "cp852", 128, 1, true, &kZnCodePageCP852},           {18, "cp855", 128, 1, true, &kZnCodePageCP855},
    {19, "cp857", 125, 1, false, &kZnCodePageCP857},          {20, "cp860", 128, 1, true, &kZnCodePageCP860},
    {21, "cp861", 128, 1, true, &kZnCodePageCP861},           {22, "cp862", 128, 1, true, &kZnCodePageCP862},
    {23, "cp863", 128, 1, true, &kZnCodePageCP863},           {24, "cp864", 250, 0, false, &kZnCodePageCP864},
    {25, "cp865", 128, 1, true, &kZnCodePageCP865},           {26, "cp866", 128, 1, true, &kZnCodePageCP866},
    {27, "cp869", 119, 1, false, &kZnCodePageCP869},          {28, "cp874", 97, 1, false, &kZnCodePageCP874},
    {29, "cp875", 256, 0, false, &kZnCodePageCP875},          {31, "iso8859_14", 191, 0, false, &kZnCodePageISO885914},
    {32, "iso8859_15", 191, 0, false, &kZnCodePageISO885915}, {33, "iso8859_2", 96, 1, false, &kZnCodePageISO88592},
    {34, "iso8859_3", 89, 1, false, &kZnCodePageISO88593},    {35, "iso8859_4", 96, 1, false, &kZnCodePageISO88594},
    {36, "iso8859_5", 96, 1, false, &kZnCodePageISO88595},    {37, "iso8859_6", 179, 0, false, &kZnCodePageISO88596},
    {38, "iso8859_7", 90, 1, false, &kZnCodePageISO88597},    {39, "iso8859_8", 58, 1, false, &kZnCodePageISO88598},
    {40, "iso8859_9", 96, 1, false, &kZnCodePageISO88599},
};

// Where our pages depart from Python's: bytes first to last decode to
// nothing (value -1) or to value, value + 1, ...; the characters they had
// lose their byte and the new ones gain it.
struct Deviation {
  unsigned int number;
  unsigned int first;
  unsigned int last;
  int value;
};

// A row with a value maps a run of bytes to consecutive characters. {37, 0x30, 0x39, 0x660} turns
// bytes 0x30 to 0x39 into U+0660 to U+0669, so byte 0x35 decodes to U+0665 and the digit '5' loses
// its byte on that page.
const Deviation kDeviations[] = {
    {9, 0x8A, 0x8A, -1},      {9, 0x8F, 0x8F, -1},     {9, 0x98, 0x98, -1},  {9, 0x9A, 0x9A, -1},
    {9, 0x9F, 0x9F, -1},      {9, 0xAA, 0xAA, -1},     {9, 0xC0, 0xC0, -1},  {9, 0xFF, 0xFF, -1},
    {31, 0x00, 0x1F, -1},     {31, 0x7F, 0x9F, -1},    {32, 0x00, 0x1F, -1}, {32, 0x7F, 0x9F, -1},
    {33, 0x80, 0x9F, -1},     {34, 0x80, 0x9F, -1},    {35, 0x80, 0x9F, -1}, {36, 0x80, 0x9F, -1},
    {37, 0x80, 0x9F, -1},     {37, 0x30, 0x39, 0x660}, {38, 0x80, 0x9F, -1}, {38, 0xA1, 0xA1, 0x2BD},
    {38, 0xA2, 0xA2, 0x2BC},  {38, 0xA4, 0xA5, -1},    {38, 0xAA, 0xAA, -1}, {39, 0x80, 0x9F, -1},
    {39, 0xAF, 0xAF, 0x203E}, {39, 0xFD, 0xFE, -1},    {40, 0x80, 0x9F, -1},
};

// Python's encoder takes the last of 875's seven U+001A bytes; our binary
// search settles on 0xFC.
const unsigned int kPage875 = 29;
const unsigned int k875Substitute = 0xFC;

// One page in both directions. decode holds -1 for a byte without a character, and encode leaves
// out a character without a byte. The two are kept apart because they need not be inverses:
// several bytes may decode to one character, but that character encodes to one byte.
struct Mapping {
  int decode[256];
  std::map<unsigned int, unsigned int> encode;
};

// Runs one script for the whole set of pages and parses its output. Each page prints a name line,
// a "d" line with 256 hex values or "-" for undefined bytes, and an "e" line of character:byte
// pairs in hex. Surrogates are left out of the encoding pass, and so end up as characters without
// a byte.
std::map<std::string, Mapping> PythonMappings() {
  const std::string out = RunPython(R"PY(
import sys
codecs = sys.argv[1:] if len(sys.argv) > 1 else None
names = ['cp037', 'cp1026', 'cp1250', 'cp1251', 'cp1252', 'cp1253', 'cp1254', 'cp1255', 'cp1256',
         'cp1257', 'cp1258', 'cp437', 'cp500', 'cp737', 'cp775', 'cp850', 'cp852', 'cp855', 'cp857',
         'cp860', 'cp861', 'cp862', 'cp863', 'cp864', 'cp865', 'cp866', 'cp869', 'cp874', 'cp875',
         'iso8859_14', 'iso8859_15', 'iso8859_2', 'iso8859_3', 'iso8859_4', 'iso8859_5', 'iso8859_6',
         'iso8859_7', 'iso8859_8', 'iso8859_9']
chars = [chr(c) for c in range(0x10000) if not 0xD800 <= c < 0xE000]
for name in names:
    decoded = []
    for b in range(256):
        try:
            u = bytes([b]).decode(name)
            decoded.append('%x' % ord(u) if len(u) == 1 else '-')
        except UnicodeDecodeError:
            decoded.append('-')
    encoded = []
    for u in chars:
        try:
            b = u.encode(name)
        except UnicodeEncodeError:
            continue
        if len(b) == 1:
            encoded.append('%x:%x' % (ord(u), b[0]))
    print('page', name)
    print('d', *decoded)
    print('e', *encoded)
)PY");
  std::map<std::string, Mapping> pages;
  Mapping* current = nullptr;
  for (const auto& f : Lines(out)) {
    if (f[0] == "page") {
      // The pointer stays good while later pages are added, since inserting into a std::map does
      // not move its existing elements.
      current = &pages[f[1]];
      continue;
    }
    if (current == nullptr) continue;
    // A full line has 257 fields: the tag and one per byte, which is why byte b is read from f[b +
    // 1].
    if (f[0] == "d" && f.size() == 257) {
      for (int b = 0; b < 256; ++b) current->decode[b] = f[b + 1] == "-" ? -1 : std::stoi(f[b + 1], nullptr, 16);
    }
    if (f[0] == "e") {
      for (size_t i = 1; i < f.size(); ++i) {
        const size_t colon = f[i].find(':');
        current->encode[std::stoul(f[i].substr(0, colon), nullptr, 16)] =
            std::stoul(f[i].substr(colon + 1), nullptr, 16);
      }
    }
  }
  return pages;
}

// Starts from Python's mapping and applies the deviations of this page, changing both directions
// together so that decode and encode keep describing the same page.
Mapping Expected(const Page& page, const Mapping& python) {
  Mapping m = python;
  for (const Deviation& d : kDeviations) {
    if (d.number != page.number) continue;
    for (unsigned int b = d.first; b <= d.last; ++b) {
      const int old = m.decode[b];
      if (old >= 0) {
        auto it = m.encode.find(static_cast<unsigned int>(old));
        // The character gives up its entry only if it encodes to this very byte. When it encodes
        // to another byte that decodes to it as well, that entry has to stay.
        if (it != m.encode.end() && it->second == b) m.encode.erase(it);
      }
      // The offset within the run picks the character: for b 0x35 in the run from 0x30 with value
      // 0x660 this gives 0x660 + 5 = 0x665.
      m.decode[b] = d.value < 0 ? -1 : d.value + static_cast<int>(b - d.first);
      if (d.value >= 0) m.encode[static_cast<unsigned int>(m.decode[b])] = b;
    }
  }
  if (page.number == kPage875) m.encode[0x1A] = k875Substitute;
  return m;
}

TEST(CodePageTables, ShapesAreThoseOfTheirPages) {
  for (const Page& page : kPages) {
    SCOPED_TRACE(page.codec);
    const ZnCodePageTables& t = *page.tables;
    EXPECT_EQ(t.n, page.n);
    EXPECT_EQ(t.identity, page.identity);
    EXPECT_EQ(t.fromBytes == nullptr, page.direct);
    for (unsigned int i = 1; i < t.n; ++i) {
      // Equal neighbours are allowed because one character can belong to several bytes, as U+001A
      // does on page 875. The order itself is what a binary search over characters depends on.
      EXPECT_LE(t.toChars[i - 1], t.toChars[i]);
      if (t.fromBytes != nullptr) {
        // Here the order is strict, because a byte that appeared twice would have two meanings.
        EXPECT_LT(t.fromBytes[i - 1], t.fromBytes[i]);
      }
    }
  }
}

// Every byte decoded and every character encoded (and validated both ways),
// against the published mapping as Python has it, with our deviations.
TEST(CodePageIndependent, EveryByteAndCharacterAgreesWithPython) {
  const std::map<std::string, Mapping> python = PythonMappings();
  // If the script printed nothing the map is empty, and stopping here gives a clear message
  // instead of an exception from python.at below.
  ASSERT_EQ(python.size(), std::size(kPages)) << "/usr/bin/python3 did not run";

  ZnUniString all;
  // Character c sits at index c, surrogates included, so a validation error's position and value
  // must be the same number later on.
  for (unsigned int c = 0; c < 0x10000; ++c) all.Append(static_cast<uint16_t>(c));

  for (const Page& page : kPages) {
    SCOPED_TRACE(page.codec);
    const Mapping expected = Expected(page, python.at(page.codec));
    unsigned int mappedBytes = 0;
    for (unsigned int b = 0; b < 256; ++b) {
      const Chars want = expected.decode[b] < 0 ? Chars{} : Chars{static_cast<unsigned int>(expected.decode[b])};
      ASSERT_EQ(Decode({b}, page.number), want) << "byte " << b;
      Validation v = ValidateFrom({b}, page.number);
      EXPECT_EQ(v.ok, !want.empty()) << "byte " << b;
      EXPECT_EQ(v.characters, want.size()) << "byte " << b;
      mappedBytes += want.empty() ? 0 : 1;
    }
    // Ties the table's entry count to real behaviour: a page with identity 1 must decode its 128
    // ASCII bytes in addition to its n entries.
    EXPECT_EQ(mappedBytes, page.n + (page.identity ? 128u : 0u));

    ZnUniString one;
    // Creates the single position that Set overwrites in the loop, so one string serves for 65536
    // characters.
    one.Append(0);
    for (unsigned int c = 0; c < 0x10000; ++c) {
      one.Set(0, static_cast<uint16_t>(c));
      auto it = expected.encode.find(c);
      // An unmapped character must produce no bytes at all, not a substitute, because the options
      // are 0.
      const Bytes want = it == expected.encode.end() ? Bytes{} : Bytes{it->second};
      ASSERT_EQ(BytesOf(one.AsEncoding(page.number, 0)), want) << "character " << c;
    }

    ZnCodesetConverter::ValidationInfo info;
    // The result has to be false for each page, since a single-byte page can't cover 65536
    // characters.
    EXPECT_FALSE(ZnCodesetConverter::ValidateTo(all, info, page.number, 0));
    EXPECT_EQ(info.characters, expected.encode.size());
    EXPECT_EQ(info.bytes, expected.encode.size());
    // Each character is either encoded or reported, so the two counts add up to 65536. With 256
    // encodable characters there are 65280 errors.
    EXPECT_EQ(info.errors.Length(), 0x10000 - expected.encode.size());
    ZnDListIterator<ZnCodesetConverter::ValidationError> errors(info.errors);
    // The increment comes before Current(), so the loop steps onto the first error before it reads
    // one.
    while (errors++) {
      const ZnCodesetConverter::ValidationError& e = *errors.Current();
      EXPECT_EQ(e.position, e.value);
      EXPECT_EQ(e.kind, 0u);
      // Together with the exact error count above, this shows that the reported characters are the
      // unmapped ones and not just equally many.
      EXPECT_EQ(expected.encode.count(e.value), 0u) << "character " << e.value;
    }
  }
}

struct Case {
  unsigned int encoding;
  unsigned int options;
  Chars chars;
  Bytes bytes;
};

TEST(CodePageConvert, TellingRows) {
  // Both directions hold unless noted by the tests below.
  const Case cases[] = {
      {5, 0, {0x20AC}, {0x80}},
      {5, 0, {'A', 0xE9}, {0x41, 0xE9}},
      {5, kRec, {'#'}, Raw("##")},
      {5, kRec, {0x20AC, '#', 'x'}, {0x80, '#', '#', 'x'}},
      {1, 0, {'A', ' '}, {0xC1, 0x40}},
      {32, 0, {0x20AC, 'A'}, {0xA4, 0x41}},
      {37, 0, {0x665}, {0x35}},
      {12, 0, {0xC7}, {0x80}},
      {38, 0, {0x2BD, 0x2BC}, {0xA1, 0xA2}},
      {39, 0, {0x203E}, {0xAF}},
  };
  // The loop has to bind by reference, because the row number in the trace is the distance between
  // &c and the start of the array.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "encoding " << c.encoding << " case " << (&c - cases));
    EXPECT_EQ(Encode(c.chars, c.encoding, c.options), c.bytes);
    EXPECT_EQ(Decode(c.bytes, c.encoding, c.options), c.chars);
  }
}

// Rows that hold in one direction. Without kRec an unmapped character or byte disappears. With it,
// an unmapped character is written as '#' and four hex digits, so U+0100 on page 5 becomes
// "#0100". The escape is written in ASCII bytes even on page 1, where 'A' itself is 0xC1.
TEST(CodePageConvert, OneWayRows) {
  // Encoding only.
  const Case encodes[] = {
      {5, 0, {0x100}, {}},     {5, kRec, {0x100}, Raw("#0100")}, {1, kRec, {0x4E00}, {0x23, '4', 'E', '0', '0'}},
      {29, 0, {0x1A}, {0xFC}}, {32, 0, {'\n', 0x00, '\t'}, {}},  {37, 0, {'5'}, {}},
      {33, 0, {0x85}, {}},     {33, kRec, {0x85}, Raw("#0085")},
  };
  for (const Case& c : encodes) {
    SCOPED_TRACE(::testing::Message() << "encode case " << (&c - encodes));
    EXPECT_EQ(Encode(c.chars, c.encoding, c.options), c.bytes);
  }
  // Decoding only.
  const Case decodes[] = {
      {5, 0, {}, {0x81}},
      {29, 0, {0x1A, 0x1A, 0x1A}, {0x3F, 0xDC, 0xFD}},
      {32, 0, {}, {'\n'}},
      {33, 0, {}, {0x85}},
      {5, kRec, {'#'}, Raw("##")},
      {5, kRec, {0x20AC}, Raw("#20AC")},
      {5, kRec, Text("#ZZ"), Raw("#ZZ")},
      {5, kRec, {'#', 'A'}, {'#', 'A', 0x81}},
      {5, kRec, {'#'}, Raw("#")},
      {5, 0, Text("#20AC"), Raw("#20AC")},
      {1, kRec, {0xE9}, {0x23, '0', '0', 'E', '9'}},
      {1, kRec, {0x23}, {0x23, 0x23}},
  };
  for (const Case& c : decodes) {
    SCOPED_TRACE(::testing::Message() << "decode case " << (&c - decodes));
    EXPECT_EQ(Decode(c.bytes, c.encoding, c.options), c.chars);
  }
}

TEST(CodePageValidate, FromAndTo) {
  Validation v = ValidateFrom({0x41, 0x81, 0x80}, 5);
  EXPECT_EQ(v.characters, 2u);
  // The triple is position, value and kind. The undefined byte is reported and not counted,
  // leaving 'A' and the euro sign as the 2 characters.
  EXPECT_EQ(v.errors, (std::vector<std::vector<unsigned int>>{{1, 0x81, 0}}));

  // A lone recovery character counts, and the byte after it is tested.
  v = ValidateFrom({'#', 0x81, '#', '#', '#', '2', '0', 'A', 'C', '#'}, 5, kRec);
  EXPECT_EQ(v.characters, 4u);
  EXPECT_EQ(v.errors, (std::vector<std::vector<unsigned int>>{{1, 0x81, 0}}));

  v = ValidateTo({'A', 0x100, 0x20AC}, 5);
  EXPECT_EQ(v.characters, 2u);
  EXPECT_EQ(v.bytes, 2u);
  EXPECT_EQ(v.errors, (std::vector<std::vector<unsigned int>>{{1, 0x100, 0}}));

  v = ValidateTo({'A', 0x100, '#'}, 5, kRec);
  EXPECT_TRUE(v.ok);
  // 'A' takes 1 byte, U+0100 takes the 5 of "#0100", and '#' is doubled to 2, so nothing is left
  // to report as an error.
  EXPECT_EQ(v.bytes, 1u + 5u + 2u);
  EXPECT_EQ(v.characters, v.bytes);
}

// With RECOVERABLE every text survives the round trip, except that a doubled
// recovery byte decodes as the recovery character itself: on the EBCDIC
// pages the character whose byte is 0x23 comes back as '#'.
TEST(CodePageConvert, RecoverableRoundTrip) {
  // Steps of 7 reach characters that a given page has as well as ones it lacks, so both plain
  // bytes and escapes occur. The characters added at the end put recovery characters next to each
  // other and beside control characters.
  Chars text;
  for (unsigned int c = 0; c < 0x600; c += 7) text.push_back(c);
  text.insert(text.end(), {'#', '#', 0x20AC, 0x1A, '#', 0x83, 0x1F});
  for (const Page& page : kPages) {
    SCOPED_TRACE(page.codec);
    // Decoded without kRec to learn which character owns byte 0x23 on this page. With kRec that
    // byte would be read as the start of an escape.
    const Chars at23 = Decode({0x23}, page.number);
    Chars want = text;
    if (!at23.empty() && at23[0] != '#') {
      // Encoding doubles byte 0x23 whichever character it stands for, and decoding the pair gives
      // '#', so that character has to be replaced in the expected text.
      for (unsigned int& c : want) c = c == at23[0] ? '#' : c;
    }
    Bytes bytes = Encode(text, page.number, kRec);
    EXPECT_EQ(Decode(bytes, page.number, kRec), want);
    EXPECT_TRUE(ValidateFrom(bytes, page.number, kRec).ok);
  }
}

}  // namespace codepage_test
