#include "foundation/ZnWildcard.h"

#include <cassert>
#include <vector>

#include "foundation/ZnUniString.h"

namespace {

bool HoldsAt(const ZnUniString& pattern, uint32_t p, const ZnUniString& token) {
  uint32_t n = token.Length();
  if (n == 0 || pattern.Length() - p < n) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (pattern.CharAt(p + i) != token.CharAt(i)) return false;
  }
  return true;
}

}  // namespace

// The recursive definition (try the rest of the pattern after a run at every
// later text position) costs about n^k steps for k runs. Instead the answer for
// every pair (pattern position, text position) is computed once, from the end of
// the pattern backwards: a row per pattern position, a column per text position.
// A row depends only on the next row and on the row behind a token, so only
// those rows are kept.
bool ZnWildcardMatch(const ZnUniString& pattern, const ZnUniString& text, bool caseSensitive, uint16_t stop,
                     uint16_t one, uint16_t any, const ZnUniString& token, uint32_t patternPosition,
                     uint32_t textPosition) {
  const uint32_t plen = pattern.Length();
  const uint32_t tlen = text.Length();
  assert(patternPosition <= plen && textPosition <= tlen);
  if (patternPosition > plen || textPosition > tlen) return false;

  const size_t width = static_cast<size_t>(tlen - textPosition) + 1;  // columns t = textPosition..tlen
  const size_t rows = static_cast<size_t>(token.Length() > 1 ? token.Length() : 1) + 1;  // p .. p + token
  std::vector<unsigned char> table(rows * width);
  auto row = [&](uint32_t p) { return table.data() + (p % rows) * width; };

  unsigned char* last = row(plen);
  for (size_t t = 0; t < width; ++t) last[t] = t + 1 == width;

  for (uint32_t p = plen; p-- > patternPosition;) {
    unsigned char* cur = row(p);
    const unsigned char* next = row(p + 1);
    if (HoldsAt(pattern, p, token)) {
      uint32_t after = p + token.Length();
      if (after == plen) {
        for (size_t t = 0; t < width; ++t) cur[t] = 1;
        continue;
      }
      const unsigned char* rest = row(after);
      unsigned char any_later = 0;
      for (size_t t = width; t-- > 0;) cur[t] = any_later = any_later | rest[t];
      continue;
    }
    uint16_t pc = pattern.CharAt(p);
    if (pc == any) {
      cur[width - 1] = next[width - 1];
      for (size_t t = width - 1; t-- > 0;) {
        uint16_t tc = text.CharAt(textPosition + static_cast<uint32_t>(t));
        bool stops = stop != 0 && tc == stop;
        cur[t] = next[t] | (stops ? 0 : cur[t + 1]);
      }
      continue;
    }
    cur[width - 1] = 0;
    for (size_t t = 0; t + 1 < width; ++t) {
      uint16_t tc = text.CharAt(textPosition + static_cast<uint32_t>(t));
      bool same = pc == one || pc == tc || (!caseSensitive && ZnUniString::Lower(pc) == ZnUniString::Lower(tc));
      cur[t] = same ? next[t + 1] : 0;
    }
  }
  return row(patternPosition)[0] != 0;
}
