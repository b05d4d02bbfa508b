#pragma once
// Byte builders for the NetBIOS record tests.

#include <cstdint>
#include <string>
#include <vector>

namespace nbt_bytes {

using Bytes = std::vector<unsigned char>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The 34-byte first-level encoding of a blank-padded name and its type.
inline Bytes Name(const std::string& text, uint8_t type) {
  Bytes out{32};
  std::string padded = text;
  padded.resize(15, ' ');
  auto pair = [&out](unsigned char c) {
    out.push_back(static_cast<unsigned char>('A' + (c >> 4)));
    out.push_back(static_cast<unsigned char>('A' + (c & 15)));
  };
  for (char c : padded) pair(static_cast<unsigned char>(c));
  pair(type);
  out.push_back(0);
  return out;
}

inline Bytes U16(uint32_t v) {
  return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}
inline Bytes U32(uint32_t v) {
  return U16(v >> 16) + U16(v & 0xFFFF);
}

// A name-service header: id, flags word, the four counts.
inline Bytes Header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  return U16(0x1234) + U16(flags) + U16(qd) + U16(an) + U16(ns) + U16(ar);
}

// Flags words: a query (OPCODE 0) and a registration request (OPCODE 5).
inline constexpr uint16_t kQueryResponse = 0x8400;
inline constexpr uint16_t kRegistration = 0x2910;

inline Bytes Question(const Bytes& name, uint16_t type = 0x20) {
  return name + U16(type) + U16(1);
}

// RR_NAME, RR_TYPE, RR_CLASS 1, TTL, then the RDATA as given.
inline Bytes Resource(const Bytes& name, uint16_t type, const Bytes& rdata) {
  return name + U16(type) + U16(1) + U32(300000) + rdata;
}

}  // namespace nbt_bytes
