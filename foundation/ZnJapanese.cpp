// Shift-JIS (41) and EUC-JP (42) over one JIS X 0208 table in Shift-JIS form.

#include "foundation/ZnJapanese.h"

#include "foundation/ZnConverters.h"
#include "foundation/ZnUniString.h"

namespace {

using Info = ZnCodesetConverter::ValidationInfo;
using Error = ZnCodesetConverter::ValidationError;

// The counts tell the search how long each table is, so they change together with the tables.
// Encoding finds one-byte and two-byte codes in one table, while decoding keeps the one-byte codes
// in a table of their own: 6879 + 63 = 6942.
constexpr unsigned short kToCount = 6942;
constexpr unsigned short kFromCount = 6879;
constexpr unsigned short kOneByteCount = 63;

// These bytes are whole characters in Shift-JIS but lead bytes in EUC-JP, so callers test the form
// as well. The span holds 0xDF - 0xA1 + 1 = 63 values, which is kOneByteCount.
bool IsOneByte(unsigned char b) { return b >= 0xA1 && b <= 0xDF; }

enum class Form { kSJIS, kEUC };

// Looks each character from 0x80 up in the Shift-JIS table and, for EUC-JP, derives the code from
// the one found. A character without a code is left out unless the options ask for recovery.
// ValidateTo counts the same output, so the two change together.
ZnByteBuffer Encode(const ZnUniString& text, unsigned int options, Form form) {
  const unsigned int n = text.Length();
  ZnByteBuffer out = ZnReservedResult<ZnByteBuffer>(2 * n);
  const bool recoverable = ZnRecoverable(options);
  const unsigned char rc = ZnCodesetConverter::recoverchar;
  for (unsigned int i = 0; i < n; ++i) {
    const unsigned short c = text.CharAt(i);
    if (c < 0x80) {
      ZnAppendEncodedByte(out, static_cast<unsigned char>(c), recoverable);
      continue;
    }
    unsigned short code = 0;
    if (!Lookup(c, code, kZnJisToChars, kZnJisToCodes, kToCount)) {
      if (recoverable) ZnAppendRecovery(out, c, rc);
      continue;
    }
    if (code <= 0xFF) {
      // EUC-JP announces a one-byte code with 0x8E: the code 0xB1 goes out as 8E B1, where
      // Shift-JIS writes B1 alone.
      if (form == Form::kEUC) out.Append(static_cast<unsigned char>(0x8E));
      out.Append(static_cast<unsigned char>(code));
      continue;
    }
    if (form == Form::kEUC) code = ConvertSJISToEUC(code);
    out.Append(static_cast<unsigned char>(code >> 8));
    out.Append(static_cast<unsigned char>(code & 0xFF));
  }
  return out;
}

// Reports no errors: a code missing from the tables adds nothing to the text, and decoding goes on
// after it. ValidateFrom is the walk that reports such input.
ZnUniString Decode(const void* bytes, unsigned int length, unsigned int options, Form form) {
  ZnUniString s = ZnReservedResult<ZnUniString>(length);
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  const bool recoverable = ZnRecoverable(options);
  const unsigned char rc = ZnCodesetConverter::recoverchar;
  unsigned int remaining = length;
  while (remaining != 0) {
    const unsigned char b = *p;
    // A recovery character in last place has nothing after it to decode, so it takes the ordinary
    // paths below.
    if (recoverable && b == rc && remaining > 1) {
      unsigned short c = 0;
      if (ZnTakeRecovery(p, remaining, rc, c) == ZnRecoveryStep::kOther) {
        // The byte after a lone recovery character goes undecoded.
        ++p;
        --remaining;
      }
      s.Append(c);
      continue;
    }
    unsigned short c = 0;
    if (b < 0x80) {
      s.Append(b);
      ++p;
      --remaining;
      continue;
    }
    if (form == Form::kSJIS && IsOneByte(b)) {
      if (Lookup(b, c, kZnJisOneByteKeys, kZnJisOneByteChars, kOneByteCount)) s.Append(c);
      ++p;
      --remaining;
      continue;
    }
    if (remaining == 1) break;  // a lead byte at the end is dropped
    const unsigned char next = p[1];
    p += 2;
    remaining -= 2;
    // After 0x8E, a byte outside 0xA1 to 0xDF is not taken as a one-byte code; the pair goes
    // through the two-byte table instead.
    if (form == Form::kEUC && b == 0x8E && IsOneByte(next)) {
      if (Lookup(next, c, kZnJisOneByteKeys, kZnJisOneByteChars, kOneByteCount)) s.Append(c);
      continue;
    }
    unsigned short code = static_cast<unsigned short>(b << 8 | next);
    if (form == Form::kEUC) code = ConvertEUCToSJIS(code);
    if (Lookup(code, c, kZnJisFromCodes, kZnJisFromChars, kFromCount)) s.Append(c);
  }
  return s;
}

// Counts what Encode would write, without building it. A character that has no code and cannot be
// recovered is reported with its index and adds to neither total.
void ValidateTo(const ZnUniString& text, Info& info, unsigned int options, Form form) {
  const unsigned int n = text.Length();
  const bool recoverable = ZnRecoverable(options);
  const unsigned char rc = ZnCodesetConverter::recoverchar;
  unsigned int characters = 0;
  unsigned int bytes = 0;
  for (unsigned int i = 0; i < n; ++i) {
    const unsigned short c = text.CharAt(i);
    if (c < 0x80) {
      // With recovery on, the recovery character itself counts twice, in characters as well as
      // bytes.
      const unsigned int add = recoverable && c == rc ? 2 : 1;
      characters += add;
      bytes += add;
      continue;
    }
    unsigned short code = 0;
    if (Lookup(c, code, kZnJisToChars, kZnJisToCodes, kToCount)) {
      characters += 1;
      // The condition covers both tests: in EUC-JP a one-byte code also takes two bytes because of
      // its 0x8E prefix.
      bytes += form == Form::kEUC || code > 0xFF ? 2 : 1;
      continue;
    }
    if (recoverable) {
      characters += 5;
      bytes += 5;
      continue;
    }
    ZnAddValidationError(info, i, c, Error::kUnmapped);
  }
  info.characters = characters;
  info.bytes = bytes;
}

// Follows the steps of Decode but counts characters and reports what Decode drops in silence.
// Offsets in the reports count from the start of the input. info.bytes is not written here.
void ValidateFrom(const void* bytes, unsigned int length, Info& info, unsigned int options, Form form) {
  const unsigned char* start = static_cast<const unsigned char*>(bytes);
  const unsigned char* p = start;
  const bool recoverable = ZnRecoverable(options);
  const unsigned char rc = ZnCodesetConverter::recoverchar;
  unsigned int remaining = length;
  unsigned int characters = 0;
  while (remaining != 0) {
    const unsigned char b = *p;
    const unsigned int offset = static_cast<unsigned int>(p - start);
    if (recoverable && b == rc && remaining > 1) {
      unsigned short c = 0;
      if (ZnTakeRecovery(p, remaining, rc, c) == ZnRecoveryStep::kOther) {
        ++p;
        --remaining;
      }
      // One for each recovery step, whatever its outcome, as Decode appends one character for
      // each.
      characters += 1;
      continue;
    }
    unsigned short c = 0;
    // 0x80 is no character in Shift-JIS: the decoder takes it for a lead
    // byte and drops it with the byte after it, so it is reported here.
    if (b < 0x80) {
      characters += 1;
      ++p;
      --remaining;
      continue;
    }
    if (form == Form::kSJIS && IsOneByte(b)) {
      if (Lookup(b, c, kZnJisOneByteKeys, kZnJisOneByteChars, kOneByteCount)) characters += 1;
      ++p;
      --remaining;
      continue;
    }
    // For Shift-JIS the gap between the two ranges, 0xA1 to 0xDF, was dealt with above; 0xA0 falls
    // in neither and is reported.
    const bool lead = form == Form::kSJIS ? (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF)
                                          : b == 0x8E || (b >= 0xA1 && b <= 0xFE);
    if (!lead) {
      ZnAddValidationError(info, offset, b, Error::kBadLead);
      // Only the bad byte is skipped, so the one after it is examined afresh as a possible
      // character or lead.
      ++p;
      --remaining;
      continue;
    }
    if (remaining == 1) {
      ZnAddValidationError(info, length - 1, b, Error::kTruncated);
      break;
    }
    const unsigned char next = p[1];
    p += 2;
    remaining -= 2;
    if (form == Form::kEUC && b == 0x8E) {
      if (Lookup(next, c, kZnJisOneByteKeys, kZnJisOneByteChars, kOneByteCount)) {
        characters += 1;
      } else {
        // The lead was good, so the report names the byte after it, hence offset + 1.
        ZnAddValidationError(info, offset + 1, next, Error::kUnmapped);
      }
      continue;
    }
    unsigned short code = static_cast<unsigned short>(b << 8 | next);
    if (form == Form::kEUC) code = ConvertEUCToSJIS(code);
    if (Lookup(code, c, kZnJisFromCodes, kZnJisFromChars, kFromCount)) {
      characters += 1;
    } else {
      ZnAddValidationError(info, offset + 1, next, Error::kBadSequence);
    }
  }
  info.characters = characters;
}

}  // namespace

