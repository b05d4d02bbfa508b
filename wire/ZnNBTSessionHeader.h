#pragma once
// The 4-byte header in front of every NetBIOS session packet over TCP
// (RFC 1002, 4.3.1), for the calling and the called side alike: the packet
// type, a flags byte whose low bit is the length's seventeenth bit, and the
// rest of the body length. Read and written in place, since every message
// crosses it.

#include <cstdint>

struct ZnNBTSessionHeader {
  // The packet types, one enumeration for both sides: each brings these
  // names into its own class.
  enum Type : uint8_t {
    sessionMessage = 0x00,
    sessionRequest = 0x81,
    positiveResponse = 0x82,
    negativeResponse = 0x83,
    retargetResponse = 0x84,
    sessionKeepalive = 0x85,
  };

  static constexpr uint32_t kSize = 4;
  // The largest body the 17-bit length carries.
  static constexpr uint32_t kMaxBody = 0x1FFFF;

  // The header of a body of length bytes (at most kMaxBody).
  static void Pack(unsigned char* header, uint8_t type, uint32_t length) {
    header[0] = type;
    header[1] = static_cast<unsigned char>((length >> 16) & 1u);
    header[2] = static_cast<unsigned char>(length >> 8);
    header[3] = static_cast<unsigned char>(length);
  }
  // Bits 1-7 of the flags byte are reserved and ignored.
  static uint32_t BodyLength(const unsigned char* header) {
    return ((header[1] & 1u) << 16) | (uint32_t{header[2]} << 8) | header[3];
  }
};
