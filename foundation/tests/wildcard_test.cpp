/*
 * Checks ZnWildcardMatch from several sides: a table of small cases, direct calls for case
 * folding, tokens and start positions, and two comparisons against independent matchers. One of
 * these is the recursion in Reference, the other Python's fnmatch run as a child process. Most
 * tests go through Match, which widens plain strings with U and fixes the wildcard characters and
 * the start positions. The last test guards running time as well as the result.
 */
#include "foundation/ZnWildcard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "foundation/ZnUniString.h"

namespace wildcard_test {

ZnUniString U(const std::string& s) {
  ZnUniString u;
  // The loop variable is unsigned so that a byte above 0x7F widens to its own value; 0xE0 stays
  // 0x00E0, where a signed char would give 0xFFE0.
  for (unsigned char c : s) u.Append(static_cast<uint16_t>(c));
  return u;
}

bool Match(const std::string& pattern, const std::string& text, bool caseSensitive = true, char stop = 0,
           const std::string& token = "") {
  return ZnWildcardMatch(U(pattern), U(text), caseSensitive, static_cast<uint16_t>(stop), '?', '*', U(token), 0, 0);
}

// In the rows with stop '.', '*' may not run over a dot, while '?' and a literal dot still consume
// one. So "*.*" fails on "a.b.c": the second '*' halts before the last dot and no pattern is left
// to take it.
TEST(Wildcard, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool caseSensitive;
    char stop;
    bool match;
  } cases[] = {
      {"*", "", true, 0, true},
      {"*", "abc", true, 0, true},
      {"a*", "a", true, 0, true},
      {"a*", "abc", true, 0, true},
      {"*c", "c", true, 0, true},
      {"*c", "abc", true, 0, true},
      {"*c", "ab", true, 0, false},
      {"a?c", "abc", true, 0, true},
      {"a?c", "ac", true, 0, false},
      {"?", "", true, 0, false},
      {"", "", true, 0, true},
      {"", "a", true, 0, false},
      {"ABC", "abc", false, 0, true},
      {"ABC", "abc", true, 0, false},
      {"a*b*c", "aXbYc", true, 0, true},
      {"a*b*c", "abc", true, 0, true},
      {"a*b*c", "aXbc", true, 0, true},
      {"a*b*c", "acb", true, 0, false},
      {"*", "abc", true, '.', true},
      {"*", "a.b", true, '.', false},
      {"*.c", "a.c", true, '.', true},
      {"*.*", "a.b.c", true, '.', false},
      {"*.*.*", "a.b.c", true, '.', true},
      {"a?c", "a.c", true, '.', true},
      {"*", ".", true, '.', false},
      {"*.", ".", true, '.', true},
      {"**", "ab", true, 0, true},
      {"*?", "", true, 0, false},
      {"*A", "xa", false, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.pattern, c.text, c.caseSensitive, c.stop), c.match)
        << "'" << c.pattern << "' vs '" << c.text << "' stop=" << int(c.stop) << " cs=" << c.caseSensitive;
  }
}

TEST(Wildcard, CaseFoldingUsesTheStringsLowerCase) {
  ZnUniString pattern, text;
  pattern.Append(0x00C0);  // À
  text.Append(0x00E0);     // à
  EXPECT_TRUE(ZnWildcardMatch(pattern, text, false, 0, '?', '*', ZnUniString(), 0, 0));
  EXPECT_FALSE(ZnWildcardMatch(pattern, text, true, 0, '?', '*', ZnUniString(), 0, 0));
}

TEST(Wildcard, TokenMatchesAnyRunAcrossStops) {
  // With stop '.', the trailing token takes ".b.c" whole, which '*' could not.
  EXPECT_TRUE(Match("a%%", "a.b.c", true, '.', "%%"));
  EXPECT_TRUE(Match("%%c", "a.b.c", true, '.', "%%"));
  EXPECT_FALSE(Match("%%d", "a.b.c", true, '.', "%%"));
  EXPECT_TRUE(Match("x%%y", "xy", true, 0, "%%"));
  EXPECT_FALSE(Match("x%y", "xaby", true, 0, "%%"));  // half a token is a literal
}

TEST(Wildcard, StartPositions) {
  ZnUniString none;
  // Pattern index 2 leaves "a*" and text index 1 leaves "abc". With text index 0 the next call
  // compares 'a' with 'y' and fails.
  EXPECT_TRUE(ZnWildcardMatch(U("xxa*"), U("yabc"), true, 0, '?', '*', none, 2, 1));
  EXPECT_FALSE(ZnWildcardMatch(U("xxa*"), U("yabc"), true, 0, '?', '*', none, 2, 0));
  EXPECT_TRUE(ZnWildcardMatch(U("ab"), U("ab"), true, 0, '?', '*', none, 2, 2));  // both at their ends
}