bool Lookup(unsigned short key, unsigned short& value, const unsigned short* keys, const unsigned short* values,
            unsigned short count) {
  return ZnTableSearch(key, value, keys, values, count);
}

// Differs from the overload above in key width only: an unsigned char key goes with a table of
// byte keys.
bool Lookup(unsigned char key, unsigned short& value, const unsigned char* keys, const unsigned short* values,
            unsigned short count) {
  return ZnTableSearch(key, value, keys, values, count);
}

// One Shift-JIS lead byte covers two EUC-JP lead bytes, and the second byte tells which. Up to
// 0x9E it is the odd one: 8340 gives (0x13 * 2 - 1) | 0x80 = A5 and (0x40 - 0x1F) | 0x80 = A1.
// Above that it is the even one: 82A0 gives A4 A2.
unsigned short ConvertSJISToEUC(unsigned short code) {
  const unsigned int s1 = code >> 8;
  const unsigned int s2 = code & 0xFF;
  // Leads jump from 0x9F to 0xE0; the second base closes the gap, since 0x9F - 0x70 = 0x2F and
  // 0xE0 - 0xB0 = 0x30.
  const unsigned int base = s1 <= 0x9F ? 0x70 : 0xB0;
  unsigned int e1 = 0;
  unsigned int e2 = 0;
  if (s2 <= 0x9E) {
    e1 = ((s1 - base) * 2 - 1) | 0x80;
    // Shift-JIS second bytes pass over 0x7F, so from 0x80 on one more is taken off: 0x7E gives
    // 0x5F and 0x80 gives 0x60, before the top bit is set.
    e2 = (s2 <= 0x7F ? s2 - 0x1F : s2 - 0x20) | 0x80;
  } else {
    e1 = ((s1 - base) * 2) | 0x80;
    e2 = (s2 - 0x7E) | 0x80;
  }
  return static_cast<unsigned short>((e1 & 0xFF) << 8 | (e2 & 0xFF));
}

