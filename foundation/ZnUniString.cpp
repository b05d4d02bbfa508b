/*
 * Implements searching, editing, case mapping, number parsing and ordering for strings of 16-bit
 * characters. Characters are stored as bytes in buf_, so positions are doubled wherever the buffer
 * is addressed directly. The searches return kNotFound on a miss, and Substitute and Split end
 * their loops on it. Caseless matching rests on Lower, and the numeric conversions share
 * ParseDigits, which stops at the first character that is no digit and reports no error.
 */
#include "foundation/ZnUniString.h"

#include <algorithm>

#include "foundation/ZnDList.h"
#include "foundation/generated/unicase.h"

namespace {

// Also accepted by SubString as a count, where it means up to the end.
constexpr uint32_t kNotFound = 0xFFFFFFFF;

// First code points of the blocks of ten consecutive decimal digits.
constexpr uint16_t kDigitBlocks[] = {
    0x0030, 0x0660, 0x06F0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66,
    0x0C66, 0x0CE6, 0x0D66, 0x0E50, 0x0ED0, 0x0F20, 0x2080, 0xFF10,
};

// Digits that stand alone, outside any block of ten.
struct LoneDigit {
  uint16_t c;
  uint8_t value;
};
// Must stay sorted by c, because DigitValue searches it by bisection; the same holds for
// kDigitBlocks.
constexpr LoneDigit kLoneDigits[] = {
    {0x00B2, 2}, {0x00B3, 3}, {0x00B9, 1}, {0x0BE7, 1}, {0x0BE8, 2}, {0x0BE9, 3}, {0x0BEA, 4},
    {0x0BEB, 5}, {0x0BEC, 6}, {0x0BED, 7}, {0x0BEE, 8}, {0x0BEF, 9}, {0x2070, 0}, {0x2074, 4},
    {0x2075, 5}, {0x2076, 6}, {0x2077, 7}, {0x2078, 8}, {0x2079, 9},
};

// Digit value of c, or -1.
int DigitValue(uint16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Last block starting at or below c.
  const uint16_t* block = std::upper_bound(std::begin(kDigitBlocks), std::end(kDigitBlocks), c);
  // For 0x0665 the block is 0x0660 and the value 5. For 0x00B2 the nearest block is 0x0030, 130
  // away, so the lone digits are tried next.
  if (block != std::begin(kDigitBlocks) && c - *(block - 1) < 10) return c - *(block - 1);
  const LoneDigit* lone = std::lower_bound(std::begin(kLoneDigits), std::end(kLoneDigits), c,
                                           [](const LoneDigit& d, uint16_t v) { return d.c < v; });
  if (lone != std::end(kLoneDigits) && lone->c == c) return lone->value;
  return -1;
}

// The arrays correspond by index, and from must be ascending for the binary search. A character
// without an entry maps to itself.
uint16_t MapByTable(uint16_t c, const uint16_t* from, const uint16_t* to, uint32_t n) {
  const uint16_t* hit = std::lower_bound(from, from + n, c);
  if (hit == from + n || *hit != c) return c;
  return to[hit - from];
}

// Decimal value of the leading digits from position start, modulo 2^64.
uint64_t ParseDigits(const ZnUniString& s, uint32_t start) {
  uint64_t value = 0;
  for (uint32_t i = start; i < s.Length(); ++i) {
    int digit = DigitValue(s.CharAt(i));
    if (digit < 0) break;
    value = value * 10 + static_cast<uint64_t>(digit);
  }
  return value;
}

}  // namespace

void ZnUniString::Pad(uint32_t n, uint16_t c) {
  // Taken before Truncate changes the length, so that only positions old to n - 1 are filled. When
  // n is not above old, the loop does nothing.
  uint32_t old = Length();
  Truncate(n);
  for (uint32_t i = old; i < n; ++i) Set(i, c);
}

void ZnUniString::Insert(uint32_t position, const ZnUniString& other) {
  if (other.Length() == 0) return;
  // Copy first: other may be this very string.
  ZnByteBuffer source = other.buf_;
  // position counts characters but the buffer counts bytes; source.Length() is in bytes already
  // and must not be doubled.
  buf_.Insert(2 * position, source.Length(), source.Data());
}

