// The single-byte code pages: four generic routines over a page's tables and
// the four thin functions of each page that the converter table lists.

#include "foundation/ZnCodePages.h"
#include "foundation/ZnUniString.h"

namespace {

using Info = ZnCodesetConverter::ValidationInfo;
using Error = ZnCodesetConverter::ValidationError;

// Shared by both validators: converting to a page, position is a character index and value the
// character; converting from a page, position is a byte offset and value the byte.
void AddError(Info& info, unsigned int position, unsigned short value) {
  ZnAddValidationError(info, position, value, Error::kUnmapped);
}

// Returns false when the page has no byte for c and leaves the consequence to the caller. On an
// identity page the characters below 0x80 are answered before the search, because the tables do
// not hold them.
bool CharToByte(unsigned short c, unsigned char& b, const unsigned short* characters, const unsigned char* bytes,
                unsigned short n, unsigned short identity) {
  if (identity == 1 && c < 0x80) {
    b = static_cast<unsigned char>(c);
    return true;
  }
  return ZnTableSearch(c, b, characters, bytes, n);
}

// Takes one of three routes: identity for the low half, direct indexing when keys is null,
// otherwise a search of the sorted keys. Only the search can fail, so a direct page has a
// character for every byte it is asked about.
bool ByteToChar(unsigned char b, unsigned short& c, const unsigned char* keys, const unsigned short* characters,
                unsigned short n, unsigned short identity) {
  if (identity == 1 && b < 0x80) {
    c = b;
    return true;
  }
  // A direct page on top of identity stores only the upper half, so byte 0xE9 reads
  // characters[0x69]. Without identity the byte is the index itself and the table needs all 256
  // entries; n is not consulted here.
  if (keys == nullptr) {
    c = characters[identity == 1 ? b - 0x80u : b];
    return true;
  }
  return ZnTableSearch(b, c, keys, characters, n);
}

// An unmapped character is dropped without notice unless the recoverable option is set, when it
// goes out as an escape. ZnCodesetValidateToTable counts the bytes written here, so the two must
// change together.
ZnByteBuffer ZnCodesetConvertToTable(const ZnUniString& text, unsigned int options, const unsigned short* characters,
                                     const unsigned char* bytes, unsigned short n, unsigned short identity) {
  const unsigned int length = text.Length();
  ZnByteBuffer out = ZnReservedResult<ZnByteBuffer>(length);
  const bool recoverable = ZnRecoverable(options);
  const unsigned char rc = ZnCodesetConverter::recoverchar;
  for (unsigned int i = 0; i < length; ++i) {
    const unsigned short c = text.CharAt(i);
    unsigned char b = 0;
    if (CharToByte(c, b, characters, bytes, n, identity)) {
      ZnAppendEncodedByte(out, b, recoverable);
      continue;
    }
    if (recoverable) ZnAppendRecovery(out, c, rc);
  }
  return out;
}

// Each pass consumes either a recovery sequence or one plain byte. A recovery character in the
// last position has nothing after it to decode and is mapped like any other byte.
ZnUniString ZnCodesetConvertFromTable(const void* input, unsigned int length, unsigned int options,
                                      const unsigned char* keys, const unsigned short* characters, unsigned short n,
                                      unsigned short identity) {
  ZnUniString s = ZnReservedResult<ZnUniString>(length);
  const unsigned char* p = static_cast<const unsigned char*>(input);
  const bool recoverable = ZnRecoverable(options);
  const unsigned char rc = ZnCodesetConverter::recoverchar;
  unsigned int remaining = length;
  while (remaining != 0) {
    if (recoverable && *p == rc && remaining > 1) {
      unsigned short c = 0;
      // After a lone recovery character the next byte is mapped as usual,
      // which is what the loop does with it anyway.
      ZnTakeRecovery(p, remaining, rc, c);
      s.Append(c);
      // Skips the advance at the foot of the loop, so the loop ends only because ZnTakeRecovery
      // itself moves p and lowers remaining.
      continue;
    }
    unsigned short c = 0;
    // An unmapped byte adds nothing, with or without the recoverable option, so the result can be
    // shorter than the input.
    if (ByteToChar(*p, c, keys, characters, n, identity)) s.Append(c);
    ++p;
    --remaining;
  }
  return s;
}

// Makes the same decisions as ZnCodesetConvertToTable but counts instead of writing. With the
// recoverable option on an identity page, 'A', '#' and one unmapped character count 1 + 2 + 5 = 8
// while recoverchar is '#'.
void ZnCodesetValidateToTable(const ZnUniString& text, Info& info, unsigned int options,
                              const unsigned short* characters, const unsigned char* bytes, unsigned short n,
                              unsigned short identity) {
  const unsigned int length = text.Length();
  const bool recoverable = ZnRecoverable(options);
  const unsigned char rc = ZnCodesetConverter::recoverchar;
  unsigned int count = 0;
  for (unsigned int i = 0; i < length; ++i) {
    const unsigned short c = text.CharAt(i);
    unsigned char b = 0;
    if (CharToByte(c, b, characters, bytes, n, identity)) {
      // A recovery character that stands for itself is counted twice, so that a decoder can tell
      // it from the start of an escape.
      count += recoverable && b == rc ? 2 : 1;
      continue;
    }
    if (recoverable) {
      // The recovery character and the four hex digits of the character. An escape keeps the
      // value, so no error is recorded.
      count += 5;
      continue;
    }
    AddError(info, i, c);
  }
  // On a single-byte page each output byte is a character of the encoded text, so both fields get
  // the same count.
  info.bytes = count;
  info.characters = count;
}

// Walks the input exactly as ZnCodesetConvertFromTable does. It sets only the character count;
// ZnCodesetConverter::ValidateFrom derives info.bytes from it afterwards.
void ZnCodesetValidateFromTable(const void* input, unsigned int length, Info& info, unsigned int options,
                                const unsigned char* keys, const unsigned short* characters, unsigned short n,
                                unsigned short identity) {
  const unsigned char* start = static_cast<const unsigned char*>(input);
  const unsigned char* p = start;
  const bool recoverable = ZnRecoverable(options);
  const unsigned char rc = ZnCodesetConverter::recoverchar;
  unsigned int remaining = length;
  unsigned int count = 0;
  while (remaining != 0) {
    if (recoverable && *p == rc && remaining > 1) {
      unsigned short c = 0;
      ZnTakeRecovery(p, remaining, rc, c);
      count += 1;
      // A lone recovery character: the next byte is tested as usual below.
      continue;
    }
    unsigned short c = 0;
    if (ByteToChar(*p, c, keys, characters, n, identity)) {
      count += 1;
    } else {
      // The offset is taken from the input pointer and not from count, because a recovery sequence
      // spans several bytes but counts as one character.
      AddError(info, static_cast<unsigned int>(p - start), *p);
    }
    ++p;
    --remaining;
  }
  info.characters = count;
}

}  // namespace

