// How a command-line password's bytes become the text that is hashed.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/pwdupdate/ZnPwdUpdate.h"

namespace {

// Copies the text into a vector of 16-bit units, so that EXPECT_EQ can compare and print it; a
// surrogate pair takes two elements.
std::vector<unsigned short> Chars(const ZnUniString& s) {
  std::vector<unsigned short> out;
  for (unsigned int i = 0; i < s.Length(); ++i) out.push_back(s.CharAt(i));
  return out;
}

// The fallback covers the whole password: in "a\xC3" the cut sequence makes both bytes ISO-8859-1,
// giving 'a' and 0xC3. Both spellings of e-acute must end as 0xE9, or the same password would hash
// differently.
TEST(PasswordText, Utf8WhereTheConverterTakesItElseLatin1) {
  const struct {
    const char* why;
    std::string bytes;
    std::vector<unsigned short> text;
  } cases[] = {
      {"ASCII", "Secret-1", {'S', 'e', 'c', 'r', 'e', 't', '-', '1'}},
      {"UTF-8 e-acute", "caf\xC3\xA9", {'c', 'a', 'f', 0xE9}},
      {"UTF-8 euro sign",
       "\xE2\x82\xAC"
       "5",
       {0x20AC, '5'}},
      {"Latin-1 e-acute", "caf\xE9", {'c', 'a', 'f', 0xE9}},
      {"UTF-8 cut short", "a\xC3", {'a', 0xC3}},
      {"four-byte sequence, a surrogate pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"stray continuation byte",
       "\x80"
       "a",
       {0x80, 'a'}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Chars(ZnPwdUpdate::PasswordText(c.bytes)), c.text) << c.why;
}

}  // namespace
