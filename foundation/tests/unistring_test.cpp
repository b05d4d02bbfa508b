/*
 * Exercises ZnUniString from storage to text handling: shared copies, editing, searching,
 * substitution, case mapping, number parsing, and splitting into and joining from lists. Strings
 * are built unit by unit from UTF-16 literals and turned back the same way for comparison, so no
 * text decoding affects the results. Several tests keep a second string sharing the same text and
 * check that changing the first leaves it alone.
 */
#include "foundation/ZnUniString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ZnDList.h"

namespace unistring_test {

// Serves two purposes: the searches return it for "not found", and SubString takes it as a length
// meaning "to the end".
constexpr uint32_t kNone = 0xFFFFFFFF;

// Builds a string from 16-bit units, independent of any text decoding.
ZnUniString S(const std::u16string& units) {
  ZnUniString s;
  for (char16_t c : units) s.Append(static_cast<uint16_t>(c));
  return s;
}

std::u16string U(const ZnUniString& s) {
  std::u16string out;
  for (uint32_t i = 0; i < s.Length(); ++i) out.push_back(static_cast<char16_t>(s.CharAt(i)));
  return out;
}

// The iterator starts before the first item. Each it++ steps forward and tells whether an item is
// there, so Current is read only after a successful step.
std::vector<std::u16string> Items(ZnDList<ZnUniString>& list) {
  std::vector<std::u16string> out;
  ZnDListIterator<ZnUniString> it(list);
  while (it++) out.push_back(U(*it.Current()));
  return out;
}

TEST(UniStringStorage, EmptyStringsAreEqualAndHashToZero) {
  ZnUniString none;
  // One string never held text and the other lost it. Both must compare and hash alike, or equal
  // keys could land in different hash buckets.
  ZnUniString emptied = S(u"abc");
  emptied.Truncate(0);
  EXPECT_EQ(none.Length(), 0u);
  EXPECT_TRUE(none == emptied);
  EXPECT_EQ(HashValue(none), 0u);
  EXPECT_EQ(HashValue(emptied), 0u);
}

TEST(UniStringStorage, HashTakesHighByteThenLowByte) {
  // U+0102: h = (0 * 9 + 0x01) * 9 + 0x02 = 11, whatever the host order.
  EXPECT_EQ(HashValue(S(u"\u0102")), 11u);
  EXPECT_EQ(HashValue(S(u"A")), 0x41u);
}

TEST(UniStringStorage, CopiesShareUntilWritten) {
  ZnUniString a = S(u"abc");
  ZnUniString b = a;
  // The write must give b a buffer of its own first, or the x would show up in a.
  b.Set(0, 'x');
  EXPECT_EQ(U(a), u"abc");
  EXPECT_EQ(U(b), u"xbc");
  ZnUniString c = a;
  c.Truncate(3);  // same length: stays shared, no copy made
  c.Pad(5, ' ');
  EXPECT_EQ(U(a), u"abc");
  EXPECT_EQ(U(c), u"abc  ");
}

TEST(UniStringStorage, PadTruncateAndEditing) {
  ZnUniString s = S(u"ab");
  // Pad sets the exact length in both directions: it fills up to 5 here and cuts down to 1 below.
  s.Pad(5, ' ');
  EXPECT_EQ(U(s), u"ab   ");
  s.Pad(1, ' ');
  EXPECT_EQ(U(s), u"a");

  ZnUniString t = S(u"hello");
  // The arguments are a start and a count, so three characters go from index 1 and "h" meets "o".
  t.Remove(1, 3);
  EXPECT_EQ(U(t), u"ho");
  // The text grows from "ho" to "<ho", then "<ho>", and "ell" at index 2 completes "<hello>".
  t.Insert(0, S(u"<"));
  t.Insert(t.Length(), S(u">"));
  t.Insert(2, S(u"ell"));
  EXPECT_EQ(U(t), u"<hello>");
  // The source is also the target, so its text must not be disturbed before it has been copied.
  // The result is "<", then the whole old text, then the old rest "hello>".
  t.Insert(1, t);  // inserting a string into itself
  EXPECT_EQ(U(t), u"<<hello>hello>");

  EXPECT_EQ(U(S(u"ab") + S(u"") + S(u"cd")), u"abcd");
  EXPECT_EQ(U(S(u"abcdef").SubString(2, 3)), u"cde");
  EXPECT_EQ(U(S(u"abcdef").SubString(2, kNone)), u"cdef");
  // A start equal to the length is allowed and gives an empty string.
  EXPECT_EQ(S(u"abcdef").SubString(6, kNone).Length(), 0u);
  EXPECT_FALSE(S(u"ab") == S(u"aB"));
  EXPECT_FALSE(S(u"ab") == S(u"abc"));
}

TEST(UniStringSearch, CharactersAndPatterns) {
  ZnUniString ab = S(u"ab");
  // An empty pattern is found at the start position while that lies inside the text; at the end,
  // index 2 here, it is not found.
  EXPECT_EQ(ab.SearchFrom(0, S(u"")), 0u);
  EXPECT_EQ(ab.SearchFrom(1, S(u"")), 1u);
  EXPECT_EQ(ab.SearchFrom(2, S(u"")), kNone);
  // The pattern is longer than the text, a case where an unsigned length difference of 2 - 3 would
  // wrap.
  EXPECT_EQ(ab.SearchFrom(0, S(u"abc")), kNone);

  ZnUniString abab = S(u"abab");
  EXPECT_EQ(abab.SearchFrom(1, S(u"ab")), 2u);
  EXPECT_EQ(abab.SearchFrom(3, S(u"ab")), kNone);
  EXPECT_EQ(abab.SearchFrom(1, uint16_t('a')), 2u);
  EXPECT_EQ(abab.SearchFrom(4, uint16_t('a')), kNone);
  // The position is where the match must end, not where it may start. From 4 the pair at index 2
  // just fits; from 3 it would reach too far, so index 0 is found; from 1 there is no room for two
  // characters.
  EXPECT_EQ(abab.SearchReverseFrom(4, S(u"ab")), 2u);
  EXPECT_EQ(abab.SearchReverseFrom(3, S(u"ab")), 0u);
  EXPECT_EQ(abab.SearchReverseFrom(1, S(u"ab")), kNone);

  EXPECT_EQ(S(u"  \tx ").SearchFirstNotIn(S(u" \t")), 3u);
  EXPECT_EQ(S(u" \t ").SearchFirstNotIn(S(u" \t")), kNone);
  EXPECT_EQ(ZnUniString().SearchFirstNotIn(S(u" ")), kNone);
}

TEST(UniStringSearch, SubstituteDoesNotRescanInsertedText) {
  ZnUniString s = S(u"a%x%b%x%");
  // The new text contains the old text twice, so a search that resumed inside it would never
  // finish.
  EXPECT_EQ(s.Substitute(S(u"%x%"), S(u"%x%%x%")), 2);
  EXPECT_EQ(U(s), u"a%x%%x%b%x%%x%");

  ZnUniString t = S(u"aaa");
  EXPECT_EQ(t.Substitute(S(u"a"), S(u"")), 3);
  EXPECT_EQ(t.Length(), 0u);

  ZnUniString u = S(u"%%USERNAME%% and %%USERNAME%%");
  ZnUniString shared = u;
  EXPECT_EQ(u.Substitute(S(u"%%USERNAME%%"), S(u"bob")), 2);
  EXPECT_EQ(U(u), u"bob and bob");
  EXPECT_EQ(U(shared), u"%%USERNAME%% and %%USERNAME%%");
}

TEST(UniStringSearch, SubstituteOfEmptyOldTextChangesNothing) {
  ZnUniString s = S(u"abc");
  // SearchFrom finds an empty pattern right where it starts, so a plain search-and-replace loop
  // would keep inserting the x. The count of 0 shows that nothing is replaced.
  EXPECT_EQ(s.Substitute(S(u""), S(u"x")), 0);
  EXPECT_EQ(U(s), u"abc");
}

TEST(UniStringCase, LatinOneRules) {
  struct Row {
    uint16_t c, lower, upper;
  };
  // Upper and lower forms lie 0x20 apart here, but 0xD7 and 0xF7 sit inside the letter ranges
  // without being letters and must stay. 0xFF goes up to 0x178, outside Latin-1, while 0xDF and
  // 0xB5 map to themselves.
  const Row rows[] = {
      {'A', 'a', 'A'},    {'z', 'z', 'Z'},    {'@', '@', '@'},     {0xC0, 0xE0, 0xC0},
      {0xD7, 0xD7, 0xD7}, {0xDE, 0xFE, 0xDE}, {0xDF, 0xDF, 0xDF},  {0xE0, 0xE0, 0xC0},
      {0xF7, 0xF7, 0xF7}, {0xFE, 0xFE, 0xDE}, {0xFF, 0xFF, 0x178}, {0xB5, 0xB5, 0xB5},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ZnUniString::Lower(r.c), r.lower) << std::hex << r.c;
    EXPECT_EQ(ZnUniString::Upper(r.c), r.upper) << std::hex << r.c;
  }
}

