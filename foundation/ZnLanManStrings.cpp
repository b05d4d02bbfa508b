/*
 * Appends converted strings to a reply buffer one after another and patches the starting position
 * of each into the field paired with it.
 */
#include "foundation/ZnLanManStrings.h"

#include "foundation/ZnCodesetConverter.h"

void FillInOffsets(ZnTrans2Buffer& buffer, ZnDList<ZnUniString>& strings, ZnDList<unsigned int>& offsets,
                   unsigned int encoding) {
  const uint32_t terminator =
      encoding == ZnCodesetConverter::kUnicodeMSB || encoding == ZnCodesetConverter::kUnicodeLSB ? 2 : 1;
  ZnDListIterator<ZnUniString> string(strings);
  ZnDListIterator<unsigned int> offset(offsets);
  while (string++ && offset++) {
    const uint32_t position = buffer.Length();
    // The conversion leaves two zero bytes behind the text: the terminator.
    ZnByteBuffer bytes = string.Current()->AsEncoding(encoding, 0);
    // Without this test the sum could wrap to a small length; stopping here keeps the strings and
    // offsets already written.
    if (bytes.Length() > UINT32_MAX - terminator) return;
    if (!buffer.Append(bytes.Data(), bytes.Length() + terminator)) return;
    buffer.PutUint32(*offset.Current(), position);
  }
}
