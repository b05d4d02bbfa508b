#pragma once
// Byte builders for the NDR and pipe tests: little-endian words,
// concatenation, UTF-16 strings, and one call of a pipe service.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/ZnPacket.h"

namespace ndr_bytes {

using Bytes = std::vector<uint8_t>;

inline Bytes Le32(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  }
  return out;
}

inline Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ASCII text as UTF-16LE, with no terminator.
inline Bytes Utf16(const std::string& text) {
  Bytes out;
  for (char c : text) out.insert(out.end(), {uint8_t(c), 0});
  return out;
}

// A conformant varying string: counts, UTF-16 (with a terminator when
// terminated), and the pad to four bytes when padded; a client sends it
// terminated and padded.
inline Bytes Str(const std::string& text, bool terminated = true, bool padded = true) {
  const uint32_t n = uint32_t(text.size() + (terminated ? 1 : 0));
  Bytes out = Cat({Le32({n, 0, n}), Utf16(text)});
  if (terminated) out.insert(out.end(), {0, 0});
  if (padded && (n & 1)) out.insert(out.end(), {0, 0});
  return out;
}

// The stub a pipe service answers one call with (operation number, then
// its arguments), and in *result the status it returns.
template <class Service, class Request>
Bytes CallPipe(Service& service, Request& request, uint16_t opnum, const Bytes& args, unsigned int* result) {
  const Bytes stub = Cat({Le16(opnum), args});
  ZnPacket in;
  in.data = ZnByteBuffer(stub.data(), uint32_t(stub.size()));
  ZnPacket out;
  const unsigned int status = service.ProcessRequest(request, in, out);
  if (result != nullptr) *result = status;
  return Bytes(out.data.Data(), out.data.Data() + out.data.Length());
}

}  // namespace ndr_bytes