TEST(UniStringCase, MatchCaselessAndOrder) {
  EXPECT_TRUE(S(u"ABC").MatchCaseless(S(u"abc")));
  EXPECT_FALSE(S(u"abc").MatchCaseless(S(u"abcd")));
  EXPECT_TRUE(ZnCaseLessCompare(S(u"\u00C9T\u0411"), S(u"\u00E9t\u0431")));
  EXPECT_FALSE(ZnCaseLessCompare(S(u"a"), S(u"b")));

  // The first differing unit decides; if there is none, the shorter string comes first. Equal
  // strings are not less than each other, as sorting requires.
  EXPECT_TRUE(S(u"ab") < S(u"b"));
  EXPECT_TRUE(S(u"a") < S(u"ab"));
  EXPECT_FALSE(S(u"b") < S(u"ab"));
  EXPECT_FALSE(S(u"ab") < S(u"ab"));
  EXPECT_FALSE(S(u"ab") < S(u"a"));
  EXPECT_TRUE(S(u"B") < S(u"a"));  // code units, no folding
  EXPECT_TRUE(S(u"z") < S(u"\u0100"));
}

// The copies fold every character and leave the string they share a buffer
// with as it was.
TEST(UniStringCase, LoweredAndUpperedCopies) {
  const ZnUniString mixed = S(u"Ab\u00C9\u0411z1");
  const ZnUniString shared = mixed;
  EXPECT_EQ(mixed.Lowered(), S(u"ab\u00E9\u0431z1"));
  EXPECT_EQ(mixed.Uppered(), S(u"AB\u00C9\u0411Z1"));
  EXPECT_EQ(shared, S(u"Ab\u00C9\u0411z1"));
  EXPECT_EQ(ZnUniString().Lowered().Length(), 0u);
}

