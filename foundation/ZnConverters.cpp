// The computed encodings: UTF-8, US-ASCII, ISO-8859-1 and UTF-16 in both
// byte orders and the host's.

#include <bit>

#include "foundation/ZnConverters.h"
#include "foundation/ZnUniString.h"

namespace {

using Info = ZnCodesetConverter::ValidationInfo;
using Error = ZnCodesetConverter::ValidationError;

// True for continuation bytes, 0x80 to 0xBF, whose top two bits are 10. Only the four-byte form is
// held to this test; the shorter forms look at less.
bool IsUTF8Tail(unsigned char b) { return (b & 0xC0) == 0x80; }

// Walks UTF-8 input: onChar(c) for each accepted byte, pair or triple, and
// twice (a surrogate pair) for a four-byte sequence; onDrop(offset, byte)
// for each byte that starts nothing. Two- and three-byte forms stay as
// lenient as they always were, so names stored in the old six-byte form of
// a pair still decode to that pair; the four-byte form is new and taken only
// well formed, so a malformed one is dropped byte by byte as before.
template <class OnChar, class OnDrop>
void WalkUTF8(const unsigned char* p, unsigned int length, OnChar onChar, OnDrop onDrop) {
  // Each turn either accepts a whole form and moves past it, or drops one byte and tries again at
  // the next. C3 41 therefore drops C3 and still yields the character 41.
  unsigned int i = 0;
  while (i < length) {
    const unsigned char b = p[i];
    // Bytes left, counting this one. Each multi-byte test checks r before it reads ahead, so a
    // sequence cut off by the end of the input is never read past the end and its bytes are
    // dropped instead.
    const unsigned int r = length - i;
    if (b < 0x80) {
      onChar(b);
      i += 1;
      continue;
    }
    // C3 A9 gives 3 * 64 + 0x29 = 0xE9. The second byte needs only its top bit set, so 0xC0 and
    // above pass as well, and C0 80 decodes to the character 0.
    if (b >= 0xC0 && b <= 0xDF && r >= 2 && (p[i + 1] & 0x80) != 0) {
      onChar(static_cast<unsigned short>((b - 0xC0) * 64 + (p[i + 1] - 0x80)));
      i += 2;
      continue;
    }
    // E2 82 AC gives 2 * 4096 + 2 * 64 + 0x2C = 0x20AC. Surrogate values are not refused, which is
    // what lets a lone surrogate written by the encoder come back unchanged.
    if (b >= 0xE0 && b <= 0xEF && r >= 3 && p[i + 1] >= 0x80 && (p[i + 2] & 0x80) != 0) {
      onChar(static_cast<unsigned short>((b - 0xE0) * 4096 + (p[i + 1] - 0x80) * 64 + (p[i + 2] - 0x80)));
      i += 3;
      continue;
    }
    if (b >= 0xF0 && b <= 0xF4 && r >= 4 && IsUTF8Tail(p[i + 1]) && IsUTF8Tail(p[i + 2]) && IsUTF8Tail(p[i + 3])) {
      const unsigned int cp =
          (b & 0x07u) << 18 | (p[i + 1] & 0x3Fu) << 12 | (p[i + 2] & 0x3Fu) << 6 | (p[i + 3] & 0x3Fu);
      // The lower bound refuses overlong forms such as F0 80 80 80, the upper one values past the
      // last code point such as F4 90 80 80. A refused sequence falls through to onDrop, and its
      // tail bytes are then dropped one at a time because none of them can start a form.
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        // F0 9F 98 80 is 0x1F600; less 0x10000 that leaves 0xF600, whose upper ten bits 0x3D give
        // D83D and lower ten bits 0x200 give DE00.
        onChar(static_cast<unsigned short>(0xD800 + ((cp - 0x10000) >> 10)));
        onChar(static_cast<unsigned short>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        i += 4;
        continue;
      }
    }
    onDrop(i, b);
    i += 1;
  }
}

// The code point of the surrogate pair that starts at i, or 0. A surrogate
// outside a pair keeps its three-byte form, so any string still survives
// the round trip.
unsigned int PairAt(const ZnUniString& text, unsigned int i, unsigned int n) {
  // The last character has no partner, and this test keeps CharAt(i + 1) inside the text.
  if (i + 1 >= n) return 0;
  const unsigned int high = text.CharAt(i);
  const unsigned int low = text.CharAt(i + 1);
  // 0 can serve as "no pair" because the smallest real result is 0x10000.
  if (high < 0xD800 || high > 0xDBFF || low < 0xDC00 || low > 0xDFFF) return 0;
  // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, the reverse of the split in
  // WalkUTF8.
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// US-ASCII and ISO-8859-1 decode alike: byte b is the character b.
ZnUniString DecodeLatin(const void* bytes, unsigned int length, unsigned int options) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  ZnUniString s = ZnReservedResult<ZnUniString>(length);
  const bool recoverable = ZnRecoverable(options);
  const unsigned char rc = ZnCodesetConverter::recoverchar;
  unsigned int remaining = length;
  while (remaining != 0) {
    // ZnTakeRecovery reads the byte after the recovery character without checking for the end, so
    // remaining > 1 is its precondition. A recovery character that is the last byte is taken as
    // itself below.
    if (recoverable && *p == rc && remaining > 1) {
      unsigned short c = 0;
      // This moves p and remaining itself, hence the continue without a further step. With '#' as
      // recovery character, "##" gives one '#', "#00E9" gives U+00E9, and "#x" gives '#' with x
      // left for the next turn.
      ZnTakeRecovery(p, remaining, rc, c);
      s.Append(c);
      continue;
    }
    s.Append(*p);
    ++p;
    --remaining;
  }
  return s;
}

// Counts the characters of US-ASCII or ISO-8859-1 input; with ascii, bytes
// from 0x80 up are errors.
void ValidateLatin(const void* bytes, unsigned int length, Info& info, unsigned int options, bool ascii) {
  // Kept so that errors can report a byte offset: p also jumps over escapes, so a character count
  // would not give the position.
  const unsigned char* start = static_cast<const unsigned char*>(bytes);
  const unsigned char* p = start;
  const bool recoverable = ZnRecoverable(options);
  const unsigned char rc = ZnCodesetConverter::recoverchar;
  unsigned int remaining = length;
  unsigned int characters = 0;
  while (remaining != 0) {
    if (recoverable && *p == rc && remaining > 1) {
      unsigned short c = 0;
      // A doubled recovery character or a full escape stands for one character, and the cursor is
      // already past it.
      if (ZnTakeRecovery(p, remaining, rc, c) != ZnRecoveryStep::kOther) {
        characters += 1;
        continue;
      }
      // The byte after a lone recovery character is passed over untested.
      characters += 2;
      ++p;
      --remaining;
      continue;
    }
    // A byte is either recorded or counted, not both. Without ascii each byte has a mapping, so no
    // error can arise here.
    if (ascii && *p >= 0x80) {
      ZnAddValidationError(info, static_cast<unsigned int>(p - start), *p, Error::kUnmapped);
    } else {
      characters += 1;
    }
    ++p;
    --remaining;
  }
  info.characters = characters;
}

// Encodes characters below limit as one byte each (from 1 when zero is
// excluded); the rest are left out or escaped.
ZnByteBuffer EncodeLatin(const ZnUniString& text, unsigned int options, unsigned int limit, bool zero) {
  const unsigned int n = text.Length();
  // One byte per character is exact when nothing is escaped, doubled or left out; an escape takes
  // five bytes.
  ZnByteBuffer out = ZnReservedResult<ZnByteBuffer>(n);
  const bool recoverable = ZnRecoverable(options);
  const unsigned char rc = ZnCodesetConverter::recoverchar;
  for (unsigned int i = 0; i < n; ++i) {
    const unsigned short c = text.CharAt(i);
    // For US-ASCII the character 0 fails this test, so with recovery it is written as the recovery
    // character followed by 0000.
    if (c < limit && (c != 0 || zero)) {
      // The recovery character itself is doubled here when recovery is on, so that decoding can
      // tell it from the start of an escape.
      ZnAppendEncodedByte(out, static_cast<unsigned char>(c), recoverable);
      continue;
    }
    if (recoverable) ZnAppendRecovery(out, c, rc);
  }
  return out;
}

enum class Order { kBig, kLittle };

// Settled at compile time; a host that is not big-endian counts as little-endian.
constexpr Order kHostOrder = std::endian::native == std::endian::big ? Order::kBig : Order::kLittle;

// Writes each 16-bit character as two bytes in the given order. Surrogates get no special
// treatment, since the text already holds them as separate units.
ZnByteBuffer EncodeUTF16(const ZnUniString& text, unsigned int options, Order order) {
  ZnByteBuffer out;
  const unsigned int n = text.Length();
  const bool mark = (options & ZnCodesetConverter::kAddByteOrderMarker) != 0;
  // Empty text gives an empty buffer, unless a mark is asked for: then the result is the two mark
  // bytes alone.
  if (n == 0 && !mark) return out;
  // Two bytes per character and two more for a possible mark.
  out.PreAllocate(2 * n + 2);
  // The mark and the text both go through here, so the mark is always in the order of the text it
  // announces. With a mark, "A" becomes FE FF 00 41 in big-endian and FF FE 41 00 in little-endian
  // order.
  auto put = [&out, order](unsigned short c) {
    const unsigned char hi = static_cast<unsigned char>(c >> 8);
    const unsigned char lo = static_cast<unsigned char>(c & 0xFF);
    out.Append(order == Order::kBig ? hi : lo);
    out.Append(order == Order::kBig ? lo : hi);
  };
  if (mark) put(0xFEFF);
  for (unsigned int i = 0; i < n; ++i) put(text.CharAt(i));
  return out;
}

// A mark in the opposite order switches to that order for the rest; the
// switch repeats for every such leading mark (a loop, so no input can run
// the stack down).
ZnUniString DecodeUTF16(const void* bytes, unsigned int length, Order order) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  while (length >= 2) {
    // Only a mark that reads reversed in the current order is consumed. One in the current order
    // ends the loop and stays in the result as the character FEFF.
    const bool opposite = order == Order::kBig ? (p[0] == 0xFF && p[1] == 0xFE) : (p[0] == 0xFE && p[1] == 0xFF);
    if (!opposite) break;
    order = order == Order::kBig ? Order::kLittle : Order::kBig;
    p += 2;
    length -= 2;
  }
  if (length < 2) return ZnUniString();
  ZnUniString s = ZnReservedResult<ZnUniString>(length / 2);
  // The bound i + 1 < length leaves out an odd last byte: five bytes give two characters.
  for (unsigned int i = 0; i + 1 < length; i += 2) {
    const unsigned short c = order == Order::kBig ? static_cast<unsigned short>(p[i] << 8 | p[i + 1])
                                                  : static_cast<unsigned short>(p[i + 1] << 8 | p[i]);
    s.Append(c);
  }
  return s;
}

