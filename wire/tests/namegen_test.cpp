// 8.3 and long names of Unix names.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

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
  // Whole names only: prefixes and longer names of a device are no device.
  const std::pair<const char*, bool> devices[] = {
      {"clock$", true}, {"Lpt1", true}, {"lpt4", false}, {"console", false}, {"con", true}, {"co", false},
      {"conx", false},  {"com", false}, {"COM1", true},  {"clock", false},   {"", false},   {"nul.", false}};
  for (const auto& [name, reserved] : devices)
    EXPECT_EQ(ZnNameGen::IsReservedName(ZnUniString(name)), reserved) << name;
  EXPECT_EQ(Utf8(ZnNameGen::ToShortName(ZnUniString("my file[1].text"))), "myfile.tex");
  EXPECT_EQ(Utf8(ZnNameGen::ToLongName(ZnUniString("what?  .  "))), "what");
  EXPECT_EQ(Utf8(ZnNameGen::ToLongName(ZnUniString("a<b>.t x "))), "ab.t x");
}

// The form a device name is listed under, and the mangled names that stand
// in for it where another file has that form.
TEST(NameGen, DeviceFormsAndTheirMangledNames) {
  const std::pair<const char*, bool> forms[] = {{"CON_", true},      {"nul_", true},   {"Clock$_", true},
                                                {"_", true},         {"CON", false},   {"CON__", false},
                                                {"con_.txt", false}, {"com5_", false}, {"", false}};
  for (const auto& [name, form] : forms) EXPECT_EQ(ZnNameGen::IsDeviceForm(ZnUniString(name)), form) << name;
  ZnNameGen::FNConfig none;
  none.manglelength = 0;
  const struct {
    const char* unix;
    const ZnNameGen::FNConfig* config;
    std::string shortName;
    std::string longName;
  } cases[] = {
      {"CON", nullptr, "CON~" + Digits("CON"), "CON~" + Digits("CON")},
      {"con..", nullptr, "con~" + Digits("con.."), "con~" + Digits("con..")},
      {"CLOCK$", nullptr, "CLOCK~" + Digits("CLOCK$"), "CLOCK$~" + Digits("CLOCK$")},
      {"CON", &none, "CON_", "CON_"},
  };
  for (const auto& c : cases) {
    ZnUniString s, l;
    ZnNameGen::SetMangledNames(ZnCString(c.unix), c.config, s, l);
    EXPECT_EQ(Utf8(s), c.shortName) << c.unix;
    EXPECT_EQ(Utf8(l), c.longName) << c.unix;
  }
}

}  // namespace namegen_test