ZnUniString ZnUniString::operator+(const ZnUniString& other) const {
  ZnUniString result;
  result.buf_.PreAllocate(buf_.Length() + other.buf_.Length());
  result.buf_.Append(buf_);
  result.buf_.Append(other.buf_);
  return result;
}

ZnUniString ZnUniString::SubString(uint32_t start, uint32_t count) const {
  // start must not exceed Length(), or the subtraction wraps; start equal to Length() gives an
  // empty string.
  if (count == kNotFound) count = Length() - start;
  ZnUniString result;
  if (count == 0) return result;
  result.buf_.Append(buf_.Data() + 2 * static_cast<size_t>(start), 2 * count);
  return result;
}

// Compares as many bytes as this string holds, so the caller must have found the lengths equal
// beforehand.
bool ZnUniString::_equal(const ZnUniString& other) const {
  if (buf_.Length() == 0) return true;
  return std::memcmp(buf_.Data(), other.buf_.Data(), buf_.Length()) == 0;
}

uint32_t ZnUniString::SearchFrom(uint32_t start, uint16_t c) const {
  uint32_t n = Length();
  for (uint32_t i = start; i < n; ++i) {
    if (CharAt(i) == c) return i;
  }
  return kNotFound;
}

uint32_t ZnUniString::SearchFrom(uint32_t start, const ZnUniString& pattern) const {
  uint32_t n = Length();
  uint32_t m = pattern.Length();
  if (m > n) return kNotFound;
  const unsigned char* text = buf_.Data();
  const unsigned char* pat = pattern.buf_.Data();
  // Stepping by whole characters prevents a match that begins in the second byte of one. An empty
  // pattern matches at start, provided start lies before the end.
  for (uint32_t p = start; p < n && p + m <= n; ++p) {
    if (m == 0 || std::memcmp(text + 2 * static_cast<size_t>(p), pat, 2 * static_cast<size_t>(m)) == 0) {
      return p;
    }
  }
  return kNotFound;
}

uint32_t ZnUniString::SearchReverseFrom(uint32_t end, const ZnUniString& pattern) const {
  uint32_t m = pattern.Length();
  if (end < m) return kNotFound;
  if (m == 0) return end;
  const unsigned char* text = buf_.Data();
  const unsigned char* pat = pattern.buf_.Data();
  // A match must end at or before end, which must not exceed Length(). With end 5 and two
  // characters, p runs from 3 down to 0; testing before the decrement keeps the unsigned index
  // from wrapping.
  for (uint32_t p = end - m + 1; p-- > 0;) {
    if (std::memcmp(text + 2 * static_cast<size_t>(p), pat, 2 * static_cast<size_t>(m)) == 0) return p;
  }
  return kNotFound;
}

uint32_t ZnUniString::SearchFirstNotIn(const ZnUniString& set) const {
  uint32_t n = Length();
  for (uint32_t i = 0; i < n; ++i) {
    if (set.SearchFrom(0, CharAt(i)) == kNotFound) return i;
  }
  return kNotFound;
}

int ZnUniString::Substitute(const ZnUniString& old, const ZnUniString& replacement) {
  // An empty pattern matches everywhere and would never let the scan end.
  if (old.Length() == 0) return 0;
  // Copies keep the texts stable should either alias this string.
  ZnUniString pattern = old;
  ZnUniString insert = replacement;
  int count = 0;
  uint32_t from = 0;
  for (;;) {
    uint32_t at = SearchFrom(from, pattern);
    if (at == kNotFound) break;
    Remove(at, pattern.Length());
    Insert(at, insert);
    // Resuming behind the inserted text keeps a replacement that contains the pattern from being
    // matched again: "a" to "aa" turns "aba" into "aabaa" with a count of 2.
    from = at + insert.Length();
    ++count;
  }
  return count;
}

uint16_t ZnUniString::Lower(uint16_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<uint16_t>(c + 0x20) : c;
  // 0xD7 is the multiplication sign, amid the capitals but without a lower case; Upper skips the
  // division sign 0xF7 likewise.
  if (c < 0x100) return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? static_cast<uint16_t>(c + 0x20) : c;
  return MapByTable(c, ZnUniCase::kLowerFrom, ZnUniCase::kLowerTo, ZnUniCase::kLowerCount);
}