// The inverse of ConvertSJISToEUC. A4A2 becomes j1 = 0x24 and j2 = 0x22; the lead is (0x25 >> 1) +
// 0x70 = 0x82 and, j1 being even, the second byte is 0x22 + 0x7E = 0xA0. A5A1 has an odd j1 and
// gives 8340.
unsigned short ConvertEUCToSJIS(unsigned short code) {
  const unsigned int j1 = (code >> 8) & 0x7F;
  const unsigned int j2 = code & 0x7F;
  const unsigned int s1 = ((j1 + 1) >> 1) + (j1 <= 0x5E ? 0x70 : 0xB0);
  const unsigned int s2 = (j1 & 1) != 0 ? j2 + (j2 <= 0x5F ? 0x1F : 0x20) : j2 + 0x7E;
  return static_cast<unsigned short>((s1 & 0xFF) << 8 | (s2 & 0xFF));
}

// The unnamed number is ignored here and in the functions below: the Form each passes on picks the
// encoding.
ZnByteBuffer ZnCodesetConvertToSJIS(unsigned int, const ZnUniString& text, unsigned int options) {
  return Encode(text, options, Form::kSJIS);
}

ZnUniString ZnCodesetConvertFromSJIS(unsigned int, const void* bytes, unsigned int length, unsigned int options) {
  return Decode(bytes, length, options, Form::kSJIS);
}

void ZnCodesetValidateToSJIS(const ZnUniString& text, Info& info, unsigned int, unsigned int options) {
  ValidateTo(text, info, options, Form::kSJIS);
}

void ZnCodesetValidateFromSJIS(const void* bytes, unsigned int length, Info& info, unsigned int, unsigned int options) {
  ValidateFrom(bytes, length, info, options, Form::kSJIS);
}

ZnByteBuffer ZnCodesetConvertToEUC(unsigned int, const ZnUniString& text, unsigned int options) {
  return Encode(text, options, Form::kEUC);
}

ZnUniString ZnCodesetConvertFromEUC(unsigned int, const void* bytes, unsigned int length, unsigned int options) {
  return Decode(bytes, length, options, Form::kEUC);
}

void ZnCodesetValidateToEUC(const ZnUniString& text, Info& info, unsigned int, unsigned int options) {
  ValidateTo(text, info, options, Form::kEUC);
}

// A lone 0xB1 at the end is a lead byte here and is reported as truncated, where the Shift-JIS
// form looks it up as a whole character.
void ZnCodesetValidateFromEUC(const void* bytes, unsigned int length, Info& info, unsigned int, unsigned int options) {
  ValidateFrom(bytes, length, info, options, Form::kEUC);
}
