/*
 * Builds interface identifiers from UUID text, reads a PDU's fragment length from its header and
 * sizes a secondary address. The identifier's words are arranged so that little-endian writing
 * yields the UUID's wire bytes. Hex advances one shared pointer, so its calls must follow the text
 * order.
 */
#include "msrpc/ZnMsrpcPDU.h"

#include <cstring>

namespace {

uint32_t Hex(const char*& p, uint32_t digits) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < digits; ++i, ++p) {
    if (*p == '-') ++p;
    const char c = *p;
    const uint32_t d = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10);
    value = value << 4 | d;
  }
  return value;
}

uint32_t Swap32(uint32_t v) { return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24; }

}  // namespace

MsrpcInterface::MsrpcInterface(const char* uuid, uint32_t version) {
  // time_low, time_mid and time_hi are little-endian on the wire, the last
  // eight bytes go as written.
  const char* p = uuid;
  const uint32_t timeLow = Hex(p, 8);
  const uint32_t timeMid = Hex(p, 4);
  const uint32_t timeHi = Hex(p, 4);
  const uint32_t clock = Hex(p, 4);
  const uint32_t nodeHigh = Hex(p, 4);
  const uint32_t nodeLow = Hex(p, 8);
  uuid0(timeLow);
  uuid1(timeMid | timeHi << 16);
  // For 9fe8-0800 the word 0x9FE80800 becomes 0x0008E89F, which is written as 9f e8 08 00.
  uuid2(Swap32(clock << 16 | nodeHigh));
  uuid3(Swap32(nodeLow));
  this->version(version);
}

const MsrpcInterface& MsrpcInterface::NDR() {
  static const MsrpcInterface ndr("8a885d04-1ceb-11c9-9fe8-08002b104860", 2);
  return ndr;
}

uint16_t MsrpcPacket::FragLength(const unsigned char* pdu) {
  const unsigned char* cursor = pdu;
  // Limiting the data to the header leaves the body empty.
  uint32_t remaining = ZnMsrpc::kHeaderSize;
  return MsrpcPacket(cursor, remaining).frag_length();
}

MsrpcAddress::MsrpcAddress(const char* text) {
  port(ZnCString(text));
  // Counts the zero byte: "\PIPE\lsass" gives 12.
  length(static_cast<uint16_t>(std::strlen(text) + 1));
}
