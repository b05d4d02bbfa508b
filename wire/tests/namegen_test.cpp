// 8.3 and long names of Unix names.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "foundation/ZnCheckSum.h"
#include "foundation/ZnSysEncoding.h"
#include "wire/ZnNameGen.h"

namespace namegen_test {

std::string Utf8(const ZnUniString& s) {
  ZnByteBuffer b = s.AsEncoding(46, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

// The mangle suffix digits of a name: base-32 of its checksum, low bits first.
std::string Digits(const char* name, uint32_t count = 2) {
  static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  const uint32_t sum = ZnCheckSum::Sum(ZnUniString::CreateFrom(name, std::strlen(name), 46, 0));
  std::string out;
  for (uint32_t i = 0; i < count; ++i) out += alphabet[(sum >> (5 * i)) & 31];
  return out;
}

struct Names {
  std::string shortName;
  std::string longName;
};

Names Make(const char* unixName, const ZnNameGen::FNConfig* config = nullptr) {
  ZnUniString s, l;
  ZnNameGen::SetNames(ZnCString(unixName), config, s, l);
  return {Utf8(s), Utf8(l)};
}

TEST(NameGen, DefaultSettings) {
  const struct {
    const char* unix;
    std::string shortName;
    std::string longName;
  } cases[] = {
      {"readme.txt", "readme.txt", "readme.txt"},
      {"LongFileName.txt", "LongF~" + Digits("LongFileName.txt") + ".txt", "LongFileName.txt"},
      {"a.b.c", "ab~" + Digits("a.b.c") + ".c", "a.b.c"},
      {"report.html", "repor~" + Digits("report.html") + ".htm", "report.html"},
      {".profile", "~" + Digits(".profile") + ".pro", ".profile"},
      {"aux", "aux_", "aux_"},
      {"Com1.txt", "Com1.txt", "Com1.txt"},
      {"name.", "name", "name"},
      {"...", "_", "_"},
      {".", ".", "."},
      {"..", "..", ".."},
      // A character no SMB name may hold is dropped from both forms, and both
      // are mangled so that neither can pass for "ab.c".
      {"ab*.c", "ab~" + Digits("ab*.c") + ".c", "ab~" + Digits("ab*.c") + ".c"},
      {"ab.c", "ab.c", "ab.c"},
      {"a?b", "ab~" + Digits("a?b"), "ab~" + Digits("a?b")},
      {"a\x01.c", "a~" + Digits("a\x01.c") + ".c", "a\x01.c"},
  };
  for (const auto& c : cases) {
    const Names n = Make(c.unix);
    EXPECT_EQ(n.shortName, c.shortName) << c.unix;
    EXPECT_EQ(n.longName, c.longName) << c.unix;
  }
}

TEST(NameGen, SettingsDecideTheMangling) {
  ZnNameGen::FNConfig none;
  none.manglelength = 0;
  EXPECT_EQ(Make("LongFileName.txt", &none).shortName, "LongFile.txt");

  ZnNameGen::FNConfig upper;
  upper.shortnotupper = 1;
  upper.longnotupper = 1;
  upper.manglechar = '#';
  upper.manglelength = 3;
  const Names n = Make("Mixed.TXT", &upper);
  EXPECT_EQ(n.shortName, "Mixe#" + Digits("Mixed.TXT", 3) + ".TXT");
  EXPECT_EQ(n.longName, "Mixed#" + Digits("Mixed.TXT", 3) + ".TXT");
  EXPECT_EQ(Make("UPPER.TXT", &upper).shortName, "UPPER.TXT");

  ZnNameGen::FNConfig bad;
  bad.longwithbad = 1;
  EXPECT_EQ(Make("a?b", &bad).longName, "ab~" + Digits("a?b"));
}

TEST(NameGen, NamesLostInConversionAreMangled) {
  const unsigned int saved = ZnSysEncoding::filesystem;
  ZnSysEncoding::filesystem = 46;  // UTF-8
  // Two names that are not valid UTF-8 must not end up as one client name.
  const Names a = Make("bad\xFF.txt");
  const Names b = Make("bad\xFE.txt");
  ZnSysEncoding::filesystem = saved;
  EXPECT_NE(a.longName, b.longName);
  EXPECT_NE(a.shortName, b.shortName);
  EXPECT_NE(a.longName.find('~'), std::string::npos);
}

// Kept names must follow a change of settings or of the file-system
// encoding between two lookups of the same Unix names.
TEST(NameGen, KeptNamesFollowSettingsAndEncoding) {
  const unsigned int saved = ZnSysEncoding::filesystem;
  ZnNameGen::FNConfig upper;
  upper.shortnotupper = 1;
  ZnNameGen::FNConfig longDigits;
  longDigits.manglelength = 4;
  const struct {
    const ZnNameGen::FNConfig* config;
    unsigned int encoding;
  } steps[] = {{nullptr, 46}, {&upper, 46}, {&longDigits, 46}, {nullptr, 46}, {nullptr, saved}, {nullptr, 46}};
  const char* const unixNames[] = {"readme.txt", "LongFileName.txt", "Mixed.Case", "bad\xFF.txt", "aux"};
  for (const auto& step : steps) {
    ZnSysEncoding::filesystem = step.encoding;
    for (const char* unixName : unixNames) {
      for (int pass = 0; pass < 2; ++pass) {
        ZnUniString s, l;
        ZnNameGen::SetNamesKept(ZnCString(unixName), step.config, s, l);
        const Names made = Make(unixName, step.config);
        EXPECT_EQ(Utf8(s), made.shortName) << unixName << " pass " << pass;
        EXPECT_EQ(Utf8(l), made.longName) << unixName << " pass " << pass;
      }
    }
  }
  ZnSysEncoding::filesystem = saved;
}

TEST(NameGen, DifferentUnixNamesNeverShareAClientName) {
  const unsigned int saved = ZnSysEncoding::filesystem;
  ZnSysEncoding::filesystem = 46;  // UTF-8
  // Names that lose a forbidden character, hold a control character or are
  // not valid in the file-system encoding, next to the names they resemble.
  const char* const unixNames[] = {"ab*.c",   "ab.c", "ab?.c", "ab|.c",    "a\x01.c",  "a.c",
                                   "a\x7F.c", "a:b",  "ab",    "ab\xFF.c", "ab\xFE.c", "x<y>"};
  std::map<std::string, std::string> longNames;
  std::map<std::string, std::string> shortNames;
  for (const char* unixName : unixNames) {
    const Names n = Make(unixName);
    for (const char c : n.longName) EXPECT_EQ(std::strchr(ZnNameGen::long_bad_chars, c), nullptr) << unixName;
    EXPECT_TRUE(longNames.emplace(n.longName, unixName).second)
        << unixName << " and " << longNames[n.longName] << " both give the long name " << n.longName;
    EXPECT_TRUE(shortNames.emplace(n.shortName, unixName).second)
        << unixName << " and " << shortNames[n.shortName] << " both give the short name " << n.shortName;
  }
  ZnSysEncoding::filesystem = saved;
  // With "long with bad" on the long form of a dropped character is mangled too.
  ZnNameGen::FNConfig bad;
  bad.longwithbad = 1;
  EXPECT_EQ(Make("ab*.c", &bad).longName, "ab~" + Digits("ab*.c") + ".c");
}

// A character beyond 16 bits is two units on the wire: no limit or cut may
// keep one half of it, or clients cannot read the name at all.
TEST(NameGen, CutsNeverSplitASurrogatePair) {
  const unsigned int saved = ZnSysEncoding::filesystem;
  ZnSysEncoding::filesystem = 46;  // UTF-8
  ZnNameGen::FNConfig none;
  none.manglelength = 0;
  const struct {
    const char* unix;
    const ZnNameGen::FNConfig* config;
    std::string shortName;
  } cases[] = {
      // The pair meets the 3-unit extension limit or the 8-unit base limit.
      {"b.xy😀", nullptr, "b~" + Digits("b.xy😀") + ".xy"},
      {"b.xy😀", &none, "b.xy"},
      {"abcdefg😀.txt", &none, "abcdefg.txt"},
      {"abcdefg😀h.txt", &none, "abcdefgh.txt"},
      // The mangled base is cut to five units just inside the pair.
      {"abcd😀xyz.txt", nullptr, "abcd~" + Digits("abcd😀xyz.txt") + ".txt"},
      {"abcdefg😀.txt", nullptr, "abcde~" + Digits("abcdefg😀.txt") + ".txt"},
      // Pairs that fit stay whole, also when they end on a limit.
      {"😀.txt", nullptr, "😀.txt"},
      {"abcdef😀.t😀", nullptr, "abcdef😀.t😀"},
      {"abc😀wxyz.txt", nullptr, "abc😀~" + Digits("abc😀wxyz.txt") + ".txt"},
      // Names without pairs at the same limits.
      {"abcdefgh.txt", nullptr, "abcdefgh.txt"},
      {"abcdefghi.txt", &none, "abcdefgh.txt"},
      {"b.xyzw", nullptr, "b~" + Digits("b.xyzw") + ".xyz"},
  };
  for (const auto& c : cases) {
    const Names n = Make(c.unix, c.config);
    EXPECT_EQ(n.shortName, c.shortName) << c.unix;
    EXPECT_EQ(n.longName, c.unix) << c.unix;
  }
  const struct {
    const char* name;
    const char* shortForm;
  } plain[] = {{"abcdefg😀.txt", "abcdefg.txt"}, {"b.xy😀", "b.xy"}, {"abcdef😀.t😀", "abcdef😀.t😀"}};
  for (const auto& c : plain) {
    const ZnUniString name = ZnUniString::CreateFrom(c.name, std::strlen(c.name), 46, 0);
    EXPECT_EQ(Utf8(ZnNameGen::ToShortName(name)), c.shortForm) << c.name;
  }
  ZnSysEncoding::filesystem = saved;
}

TEST(NameGen, HelpersAndReservedNames) {
  EXPECT_TRUE(ZnNameGen::IsReservedName(ZnUniString("clock$")));
  EXPECT_TRUE(ZnNameGen::IsReservedName(ZnUniString("Lpt1")));
  EXPECT_FALSE(ZnNameGen::IsReservedName(ZnUniString("lpt4")));
  EXPECT_FALSE(ZnNameGen::IsReservedName(ZnUniString("console")));
  EXPECT_EQ(Utf8(ZnNameGen::ToShortName(ZnUniString("my file[1].text"))), "myfile.tex");
  EXPECT_EQ(Utf8(ZnNameGen::ToLongName(ZnUniString("what?  .  "))), "what");
  EXPECT_EQ(Utf8(ZnNameGen::ToLongName(ZnUniString("a<b>.t x "))), "ab.t x");
}

}  // namespace namegen_test