uint16_t ZnUniString::Upper(uint16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<uint16_t>(c - 0x20) : c;
  if (c < 0x100) {
    // The capital lies outside Latin-1; subtracting 0x20 would give 0xDF, a different letter.
    if (c == 0xFF) return 0x178;
    return (c >= 0xE0 && c <= 0xFE && c != 0xF7) ? static_cast<uint16_t>(c - 0x20) : c;
  }
  return MapByTable(c, ZnUniCase::kUpperFrom, ZnUniCase::kUpperTo, ZnUniCase::kUpperCount);
}

ZnUniString ZnUniString::Lowered() const {
  ZnUniString out = *this;
  for (uint32_t i = 0; i < out.Length(); ++i) out.Set(i, Lower(out.CharAt(i)));
  return out;
}

ZnUniString ZnUniString::Uppered() const {
  ZnUniString out = *this;
  for (uint32_t i = 0; i < out.Length(); ++i) out.Set(i, Upper(out.CharAt(i)));
  return out;
}

bool ZnUniString::MatchCaseless(const ZnUniString& other) const {
  uint32_t n = Length();
  // Lower maps one character to one, so strings of different lengths can never match.
  if (n != other.Length()) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (Lower(CharAt(i)) != Lower(other.CharAt(i))) return false;
  }
  return true;
}

int32_t ZnUniString::AsInt32() const {
  bool negative = Length() > 0 && CharAt(0) == '-';
  uint32_t value = static_cast<uint32_t>(ParseDigits(*this, negative ? 1 : 0));
  // Negating as unsigned avoids signed overflow: "-2147483648" passes through 0x80000000 and comes
  // out right.
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

uint32_t ZnUniString::AsUint32() const { return static_cast<uint32_t>(ParseDigits(*this, 0)); }

// Keeps the low 16 bits, so "65537" gives 1. A leading minus is no digit here, so "-5" gives 0.
uint16_t ZnUniString::AsUint16() const { return static_cast<uint16_t>(ParseDigits(*this, 0)); }

uint64_t ZnUniString::AsUint64() const { return ParseDigits(*this, 0); }

// Mixes in the high byte, then the low byte, of each character, wrapping at 32 bits; "AB" gives
// 65, then 65 * 81 + 66 = 5331. Case counts: "a" gives 97 and "A" 65, so this hash does not suit
// keys compared with ZnCaseLessCompare.
uint32_t HashValue(const ZnUniString& s) {
  uint32_t h = 0;
  uint32_t n = s.Length();
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t c = s.CharAt(i);
    h = h * 9 + (c >> 8);
    h = h * 9 + (c & 0xFF);
  }
  return h;
}

bool ZnCaseLessCompare(const ZnUniString& a, const ZnUniString& b) { return a.MatchCaseless(b); }

// Orders by 16-bit value, not by language rules, and a prefix comes before the longer string.
// Surrogate pairs therefore sort below characters from 0xE000 up.
bool operator<(const ZnUniString& a, const ZnUniString& b) {
  uint32_t n = std::min(a.Length(), b.Length());
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t x = a.CharAt(i);
    uint16_t y = b.CharAt(i);
    if (x != y) return x < y;
  }
  return a.Length() < b.Length();
}

// Adds to pieces without clearing it. Empty parts are kept: "a,,b" gives three pieces and "a,"
// gives two, the second empty, while an empty text gives none.
void Split(ZnUniString text, ZnDList<ZnUniString>& pieces, uint16_t separator) {
  if (text.Length() == 0) return;
  uint32_t start = 0;
  for (;;) {
    uint32_t at = text.SearchFrom(start, separator);
    if (at == kNotFound) break;
    pieces.Insert(text.SubString(start, at - start));
    start = at + 1;
  }
  pieces.Insert(text.SubString(start, text.Length() - start));
}

ZnUniString Join(ZnDList<ZnUniString>& pieces, const ZnUniString& separator) {
  ZnUniString result;
  ZnDListIterator<ZnUniString> it(pieces);
  // A flag is needed because an empty result does not mean that no piece was added: an empty piece
  // followed by "b" must give ",b".
  bool first = true;
  while (it++) {
    if (!first) result.Insert(result.Length(), separator);
    result.Insert(result.Length(), *it.Current());
    first = false;
  }
  return result;
}

ZnUniString Join(ZnDList<ZnUniString>& pieces, uint16_t separator) {
  ZnUniString sep;
  sep.Append(separator);
  return Join(pieces, sep);
}
