#pragma once
// Byte-vector helpers of the client's record tests: hex text, a record's
// packed image, and a plain container holding given bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "wire/ZnSMBCPacket.h"

namespace record_bytes {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline Bytes Image(ZnSMBCPacket& record) {
  record.Pack();
  return Bytes(record.data.Data(), record.data.Data() + record.data.Length());
}

// A container (ZnPacket, ZnSMBCPacket, ZnSMBCWords, ...) read from the bytes.
template <class T = ZnSMBCPacket>
T Block(const Bytes& bytes) {
  T block;
  const unsigned char* cursor = bytes.data();
  uint32_t remaining = static_cast<uint32_t>(bytes.size());
  block.Read(cursor, remaining);
  return block;
}

}  // namespace record_bytes