namespace namegen_filter_test {

using namegen_test::Utf8;

ZnUniString FromUtf8(const std::string& s) { return ZnUniString::CreateFrom(s.data(), s.size(), 46, 0); }

// The filter may pass by an entry only when neither of its names matches:
// every Unix name against every wanted name, under settings and encodings
// that change the names, must agree with the names SetNames makes.
TEST(NameGenFilter, RulesOutOnlyNamesThatCannotMatch) {
  const unsigned int savedEncoding = ZnSysEncoding::filesystem;
  const unsigned int savedOptions = ZnSysEncoding::filesystemopt;
  const std::vector<std::string> unixNames = {"readme.txt",
                                              "README.TXT",
                                              "ReadMe.Txt",
                                              "readme.tx",
                                              "readmex.txt",
                                              "LongFileName.txt",
                                              "longfilename.txt",
                                              "con",
                                              "Con",
                                              "con.txt",
                                              "name.",
                                              "name",
                                              "...",
                                              "a b.txt",
                                              "ab.txt",
                                              "a.b.c",
                                              "abc",
                                              "k.txt",
                                              "K.txt",
                                              "s.txt",
                                              "\xE2\x84\xAA.txt",  // U+212A KELVIN SIGN, 'k' in some case tables
                                              "\xC5\xBF.txt",      // U+017F LONG S, whose upper case is 'S'
                                              "\xC4\xB0.txt",      // U+0130, whose lower case is 'i'
                                              "i.txt",
                                              "caf\xC3\xA9.txt",
                                              "bad\xFF.txt",
                                              "a#41.txt",
                                              "#41",
                                              "x~1.txt",
                                              "_",
                                              "aux_",
                                              "a\x01.c",
                                              "ab*.c",
                                              "~",
                                              "~1",
                                              "A~B.TXT",
                                              "\x5C\x7E.txt"};
  ZnNameGen::FNConfig mangleNone;
  mangleNone.manglelength = 0;
  ZnNameGen::FNConfig shortMayDrop;
  shortMayDrop.shortnotlong = 0;
  ZnNameGen::FNConfig caseMangles;
  caseMangles.shortnotupper = 1;
  caseMangles.longnotlower = 1;
  caseMangles.manglechar = '#';
  caseMangles.manglelength = 3;
  ZnNameGen::FNConfig letterMangle;
  letterMangle.manglechar = 'K';
  ZnNameGen::FNConfig kelvinMangle;
  kelvinMangle.manglechar = 0x212A;
  ZnNameGen::FNConfig withBad;
  withBad.shortwithbad = 1;
  withBad.longwithbad = 1;
  const ZnNameGen::FNConfig* configs[] = {nullptr,       &mangleNone,   &shortMayDrop, &caseMangles,
                                          &letterMangle, &kelvinMangle, &withBad};
  const struct {
    unsigned int encoding;
    unsigned int options;
  } encodings[] = {{46, 0}, {46, 2}, {30, 0}, {30, 2}, {41, 0}, {42, 0}, {0, 0}};

  uint64_t passedBy = 0;
  for (const auto& enc : encodings) {
    ZnSysEncoding::filesystem = enc.encoding;
    ZnSysEncoding::filesystemopt = enc.options;
    for (const ZnNameGen::FNConfig* config : configs) {
      std::vector<std::pair<ZnUniString, ZnUniString>> made;
      std::vector<ZnUniString> wanted = {FromUtf8("K.TXT"), FromUtf8("\xE2\x84\xAA.TXT"),
                                         FromUtf8("S.TXT"), FromUtf8("\xC5\xBF.TXT"),
                                         FromUtf8("I.TXT"), FromUtf8("CON_"),
                                         FromUtf8("NAME"),  FromUtf8("FILE001.TXT"),
                                         FromUtf8("a*b")};
      for (const std::string& unixName : unixNames) {
        ZnUniString s, l;
        ZnNameGen::SetNames(ZnCString(unixName.c_str()), config, s, l);
        made.emplace_back(s, l);
        for (const ZnUniString& name : {s, l}) {
          wanted.push_back(name);
          wanted.push_back(name.Uppered());
          wanted.push_back(name.Lowered());
        }
      }
      for (const ZnUniString& w : wanted) {
        const ZnNameGen::CaselessFilter filter(w, config);
        for (size_t i = 0; i < unixNames.size(); ++i) {
          if (!filter.RulesOut(unixNames[i].data(), unixNames[i].size())) continue;
          ++passedBy;
          EXPECT_FALSE(ZnCaseLessCompare(w, made[i].first) || ZnCaseLessCompare(w, made[i].second))
              << "encoding " << enc.encoding << " options " << enc.options << ": " << Utf8(w) << " passed by "
              << unixNames[i];
        }
      }
    }
  }
  ZnSysEncoding::filesystem = savedEncoding;
  ZnSysEncoding::filesystemopt = savedOptions;
  // The filter must also do its work, or the scans read every name in full.
  EXPECT_GT(passedBy, 1000u);
}

TEST(NameGenFilter, PassesByOnlyPlainNamesForPlainWantedNames) {
  const unsigned int saved = ZnSysEncoding::filesystem;
  ZnSysEncoding::filesystem = 46;
  const struct {
    const char* wanted;
    const char* unixName;
    bool passedBy;
  } cases[] = {
      {"FILE001.TXT", "file002.txt", true},
      {"FILE001.TXT", "file001.txt", false},
      {"FILE001.TXT", "File001.Txt", false},
      {"FILE001.TXT", "file001.txt.", false},     // a trailing dot goes from the names
      {"FILE001.TXT", "caf\xC3\xA9.txt", false},  // beyond ASCII: the full path decides
      {"kelvin.txt",
       "\xE2\x84\xAA"
       "elvin.txt",
       false},                                   // KELVIN SIGN
      {"index.txt", "\xC4\xB0ndex.txt", false},  // U+0130 lowers to 'i'
      {"K.TXT", "a.txt", true},
      {"\xE2\x84\xAA.TXT", "a.txt", false},  // a wanted name beyond ASCII turns the filter off
      {"LONGF~12.TXT", "x.txt", false},      // the mangling character turns it off
      {"CON_", "con", false},                // so does a trailing '_'
  };
  for (const auto& c : cases) {
    const ZnNameGen::CaselessFilter filter(FromUtf8(c.wanted), nullptr);
    EXPECT_EQ(filter.RulesOut(c.unixName, std::strlen(c.unixName)), c.passedBy) << c.wanted << " " << c.unixName;
  }
  ZnSysEncoding::filesystem = saved;
}

}  // namespace namegen_filter_test
