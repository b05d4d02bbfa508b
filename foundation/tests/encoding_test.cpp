// The encoding registry: numbers, names and aliases, options, the converter
// table and the conversion entry points of ZnUniString.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "foundation/ZnCString.h"
#include "foundation/ZnSysEncoding.h"
#include "foundation/tests/converter_util.h"

namespace encoding_test {

// Keeps the low eight bits of each character, so it suits ASCII text only: 0x20AC would come out
// as the byte 0xAC.
std::string Narrow(const ZnUniString& s) {
  std::string out;
  for (uint32_t i = 0; i < s.Length(); ++i) out.push_back(static_cast<char>(s.CharAt(i)));
  return out;
}

// Splits at each bar, so "A|B" gives A and B. Without a bar the whole text is the single result,
// and an empty text gives one empty name, so element 0 exists for every input.
std::vector<std::string> Names(const std::string& joined) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = joined.find('|', start);
    out.push_back(joined.substr(start, bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

// The number must equal the row's position in kRegistered, because later tests index the table by
// encoding number.
struct Registered {
  unsigned int number;
  const char* names;  // main name first, then the aliases, '|' between
};

// The first name in a row is the one that GetEncodingName and the converter table must report.
// Long rows are adjacent literals that the compiler joins, so each continuation has to begin with
// its own bar. Row 0 lists US-ASCII twice, which merely checks that lookup twice.
const Registered kRegistered[] = {
    {0,
     "US-ASCII|ANSI_X3.4-1968|ISO-IR-6|ANSI_X3.4-1986|ISO_646.IRV:1991|ASCII|ISO646-US"
     "|US-ASCII|US|IBM367|CP367"},
    {1, "IBM037|CP037|CODEPAGE037|037"},
    {2, "IBM1026|CP1026|CODEPAGE1026|1026"},
    {3, "WINDOWS-1250|CP1250|CODEPAGE1250|1250"},
    {4, "WINDOWS-1251|CP1251|CODEPAGE1251|1251"},
    {5, "WINDOWS-1252|CP1252|CODEPAGE1252|1252"},
    {6, "WINDOWS-1253|CP1253|CODEPAGE1253|1253"},
    {7, "WINDOWS-1254|CP1254|CODEPAGE1254|1254"},
    {8, "WINDOWS-1255|CP1255|CODEPAGE1255|1255"},
    {9, "WINDOWS-1256|CP1256|CODEPAGE1256|1256"},
    {10, "WINDOWS-1257|CP1257|CODEPAGE1257|1257"},
    {11, "WINDOWS-1258|CP1258|CODEPAGE1258|1258"},
    {12, "IBM437|CP437|CODEPAGE437|437"},
    {13, "IBM500|CP500|CODEPAGE500|500"},
    {14, "IBM737|CP737|CODEPAGE737|737"},
    {15, "IBM775|CP775|CODEPAGE775|775"},
    {16, "IBM850|CP850|CODEPAGE850|850"},
    {17, "IBM852|CP852|CODEPAGE852|852"},
    {18, "IBM855|CP855|CODEPAGE855|855"},
    {19, "IBM857|CP857|CODEPAGE857|857"},
    {20, "IBM860|CP860|CODEPAGE860|860"},
    {21, "IBM861|CP861|CODEPAGE861|861"},
    {22, "IBM862|CP862|CODEPAGE862|862"},
    {23, "IBM863|CP863|CODEPAGE863|863"},
    {24, "IBM864|CP864|CODEPAGE864|864"},
    {25, "IBM865|CP865|CODEPAGE865|865"},
    {26, "IBM866|CP866|CODEPAGE866|866"},
    {27, "IBM869|CP869|CODEPAGE869|869"},
    {28, "IBM874|CP874|CODEPAGE874|874"},
    {29, "IBM875|CP875|CODEPAGE875|875"},
    {30,
     "ISO-8859-1|ISO88591|ISO8859-1|ISO_8859-1:1987|ISO-IR-100|ISO_8859-1|ISO 8859-1|LATIN1"
     "|L1|IBM819|CP819|CSISOLATIN1|EN_US|EN-US|EN"},
    {31, "ISO-8859-14|ISO885914|ISO_8859-14:1987|ISO_8859-14|ISO8859-14|ISO 8859-14"},
    {32, "ISO-8859-15|ISO885915|ISO_8859-15:1987|ISO_8859-15|ISO8859-15|ISO 8859-15"},
    {33,
     "ISO-8859-2|ISO88592|ISO_8859-2:1987|ISO_8859-2|ISO8859-2|ISO 8859-2|ISO-IR-101|LATIN2"
     "|L2|CSISOLATIN2"},
    {34,
     "ISO-8859-3|ISO88593|ISO_8859-3:1987|ISO_8859-3|ISO8859-3|ISO 8859-3|ISO-IR-109|LATIN3"
     "|L3|CSISOLATIN3"},
    {35,
     "ISO-8859-4|ISO88594|ISO_8859-4:1987|ISO_8859-4|ISO8859-4|ISO 8859-4|ISO-IR-110|LATIN4"
     "|L4|CSISOLATIN4"},
    {36,
     "ISO-8859-5|ISO88595|ISO_8859-5:1987|ISO_8859-5|ISO8859-5|ISO 8859-5|ISO-IR-144|CYRILLIC"
     "|CSISOLATINCYRILLIC"},
    {37,
     "ISO-8859-6|ISO88596|ISO_8859-6:1987|ISO_8859-6|ISO8859-6|ISO 8859-6|ISO-IR-127|ECMA-114"
     "|ASMO-708|ARABIC|CSISOLATINARABIC"},
    {38,
     "ISO-8859-7|ISO88597|ISO_8859-7:1987|ISO_8859-7|ISO8859-7|ISO 8859-7|ISO-IR-126|ELOT_928"
     "|ECMA-118|GREEK|GREEK8|CSISOLATINGREEK"},
    {39,
     "ISO-8859-8|ISO88598|ISO_8859-8:1987|ISO_8859-8|ISO8859-8|ISO 8859-8|ISO-IR-138|HEBREW"
     "|CSISOLATINHEBREW"},
    {40,
     "ISO-8859-9|ISO88599|ISO_8859-9:1987|ISO_8859-9|ISO8859-9|ISO 8859-9|ISO-IR-148|LATIN5"
     "|L5|CSISOLATIN5"},
    {41, "SHIFT_JIS|SJIS|MS_KANJI|CSSHIFTJIS|JA_JP.SJIS"},
    {42, "EUC-JP|CSEUCPKDFMTJAPANESE|EUC|JA_JP.EUC|JA_JP|JA-JP|JA|JP"},
    {43, "UNICODE MSB|UNICODEMSB|UNICODE-MSB"},
    {44, "UNICODE LSB|UNICODELSB|UNICODE-LSB"},
    {45, "UNICODE LOCAL|UNICODELOCAL|UNICODE-LOCAL"},
    {46, "UTF-8|UNICODE-1-1-UTF-8|UTF8"},
};

TEST(EncodingRegistry, EveryNameAndAliasGivesItsNumber) {
  unsigned int expected = 0;
  for (const Registered& row : kRegistered) {
    // Requires the rows to run 0, 1, 2 and so on without a gap, and stops at the first one out of
    // place, since the rest would then be misaligned.
    ASSERT_EQ(row.number, expected++);
    const std::vector<std::string> names = Names(row.names);
    EXPECT_STREQ(ZnCodesetConverter::GetEncodingName(row.number), names[0].c_str());
    for (const std::string& name : names) {
      EXPECT_EQ(ZnCodesetConverter::GetEncoding(name.c_str()), row.number) << name;
      std::string lower = name;
      // The cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF, and plain char may be signed.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(ZnUniString::GetEncoding(lower.c_str()), row.number) << lower;
    }
  }
  // With numbers 0 to 46 in use, 47 is the first free one; it is also what a failed lookup returns
  // in the tests below.
  EXPECT_EQ(expected, 47u);
}

TEST(EncodingRegistry, LookupByName) {
  // Case is ignored but spacing counts: "iso 8859-1" is a listed alias, while "UTF 8" and "utf-8"
  // with a trailing blank match nothing. Digits are not read as an encoding number either; "1000"
  // fails because no row lists it, whereas "1026" is an alias in row 2.
  const struct {
    const char* name;
    unsigned int number;
  } cases[] = {
      {"iso 8859-1", 30}, {"Latin1", 30}, {"en_us", 30}, {"utf8", 46},        {"UTF 8", 47}, {"", 47},
      {"utf-8 ", 47},     {"SJIS", 41},   {"ja_jp", 42}, {"unicode lsb", 44}, {"1000", 47},  {"\xC3\xA9", 47},
  };
  for (const auto& c : cases) EXPECT_EQ(ZnCodesetConverter::GetEncoding(c.name), c.number) << c.name;
  EXPECT_EQ(ZnCodesetConverter::GetEncoding(nullptr), 47u);
  // A failed lookup registers nothing.
  EXPECT_EQ(ZnCodesetConverter::GetEncoding("no-such-encoding"), 47u);
  EXPECT_EQ(ZnCodesetConverter::GetEncoding("no-such-encoding"), 47u);
}

TEST(EncodingRegistry, OptionsByName) {
  EXPECT_EQ(ZnCodesetConverter::GetEncOption("ADDBYTEORDERMARKER"), 1u);
  EXPECT_EQ(ZnCodesetConverter::GetEncOption("RECOVERABLE"), 2u);
  EXPECT_EQ(ZnUniString::GetEncOption("recoverable"), 2u);
  EXPECT_EQ(ZnCodesetConverter::GetEncOption("AddByteOrderMarker"), 1u);
  // For options the answer to an unknown or null name is 4, not the 47 used for encodings.
  EXPECT_EQ(ZnCodesetConverter::GetEncOption("BOM"), 4u);
  EXPECT_EQ(ZnCodesetConverter::GetEncOption(nullptr), 4u);
  // The constructor argument is not a length: after two names are added to the new list, it holds
  // two.
  ZnDList<ZnUniString> names(10);
  ZnCodesetConverter::ListSupportedEncOptions(names);
  ASSERT_EQ(names.Length(), 2u);
  EXPECT_EQ(Narrow(*Member(0, names)), "ADDBYTEORDERMARKER");
}

TEST(EncodingRegistry, NamesAndLocales) {
  EXPECT_STREQ(ZnUniString::GetEncodingName(44), "UNICODE LSB");
  EXPECT_EQ(ZnUniString::GetEncodingName(47), nullptr);
  EXPECT_EQ(ZnUniString::GetEncodingName(1000), nullptr);

  // Five letters and a terminator fill the buffer exactly. It starts without any zero byte, so the
  // string comparison below holds only if the call writes the terminator itself.
  char locale[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  // The return value is the registered upper-case alias, while the buffer receives the form with a
  // lower-case language part.
  EXPECT_STREQ(ZnUniString::GetEncodingLocale(42, locale), "JA_JP");
  EXPECT_STREQ(locale, "ja_JP");
  EXPECT_STREQ(ZnUniString::GetEncodingLocale(30, locale), "EN_US");
  EXPECT_STREQ(locale, "en_US");
  // The buffer is optional; a null one still yields the alias.
  EXPECT_STREQ(ZnUniString::GetEncodingLocale(30, nullptr), "EN_US");
  // Copies the terminator as well. Encodings without a locale, and numbers out of range, must
  // return null and leave this text alone.
  std::memcpy(locale, "keep!", 6);
  for (unsigned int encoding : {0u, 41u, 46u, 47u, 99u}) {
    EXPECT_EQ(ZnUniString::GetEncodingLocale(encoding, locale), nullptr) << encoding;
  }
  EXPECT_STREQ(locale, "keep!");
  for (unsigned int encoding = 0; encoding < 47; ++encoding) {
    // Only two encodings have a locale. Number 41 has none, although JA_JP.SJIS is among its
    // aliases.
    const char* expected = encoding == 30 ? "EN_US" : encoding == 42 ? "JA_JP" : nullptr;
    EXPECT_STREQ(ZnCodesetConverter::GetEncodingLocale(encoding), expected) << encoding;
  }
}

TEST(EncodingRegistry, ListSupportedEncodingsAppends) {
  ZnDList<ZnUniString> names(10);
  names.Insert(ZnUniString("already there"));
  ZnCodesetConverter::ListSupportedEncodings(names);
  // One entry was there before and 47 main names are appended behind it.
  ASSERT_EQ(names.Length(), 48u);
  ZnDListIterator<ZnUniString> it(names);
  // The iterator starts before the first element, so this step lands on the entry inserted above
  // and the loop's first step reaches encoding 0.
  it++;
  unsigned int number = 0;
  while (it++) {
    EXPECT_EQ(Narrow(*it.Current()), Names(kRegistered[number].names)[0]);
    ++number;
  }
  // The earlier entry shifts every encoding by one place: number 0 is at index 1 and number 46 at
  // index 47.
  EXPECT_EQ(Narrow(*Member(1, names)), "US-ASCII");
  EXPECT_EQ(Narrow(*Member(47, names)), "UTF-8");
}

TEST(EncodingRegistry, ConverterTable) {
  ZnDVector<ZnCodesetConverter::Functions>& table = ZnCodesetConverter::GetConverterTable();
  // One row for each of the 47 encodings, and a last row at index 47 that stands for any invalid
  // number.
  ASSERT_EQ(table.Size(), 48u);
  for (unsigned int encoding = 0; encoding < 47; ++encoding) {
    const ZnCodesetConverter::Functions& row = ZnCodesetConverter::GetConverter(encoding);
    // Comparing addresses shows that GetConverter returns a reference into the shared table and
    // not a copy of the row.
    EXPECT_EQ(&row, &table[encoding]);
    EXPECT_NE(row.to, nullptr);
    EXPECT_NE(row.from, nullptr);
    EXPECT_NE(row.validateto, nullptr);
    EXPECT_NE(row.validatefrom, nullptr);
    EXPECT_STREQ(row.name, Names(kRegistered[encoding].names)[0].c_str());
  }
  // A number far outside the table must be led to the last row instead of being used as an index.
  // That row has no name, but its functions are set, so a caller can call them without a null
  // check.
  const ZnCodesetConverter::Functions& invalid = ZnCodesetConverter::GetConverter(12345);
  EXPECT_EQ(&invalid, &table[47]);
  EXPECT_EQ(invalid.name, nullptr);
  EXPECT_EQ(invalid.to, &ZnCodesetConverter::invalidto);
  EXPECT_EQ(invalid.from, &ZnCodesetConverter::invalidfrom);
}

TEST(EncodingRegistry, ReverseLookupOfNumbers) {
  ZnCStringRegistry& registry = ZnCodesetConverter::GetAtomRegistry();
  ZnUniString name("unchanged");
  EXPECT_TRUE(registry.WhatIs(43, name));
  const std::string found = Narrow(name);
  // Three names share number 43 and the reverse lookup may find whichever it likes, so a caller
  // cannot count on getting the main name.
  EXPECT_TRUE(found == "UNICODE MSB" || found == "UNICODEMSB" || found == "UNICODE-MSB") << found;
  // The successful lookup overwrote the string, so it is reset before testing that a failed one
  // leaves it untouched.
  name = ZnUniString("unchanged");
  EXPECT_FALSE(registry.WhatIs(47, name));
  EXPECT_EQ(Narrow(name), "unchanged");
}

// Tries both 99 and 47, the number a failed name lookup returns, so an unchecked lookup result
// ends in empty text and not in a crash.
TEST(EncodingEntryPoints, UnknownEncodingGivesEmptyResults) {
  ZnByteBuffer bytes = Buf(Raw("abc"));
  EXPECT_EQ(ZnUniString::CreateFrom(bytes, 99, 0).Length(), 0u);
  EXPECT_EQ(ZnUniString::CreateFrom(bytes.Data(), bytes.Length(), 47, 0).Length(), 0u);
  ZnByteBuffer out = ZnUniString("abc").AsEncoding(99, 0);
  EXPECT_EQ(out.Length(), 0u);
  ASSERT_NE(out.Data(), nullptr);
  // The length is 0, yet two zero bytes can be read. They end the data for a reader of single
  // bytes as well as for one of 16-bit characters.
  EXPECT_EQ(out.Data()[0], 0);
  EXPECT_EQ(out.Data()[1], 0);
  // True here does not mean the encoding exists: converting from 99 yields nothing, as shown
  // above.
  EXPECT_TRUE(ZnUniString::IsValid(Buf(Bytes{0xFF}), 99, 0));
}

TEST(EncodingEntryPoints, EmptyStringEncodesToTwoZeroBytes) {
  ZnByteBuffer out = ZnUniString().AsEncoding(46, 0);
  EXPECT_EQ(out.Length(), 0u);
  ASSERT_NE(out.Data(), nullptr);
  EXPECT_EQ(out.Data()[0], 0);
  EXPECT_EQ(out.Data()[1], 0);
}

TEST(EncodingEntryPoints, CTextIsUTF8) {
  EXPECT_EQ(ZnUniString(static_cast<const char*>(nullptr)).Length(), 0u);
  EXPECT_EQ(ZnUniString("").Length(), 0u);
  // Six bytes become three characters: 0x68 alone, C3 A9 as 0xE9, and E2 82 AC as 0x20AC.
  EXPECT_EQ(CharsOf(ZnUniString("h\xC3\xA9\xE2\x82\xAC")), Chars({'h', 0xE9, 0x20AC}));
}

TEST(EncodingEntryPoints, CreateFromUnsigned) {
  EXPECT_EQ(Narrow(ZnUniString::CreateFromUnsigned(0)), "0");
  // The largest 32-bit value needs ten digits and would turn negative if it passed through a
  // signed int.
  EXPECT_EQ(Narrow(ZnUniString::CreateFromUnsigned(4294967295u)), "4294967295");
  EXPECT_EQ(Narrow(ZnUniString::CreateFromUnsigned(1000)), "1000");
}

TEST(EncodingEntryPoints, IsValid) {
  // C3 A9 is a complete two-byte sequence, while 41 C3 ends after a lead byte. The single byte E9
  // is above 0x7F and so fails as US-ASCII, number 0, but is a letter in ISO-8859-1, number 30.
  EXPECT_TRUE(ZnUniString::IsValid(Buf(Bytes{0xC3, 0xA9}), 46, 0));
  EXPECT_FALSE(ZnUniString::IsValid(Buf(Bytes{0x41, 0xC3}), 46, 0));
  EXPECT_FALSE(ZnUniString::IsValid(Buf(Bytes{0xE9}), 0, 0));
  EXPECT_TRUE(ZnUniString::IsValid(Buf(Bytes{0xE9}), 30, 0));
}

TEST(EncodingEntryPoints, ValidateFromSetsBytesFromCharacters) {
  ZnCodesetConverter::ValidationInfo info;
  // The first three bytes form 0x20AC and the last is the letter A, so four bytes hold two
  // characters.
  const unsigned char text[] = {0xE2, 0x82, 0xAC, 0x41};
  EXPECT_TRUE(ZnCodesetConverter::ValidateFrom(text, 4, info, 46, 0));
  EXPECT_EQ(info.characters, 2u);
  EXPECT_EQ(info.bytes, 4u);
}

TEST(EncodingSysDefaults, EveryFamilyStartsAsLatin1) {
  for (unsigned int encoding :
       {ZnSysEncoding::filesystem, ZnSysEncoding::userdb, ZnSysEncoding::dnsname, ZnSysEncoding::interfacename,
        ZnSysEncoding::passwordcrypt, ZnSysEncoding::sysinfo, ZnSysEncoding::inetaddr, ZnSysEncoding::shell}) {
    // 30 is ISO-8859-1 in kRegistered.
    EXPECT_EQ(encoding, 30u);
  }
  for (unsigned int options : {ZnSysEncoding::filesystemopt, ZnSysEncoding::userdbopt, ZnSysEncoding::dnsnameopt,
                               ZnSysEncoding::interfacenameopt, ZnSysEncoding::passwordcryptopt,
                               ZnSysEncoding::sysinfoopt, ZnSysEncoding::inetaddropt, ZnSysEncoding::shellopt}) {
    EXPECT_EQ(options, 0u);
  }
}

}  // namespace encoding_test