TEST(UniStringNumbers, DecimalParsing) {
  // Parsing takes an optional minus for signed results and stops at the first character that is
  // not a digit. A plus sign or a leading space therefore gives 0.
  EXPECT_EQ(S(u"-12x").AsInt32(), -12);
  EXPECT_EQ(S(u"-").AsInt32(), 0);
  EXPECT_EQ(S(u"+5").AsInt32(), 0);
  EXPECT_EQ(S(u" 5").AsInt32(), 0);
  EXPECT_EQ(ZnUniString().AsInt32(), 0);
  // Overflow wraps instead of failing: 4294967295 is -1 in 32 bits, and its negation is 1.
  EXPECT_EQ(S(u"4294967295").AsInt32(), -1);
  EXPECT_EQ(S(u"2147483648").AsInt32(), INT32_MIN);
  EXPECT_EQ(S(u"-4294967295").AsInt32(), 1);
  // The unsigned parsers do not accept a minus, so it ends the number before any digit.
  EXPECT_EQ(S(u"-5").AsUint32(), 0u);
  EXPECT_EQ(S(u"4294967296").AsUint32(), 0u);
  EXPECT_EQ(S(u"4294967295").AsUint32(), 4294967295u);
  // 65537 modulo 65536 is 1.
  EXPECT_EQ(S(u"65537").AsUint16(), 1u);
  EXPECT_EQ(S(u"18446744073709551615").AsUint64(), UINT64_MAX);
  EXPECT_EQ(S(u"18446744073709551616").AsUint64(), 0u);
  EXPECT_EQ(S(u"0042 ").AsUint32(), 42u);
}