// Binds the generic routines to one page: suffix CP1252 yields ZnCodesetConvertToCP1252 and its
// three companions, all reading kZnCodePageCP1252. The encoding number goes unnamed because the
// suffix already picks the tables. The functions stand outside the unnamed namespace so that the
// converter registry can link to them.
#define ZN_DEFINE_PAGE_CONVERTERS(number, suffix)                                                             \
  ZnByteBuffer ZnCodesetConvertTo##suffix(unsigned int, const ZnUniString& text, unsigned int options) {      \
    const ZnCodePageTables& t = kZnCodePage##suffix;                                                          \
    return ZnCodesetConvertToTable(text, options, t.toChars, t.toBytes, t.n, t.identity);                     \
  }                                                                                                           \
  ZnUniString ZnCodesetConvertFrom##suffix(unsigned int, const void* bytes, unsigned int length,              \
                                           unsigned int options) {                                            \
    const ZnCodePageTables& t = kZnCodePage##suffix;                                                          \
    return ZnCodesetConvertFromTable(bytes, length, options, t.fromBytes, t.fromChars, t.n, t.identity);      \
  }                                                                                                           \
  void ZnCodesetValidateTo##suffix(const ZnUniString& text, Info& info, unsigned int, unsigned int options) { \
    const ZnCodePageTables& t = kZnCodePage##suffix;                                                          \
    ZnCodesetValidateToTable(text, info, options, t.toChars, t.toBytes, t.n, t.identity);                     \
  }                                                                                                           \
  void ZnCodesetValidateFrom##suffix(const void* bytes, unsigned int length, Info& info, unsigned int,        \
                                     unsigned int options) {                                                  \
    const ZnCodePageTables& t = kZnCodePage##suffix;                                                          \
    ZnCodesetValidateFromTable(bytes, length, info, options, t.fromBytes, t.fromChars, t.n, t.identity);      \
  }

// The same list declares the tables in ZnCodePages.h, so a page added to it gets its declaration
// and its functions together. Its tables and its row in kRegistry must still be supplied
// separately.
ZN_CODE_PAGES(ZN_DEFINE_PAGE_CONVERTERS)
