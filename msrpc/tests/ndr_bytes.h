#pragma once
// Byte builders for the NDR and pipe tests: little-endian words and
// concatenation.

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ndr_bytes {

using Bytes = std::vector<uint8_t>;

inline Bytes Le32(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  }
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace ndr_bytes
