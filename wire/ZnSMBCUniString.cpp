/*
 * Reads, writes and sizes strings in SMB records. Read splits at compile time on B: a terminated
 * string is scanned for its zero character, a counted one takes exactly its count. Write and
 * HowBig must agree on pad, encoded text and terminator, and both depend on the offset, so size
 * and write a string with the same one.
 */
#include "wire/ZnSMBCUniString.h"

#include <cstring>

template <bool A, bool B>
bool ZnSMBCUniString<A, B>::Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t codeset, uint32_t offset,
                                 int maximum) {
  codeset_ = codeset;
  text_ = ZnUniString();
  const uint32_t unit = Use16bit() ? 2 : 1;
  // With no input and no limit the string is validly empty, even where a pad byte would be due.
  if (remaining == 0 && maximum < 0) {
    valid_ = 1;
    return true;
  }
  if constexpr (B) {
    valid_ = 1;
    if (Pads(offset)) {
      if (remaining == 0) return true;
      ++cursor;
      --remaining;
    }
    // Bytes the text may take at most.
    const uint64_t limit = maximum < 0 ? UINT64_MAX : uint64_t(maximum) * unit;
    uint32_t n = 0;
    uint32_t terminator = 0;
    if (unit == 1) {
      while (n < remaining && n < limit && cursor[n] != 0) ++n;
      // The terminator is taken only inside the limit: with maximum 3, "abc" and its NUL leave the
      // NUL unread.
      if (n < remaining && n < limit) terminator = 1;
    } else {
      while (remaining - n >= 2 && n < limit && (cursor[n] != 0 || cursor[n + 1] != 0)) n += 2;
      if (remaining - n >= 2 && n < limit) {
        terminator = 2;
      } else if (n < limit) {
        // With five bytes and no terminator, the cursor moves five but the mask below keeps four
        // for the text.
        n = remaining;  // an odd last byte is taken along
      }
    }
    text_ = ZnUniString::CreateFrom(cursor, n & ~(unit - 1), codeset_, 0);
    cursor += n + terminator;
    remaining -= n + terminator;
    return true;
  } else {
    valid_ = 0;
    if (Pads(offset)) {
      if (remaining == 0) return false;
      ++cursor;
      --remaining;
    }
    const uint64_t count = maximum < 0 ? remaining : uint64_t(maximum) * unit;
    // Fails before any text is taken, with valid_ still 0.
    if (count > remaining) return false;
    const uint32_t n = static_cast<uint32_t>(count);
    text_ = ZnUniString::CreateFrom(cursor, n & ~(unit - 1), codeset_, 0);
    cursor += n;
    remaining -= n;
    valid_ = 1;
    return true;
  }
}

template <bool A, bool B>
void ZnSMBCUniString<A, B>::Write(unsigned char*& cursor, uint32_t offset) const {
  if (Pads(offset)) *cursor++ = 0;
  const ZnByteBuffer bytes = text_.AsEncoding(codeset_, 0);
  if (bytes.Length() != 0) std::memcpy(cursor, bytes.Data(), bytes.Length());
  cursor += bytes.Length();
  if constexpr (B) {
    *cursor++ = 0;
    if (Use16bit()) *cursor++ = 0;
  }
}

template <bool A, bool B>
uint32_t ZnSMBCUniString<A, B>::HowBig(uint32_t offset) const {
  uint32_t size = text_.AsEncoding(codeset_, 0).Length();
  if (B) size += Use16bit() ? 2 : 1;
  if (Pads(offset)) size += 1;
  return size;
}

// These match the extern templates in the header; the member bodies are visible only here.
template class ZnSMBCUniString<true, true>;
template class ZnSMBCUniString<false, true>;
template class ZnSMBCUniString<true, false>;
template class ZnSMBCUniString<false, false>;
