/*
 * Moves a string field between wire bytes and a ZnUniString. Read settles the text length first,
 * from count or by scanning for a terminator, and only then converts and consumes. Write and
 * HowBig each encode the value anew with encoding_, so the announced size matches the bytes
 * written.
 */
#include "foundation/ZnStructUniString.h"

#include <cstring>

template <terminator T>
bool ZnStructUniStringT<T>::Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t encoding, uint32_t count) {
  encoding_ = encoding;
  uint32_t length = 0;  // bytes of text
  uint32_t term = 0;    // bytes of terminator behind them
  if constexpr (T == terminator::none) {
    if (remaining < count) {
      valid_ = 0;
      return false;
    }
    length = count;
  } else if (encoding == kUTF16LE) {
    // Only pairs at even offsets that lie wholly within the data count.
    term = 2;
    // With 5 bytes left, offsets 0 and 2 are tested; the loop ends at 4, where a pair would not
    // fit, and the check below fails the read.
    for (length = 0; length + 1 < remaining; length += 2) {
      if (cursor[length] == 0 && cursor[length + 1] == 0) break;
    }
    if (length + 1 >= remaining) {
      valid_ = 0;
      return false;
    }
  } else {
    term = 1;
    const void* zero = remaining != 0 ? std::memchr(cursor, 0, remaining) : nullptr;
    if (zero == nullptr) {
      valid_ = 0;
      return false;
    }
    length = static_cast<uint32_t>(static_cast<const unsigned char*>(zero) - cursor);
  }
  value_ = ZnUniString::CreateFrom(cursor, length, encoding, 0);
  cursor += length + term;
  remaining -= length + term;
  valid_ = 1;
  return true;
}

template <terminator T>
void ZnStructUniStringT<T>::Write(unsigned char*& cursor) const {
  ZnByteBuffer bytes = value_.AsEncoding(encoding_, 0);
  uint32_t n = bytes.Length();
  if (n != 0) std::memcpy(cursor, bytes.Data(), n);
  cursor += n;
  uint32_t term = TermLength();
  std::memset(cursor, 0, term);
  cursor += term;
}

template <terminator T>
uint32_t ZnStructUniStringT<T>::HowBig() const {
  return value_.AsEncoding(encoding_, 0).Length() + TermLength();
}

// The header declares these two instantiations extern, so another terminator value needs its own
// line here.
template class ZnStructUniStringT<terminator::none>;
template class ZnStructUniStringT<terminator::zero>;