// The matcher as the recursion that defines it; exponential, fine for short
// inputs.
bool Reference(const std::string& pt, const std::string& tx, bool cs, char stop, const std::string& token, size_t p,
               size_t t) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
  for (;;) {
    if (p == pt.size()) return t == tx.size();
    if (!token.empty() && pt.compare(p, token.size(), token) == 0) {
      // A token at the end of the pattern takes whatever text is left, stops included, so no
      // further search is needed.
      if (p + token.size() == pt.size()) return true;
      for (size_t u = t; u <= tx.size(); ++u) {
        if (Reference(pt, tx, cs, stop, token, p + token.size(), u)) return true;
      }
      return false;
    }
    if (pt[p] == '*') {
      ++p;
      size_t u = t;
      for (; u <= tx.size(); ++u) {
        // Breaking here leaves u on the stop, and the outer loop goes on in this frame with t
        // there. For "*.c" on "a.c" with stop '.', u = 0 fails, u = 1 is the dot, and ".c" then
        // matches from index 1.
        if (u < tx.size() && stop != 0 && tx[u] == stop) break;
        if (Reference(pt, tx, cs, stop, token, p, u)) return true;
      }
      if (u > tx.size()) return false;
      t = u;
      continue;
    }
    if (t == tx.size()) return false;
    if (!(pt[p] == '?' || pt[p] == tx[t] || (!cs && lower(pt[p]) == lower(tx[t])))) return false;
    ++p;
    ++t;
  }
}

std::string Random(std::mt19937& rng, const char* alphabet, size_t maxLength) {
  std::string s;
  // Lengths run from 0 to maxLength inclusive. A character repeated in the alphabet is drawn more
  // often: '*' fills two of the eight places in "ab.*?*%B".
  size_t n = rng() % (maxLength + 1);
  size_t k = std::char_traits<char>::length(alphabet);
  for (size_t i = 0; i < n; ++i) s += alphabet[rng() % k];
  return s;
}

TEST(Wildcard, AgreesWithTheRecursiveDefinition) {
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    std::string pattern = Random(rng, "ab.*?*%B", 8);
    std::string text = Random(rng, "aAb.%", 9);
    bool cs = rng() % 2 == 0;
    char stop = rng() % 2 == 0 ? '.' : 0;
    // Each of the three outcomes, "%", "%B" and no token, comes up about one time in three.
    std::string token = rng() % 3 == 0 ? "%" : rng() % 2 == 0 ? "%B" : "";
    ASSERT_EQ(Match(pattern, text, cs, stop, token), Reference(pattern, text, cs, stop, token, 0, 0))
        << "'" << pattern << "' vs '" << text << "' cs=" << cs << " stop=" << int(stop) << " token='" << token << "'";
  }
}

// Python's fnmatch has the same '*' and '?' (and no stop or token); cases are
// drawn from an alphabet without '[' so both read the patterns alike.
TEST(Wildcard, AgreesWithPythonFnmatch) {
  const char* script =
      "import random, fnmatch\n"
      "random.seed(5)\n"
      "for _ in range(3000):\n"
      "    p = ''.join(random.choice('aAbB*?.') for _ in range(random.randint(0, 9)))\n"
      "    t = ''.join(random.choice('aAbB.') for _ in range(random.randint(0, 12)))\n"
      "    print('%s\\t%s\\t%d\\t%d' % (p, t, fnmatch.fnmatchcase(t, p),\n"
      "          fnmatch.fnmatchcase(t.lower(), p.lower())))\n";
  // The script travels in the environment, so its quotes and newlines need no shell escaping;
  // setenv must come before popen, whose child inherits it.
  std::string command = "/usr/bin/python3 -c \"$QLN_SCRIPT\"";
  setenv("QLN_SCRIPT", script, 1);
  FILE* in = popen(command.c_str(), "r");
  ASSERT_NE(in, nullptr);
  char line[256];
  int cases = 0;
  while (fgets(line, sizeof line, in) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    size_t a = s.find('\t'), b = s.find('\t', a + 1), c = s.find('\t', b + 1);
    ASSERT_NE(c, std::string::npos) << s;
    std::string pattern = s.substr(0, a), text = s.substr(a + 1, b - a - 1);
    bool exact = s[b + 1] == '1', folded = s[c + 1] == '1';
    EXPECT_EQ(Match(pattern, text, true), exact) << "'" << pattern << "' vs '" << text << "'";
    EXPECT_EQ(Match(pattern, text, false), folded) << "'" << pattern << "' vs '" << text << "' caseless";
    ++cases;
  }
  // A missing interpreter shows up as a non-zero exit status, and the count below catches a run
  // that printed too few cases.
  EXPECT_EQ(pclose(in), 0);
  EXPECT_EQ(cases, 3000);
}

// Would run for ages with one recursion level per '*'.
TEST(Wildcard, ManyRunsOnALongTextFinish) {
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "a*";
  pattern += "b";
  std::string text(2000, 'a');
  EXPECT_FALSE(Match(pattern, text));
  EXPECT_TRUE(Match(pattern, text + "b"));
}

}  // namespace wildcard_test
