// Search patterns and the long-name and 8.3 wildcard matchers.

#include <gtest/gtest.h>

#include "smb/ZnDirectory.h"

namespace wildcard_test {

// Passes null for both base constructor arguments. Find leaves the entry untouched and returns a
// fixed code, so the expectations below concern what the base class does by itself.
class PlainDirectory : public ZnDirectory {
 public:
  PlainDirectory() : ZnDirectory(nullptr, nullptr) {}
  uint32_t Find(const ZnUniString&, unsigned int, ZnDirectoryEntry&) override { return 0x0201; }
};

// Builds the string from pointer and length, so a zero inside the result fails the comparison
// instead of hiding what follows it.
std::string Utf8(const ZnUniString& s) {
  ZnByteBuffer b = s.AsEncoding(46, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

// The rows pin < becoming *, > becoming ? and a double quote becoming a dot, together with
// lower-casing. The short form is empty where a name cannot fit 8.3: verylongname has 12
// characters, and the extension of a.text has four.
TEST(SearchName, Normalisation) {
  const struct {
    bool shortOnly;
    const char* pattern;
    const char* search;
    bool wildcards;
    const char* shortSearch;
  } cases[] = {
      {true, "<.<", "*.*", true, "*.*"},
      {true, "????????.???", "*.*", true, "*.*"},
      {true, "", "*.*", true, "*.*"},
      {false, "*.*", "*", true, "*"},
      {false, "", "*", true, "*"},
      {false, "Foo.TXT", "foo.txt", false, "foo.txt"},
      {false, "verylongname.txt", "verylongname.txt", false, ""},
      {false, "a.text", "a.text", false, ""},
      {false, "name.", "name.", false, "name"},
      {false, "A>\"C", "a?.c", true, "a?.c"},
  };
  for (const auto& c : cases) {
    PlainDirectory dir;
    // The expected form depends on this flag: an empty pattern becomes *.* with it and * without
    // it.
    dir.SetShortNamesOnly(c.shortOnly);
    dir.SetSearchName(ZnUniString(c.pattern));
    EXPECT_EQ(Utf8(dir.SearchName()), c.search) << c.pattern;
    EXPECT_EQ(dir.HasWildcards(), c.wildcards) << c.pattern;
    EXPECT_EQ(Utf8(dir.ShortSearchName()), c.shortSearch) << c.pattern;
  }
  PlainDirectory dir;
  EXPECT_EQ(dir.StartSearch(), 0x0301u);
  ZnDirectoryEntry entry;
  EXPECT_EQ(dir.Next(entry), 0x1201u);
  EXPECT_EQ(dir.Resume(1, 2, 0), 0x1201u);
  EXPECT_EQ(dir.ServerID(), 0u);
}

struct MatchCase {
  const char* pattern;
  const char* name;
  bool match;
};

// Here ? needs exactly one character, so a?c rejects ac, while * may match nothing. a*b*c rejects
// aXcYb because no c follows the b.
TEST(Wildcard, LongNameRules) {
  const MatchCase cases[] = {
      {"*", "", true},          {"abc.", "ABC", true},       {"abc.", "abc.d", false},       {"a*", "A", true},
      {"*a", "aba", true},      {"a?c", "abc", true},        {"a?c", "ac", false},           {"*?x", "yx", false},
      {"x.*", "x", true},       {"x.*", "x.anything", true}, {"*.txt", "read.me.txt", true}, {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc", true}, {"a*b*c", "aXcYb", false},   {"*.c", "x.cpp", false},        {"ab", "abc", false},
      {"abc", "ab", false},     {".*", ".profile", true},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(ZnDirectory::WildcardMatchW95(ZnUniString(c.pattern), ZnUniString(c.name)), c.match)
        << c.pattern << " ~ " << c.name;
  }
}

TEST(Wildcard, EightDotThreeRules) {
  const MatchCase cases[] = {
      {"*.*", "x", true},     {"a.*", "a.txt", false},  {"*.txt", "readme.txt", true},  {"??.c", "a.c", true},
      {"??.c", "ab.c", true}, {"??.c", "abc.c", false}, {"ab??", "ab", true},           {"ab??", "abc", true},
      {"ab??", "abcd", true}, {"ab??", "a", false},     {"ab??", "abcde", false},       {"*.c", "x.cpp", false},
      {"abc", "abc", true},   {"abc", "abc.x", false},  {"a?b?.t?t", "axbq.txt", true},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(ZnDirectory::WildcardMatchW311(ZnUniString(c.pattern), ZnUniString(c.name)), c.match)
        << c.pattern << " ~ " << c.name;
  }
}

}  // namespace wildcard_test