// Each 16-bit character can be written, so no error is recorded. A surrogate pair counts as two
// characters and four bytes.
void ValidateToUTF16(const ZnUniString& text, Info& info) {
  info.characters = text.Length();
  info.bytes = 2 * text.Length();
}

// Only the parity of the length matters, so one routine serves both byte orders. Five bytes give
// two characters and a kTruncated error at offset 4; an odd length is at least 1, so length - 1
// cannot wrap.
void ValidateFromUTF16(const void* bytes, unsigned int length, Info& info) {
  if (length % 2 != 0) {
    ZnAddValidationError(info, length - 1, static_cast<const unsigned char*>(bytes)[length - 1], Error::kTruncated);
  }
  info.characters = length / 2;
}

}  // namespace

// UTF-8 (46)

ZnByteBuffer ZnCodesetConvertToUTF8(unsigned int, const ZnUniString& text, unsigned int) {
  const unsigned int n = text.Length();
  ZnByteBuffer out = ZnReservedResult<ZnByteBuffer>(n);
  for (unsigned int i = 0; i < n; ++i) {
    // Pairs are tried first, so what reaches the shorter forms below is a single character or a
    // lone surrogate. D83D DE00 is written as F0 9F 98 80.
    if (const unsigned int cp = PairAt(text, i, n)) {
      out.Append(static_cast<unsigned char>(0xF0 | (cp >> 18)));
      out.Append(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
      out.Append(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
      out.Append(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
      // Passes over the low surrogate, which has just been written as part of the pair; the loop
      // steps past the high one.
      ++i;
      continue;
    }
    const unsigned short c = text.CharAt(i);
    if (c < 0x80) {
      out.Append(static_cast<unsigned char>(c));
    } else if (c < 0x800) {
      out.Append(static_cast<unsigned char>(0xC0 | (c >> 6)));
      out.Append(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else {
      out.Append(static_cast<unsigned char>(0xE0 | (c >> 12)));
      out.Append(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
      out.Append(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The input length is a sufficient reserve, since no form yields more characters than it has
// bytes. Bytes that start nothing vanish from the result without a trace;
// ZnCodesetValidateFromUTF8 is what reports them.
ZnUniString ZnCodesetConvertFromUTF8(unsigned int, const void* bytes, unsigned int length, unsigned int) {
  ZnUniString s = ZnReservedResult<ZnUniString>(length);
  WalkUTF8(
      static_cast<const unsigned char*>(bytes), length, [&s](unsigned short c) { s.Append(c); },
      [](unsigned int, unsigned char) {});
  return s;
}

// Mirrors the branches of ZnCodesetConvertToUTF8 and must change along with them, or the byte
// count no longer fits the output. No errors arise because each character has a form, lone
// surrogates included.
void ZnCodesetValidateToUTF8(const ZnUniString& text, Info& info, unsigned int, unsigned int) {
  const unsigned int n = text.Length();
  unsigned int bytes = 0;
  for (unsigned int i = 0; i < n; ++i) {
    if (PairAt(text, i, n) != 0) {
      bytes += 4;
      ++i;
      continue;
    }
    const unsigned short c = text.CharAt(i);
    bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
  }
  info.characters = n;
  info.bytes = bytes;
}

// Uses the same walk as the decoder, so the count equals the length of the decoded text and each
// dropped byte becomes one error at its offset.
void ZnCodesetValidateFromUTF8(const void* bytes, unsigned int length, Info& info, unsigned int, unsigned int) {
  unsigned int characters = 0;
  WalkUTF8(
      static_cast<const unsigned char*>(bytes), length, [&characters](unsigned short) { ++characters; },
      [&info](unsigned int offset, unsigned char b) { ZnAddValidationError(info, offset, b, Error::kBadSequence); });
  info.characters = characters;
}

// US-ASCII (0)

ZnByteBuffer ZnCodesetConvertToAscii(unsigned int, const ZnUniString& text, unsigned int options) {
  return EncodeLatin(text, options, 0x80, false);
}

ZnUniString ZnCodesetConvertFromAscii(unsigned int, const void* bytes, unsigned int length, unsigned int options) {
  return DecodeLatin(bytes, length, options);
}

void ZnCodesetValidateToAscii(const ZnUniString& text, Info& info, unsigned int, unsigned int options) {
  const unsigned int n = text.Length();
  const bool recoverable = ZnRecoverable(options);
  const unsigned char rc = ZnCodesetConverter::recoverchar;
  unsigned int characters = 0;
  unsigned int bytes = 0;
  for (unsigned int i = 0; i < n; ++i) {
    const unsigned short c = text.CharAt(i);
    // The same test EncodeLatin applies for US-ASCII: 0 counts as unmappable.
    const bool plain = c != 0 && c < 0x80;
    if (recoverable) {
      characters += 1;
      // An escape takes five bytes, the recovery character and four digits; the recovery character
      // itself is doubled; the rest take one. With '#', the text "A#" followed by U+00E9 needs 1 +
      // 2 + 5 = 8 bytes.
      bytes += !plain ? 5 : c == rc ? 2 : 1;
      continue;
    }
    if (!plain) {
      // Reached only without recovery. The character is left out of both counts, as EncodeLatin
      // leaves it out of the output.
      ZnAddValidationError(info, i, c, Error::kUnmapped);
      continue;
    }
    characters += 1;
    bytes += 1;
  }
  info.characters = characters;
  info.bytes = bytes;
}

void ZnCodesetValidateFromAscii(const void* bytes, unsigned int length, Info& info, unsigned int,
                                unsigned int options) {
  ValidateLatin(bytes, length, info, options, true);
}

// ISO-8859-1 (30)

ZnByteBuffer ZnCodesetConvertToISO88591(unsigned int, const ZnUniString& text, unsigned int options) {
  // Characters up to 0xFF map to the byte of the same value, and unlike in US-ASCII the character
  // 0 is one of them.
  return EncodeLatin(text, options, 0x100, true);
}

ZnUniString ZnCodesetConvertFromISO88591(unsigned int, const void* bytes, unsigned int length, unsigned int options) {
  return DecodeLatin(bytes, length, options);
}

void ZnCodesetValidateToISO88591(const ZnUniString& text, Info& info, unsigned int, unsigned int options) {
  const unsigned int n = text.Length();
  const bool recoverable = ZnRecoverable(options);
  const unsigned char rc = ZnCodesetConverter::recoverchar;
  unsigned int count = 0;
  for (unsigned int i = 0; i < n; ++i) {
    const unsigned short c = text.CharAt(i);
    if (c < 0x100) {
      // Matches the doubling in ZnAppendEncodedByte.
      count += recoverable && c == rc ? 2 : 1;
      continue;
    }
    if (recoverable) {
      count += 5;
      continue;
    }
    ZnAddValidationError(info, i, c, Error::kUnmapped);
  }
  info.characters = count;
  info.bytes = count;
}

void ZnCodesetValidateFromISO88591(const void* bytes, unsigned int length, Info& info, unsigned int,
                                   unsigned int options) {
  // Passing false turns the range test off: each byte value is a character here.
  ValidateLatin(bytes, length, info, options, false);
}

// UTF-16: big-endian (43), little-endian (44), host order (45)

ZnByteBuffer ZnCodesetConvertToUnicodeMSB(unsigned int, const ZnUniString& text, unsigned int options) {
  return EncodeUTF16(text, options, Order::kBig);
}

ZnUniString ZnCodesetConvertFromUnicodeMSB(unsigned int, const void* bytes, unsigned int length, unsigned int) {
  // Big-endian is only the starting assumption; a leading FF FE switches the rest to
  // little-endian.
  return DecodeUTF16(bytes, length, Order::kBig);
}

void ZnCodesetValidateToUnicodeMSB(const ZnUniString& text, Info& info, unsigned int, unsigned int) {
  ValidateToUTF16(text, info);
}

void ZnCodesetValidateFromUnicodeMSB(const void* bytes, unsigned int length, Info& info, unsigned int, unsigned int) {
  ValidateFromUTF16(bytes, length, info);
}

ZnByteBuffer ZnCodesetConvertToUnicodeLSB(unsigned int, const ZnUniString& text, unsigned int options) {
  return EncodeUTF16(text, options, Order::kLittle);
}

ZnUniString ZnCodesetConvertFromUnicodeLSB(unsigned int, const void* bytes, unsigned int length, unsigned int) {
  // The mirror case: a leading FE FF switches the rest to big-endian.
  return DecodeUTF16(bytes, length, Order::kLittle);
}

void ZnCodesetValidateToUnicodeLSB(const ZnUniString& text, Info& info, unsigned int, unsigned int) {
  ValidateToUTF16(text, info);
}

void ZnCodesetValidateFromUnicodeLSB(const void* bytes, unsigned int length, Info& info, unsigned int, unsigned int) {
  ValidateFromUTF16(bytes, length, info);
}

ZnByteBuffer ZnCodesetConvertToUnicodeLocal(unsigned int, const ZnUniString& text, unsigned int options) {
  // Gives the same bytes as whichever of the two fixed-order routines matches the host, so the
  // output differs between hosts unless a mark tells the reader the order.
  return EncodeUTF16(text, options, kHostOrder);
}

ZnUniString ZnCodesetConvertFromUnicodeLocal(unsigned int, const void* bytes, unsigned int length, unsigned int) {
  return DecodeUTF16(bytes, length, kHostOrder);
}

void ZnCodesetValidateToUnicodeLocal(const ZnUniString& text, Info& info, unsigned int, unsigned int) {
  ValidateToUTF16(text, info);
}

void ZnCodesetValidateFromUnicodeLocal(const void* bytes, unsigned int length, Info& info, unsigned int, unsigned int) {
  ValidateFromUTF16(bytes, length, info);
}