TEST(UniStringNumbers, UnicodeDigits) {
  struct Row {
    std::u16string text;
    uint32_t value;
  };
  // A digit counts by its place in its own block, and blocks may follow one another in one number:
  // the last row goes 1, 15, 152. A character outside the known blocks ends the number, which
  // gives 0 when it comes first.
  const Row rows[] = {
      {u"\u0661\u0662", 12},        // Arabic-Indic
      {u"\u00B2", 2},               // superscript two
      {u"\u00B9\u00B3", 13},        // superscripts one, three
      {u"\u0BE7\u0BEF", 19},        // Tamil, no zero
      {u"\u0BE6", 0},               // not a Tamil digit here
      {u"\u2070\u2074\u2079", 49},  // superscripts
      {u"\u2080\u2089", 9},         // subscripts
      {u"\uFF11\uFF10", 10},        // fullwidth
      {u"\u0F20\u0F29", 9},         // Tibetan
      {u"\u0966\u096F", 9},         // Devanagari
      {u"\u0E59\u0ED9", 99},        // Thai, Lao
      {u"\u066A", 0},               // just past a block
      {u"\u065F", 0},               // just before a block
      {u"1\u06F52", 152},           // blocks mix
  };
  for (const Row& r : rows) EXPECT_EQ(S(r.text).AsUint32(), r.value) << r.value;
}

TEST(UniStringList, SplitCases) {
  struct Row {
    std::u16string text;
    std::vector<std::u16string> pieces;
  };
  // Text with n separators gives n + 1 pieces, empty ones included, except that empty text gives
  // no pieces at all.
  const Row rows[] = {
      {u"", {}},          {u"abc", {u"abc"}},   {u"a,,b", {u"a", u"", u"b"}}, {u"a,", {u"a", u""}},
      {u",", {u"", u""}}, {u",a", {u"", u"a"}},
  };
  for (const Row& r : rows) {
    ZnDList<ZnUniString> list(10);
    Split(S(r.text), list, ',');
    EXPECT_EQ(Items(list), r.pieces);
  }
  // Appends without emptying the list first.
  ZnDList<ZnUniString> list(10);
  list.Insert(S(u"x"));
  Split(S(u"y:z"), list, ':');
  EXPECT_EQ(Items(list), (std::vector<std::u16string>{u"x", u"y", u"z"}));
}

TEST(UniStringList, JoinCases) {
  ZnDList<ZnUniString> empty(10);
  EXPECT_EQ(Join(empty, ',').Length(), 0u);
  EXPECT_EQ(Join(empty, S(u", ")).Length(), 0u);

  ZnDList<ZnUniString> list(10);
  list.Insert(S(u"a"));
  list.Insert(S(u""));
  list.Insert(S(u"b"));
  // The empty middle item still gets a separator on each side, hence two in a row.
  EXPECT_EQ(U(Join(list, ',')), u"a,,b");
  EXPECT_EQ(U(Join(list, S(u"--"))), u"a----b");

  ZnDList<ZnUniString> one(10);
  one.Insert(S(u"only"));
  EXPECT_EQ(U(Join(one, ',')), u"only");

  // Split and Join undo each other.
  ZnDList<ZnUniString> pieces(10);
  // Four separators give five pieces, of which the first, third and last are empty. Dropping any
  // of them would lose a comma in the joined text.
  Split(S(u",x,,y,"), pieces, ',');
  EXPECT_EQ(U(Join(pieces, ',')), u",x,,y,");
}

}  // namespace unistring_test
