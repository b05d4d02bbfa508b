// Decodes arbitrary bytes in every encoding, validates them, and encodes the
// result again; checks that the counts of the validate routines agree with
// what the converters produce, and that UTF-8 loses nothing on the way back.

#include <cstddef>
#include <cstdint>

#include "foundation/ZnCodesetConverter.h"
#include "foundation/ZnUniString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned char rc = data[0] & 0x7F;
  const unsigned int options = data[1] & 3;
  const uint8_t* input = data + 2;
  const unsigned int length = static_cast<unsigned int>(size - 2);
  ZnCodesetConverter::recoverchar = rc != 0 ? rc : '#';

  for (unsigned int encoding = 0; encoding <= 48; ++encoding) {
    const bool utf16 = encoding >= ZnCodesetConverter::kUnicodeMSB && encoding <= ZnCodesetConverter::kUnicodeLocal;
    ZnUniString text = ZnUniString::CreateFrom(input, length, encoding, options);

    ZnCodesetConverter::ValidationInfo from;
    const bool valid = ZnCodesetConverter::ValidateFrom(input, length, from, encoding, options);
    // Marks in the opposite byte order are dropped by decoding but counted
    // by validation.
    if (valid && !utf16 && from.characters != text.Length()) __builtin_trap();

    const unsigned int encodeOptions = options & ZnCodesetConverter::kRecoverable;
    ZnByteBuffer bytes = text.AsEncoding(encoding, encodeOptions);
    if (bytes.Data() == nullptr || bytes.Data()[bytes.Length()] != 0 || bytes.Data()[bytes.Length() + 1] != 0) {
      __builtin_trap();
    }
    ZnCodesetConverter::ValidationInfo to;
    const bool representable = ZnCodesetConverter::ValidateTo(text, to, encoding, encodeOptions);
    if (representable && to.bytes != bytes.Length()) __builtin_trap();

    ZnUniString again = ZnUniString::CreateFrom(bytes, encoding, encodeOptions);
    // UTF-8 writes every string, lone surrogates included, in a form it reads back.
    if (encoding == ZnCodesetConverter::kUTF8 && !(again == text)) __builtin_trap();
  }
  ZnCodesetConverter::recoverchar = '#';
  return 0;
}
