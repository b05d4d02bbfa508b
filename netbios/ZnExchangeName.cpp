/*
 * Converts between an IPv4 address and a fifteen-character name that spells it in hex; parsing
 * accepts just the layout that formatting produces, with hex digits in either case.
 */
#include "netbios/ZnExchangeName.h"

#include <cstdio>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnSmbEncoding.h"

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

ZnUniString ZnExchangeName::GetString(const ZnInetAddr& address) {
  // Four prefix characters, eight digits, three blanks and the terminator fill these sixteen bytes
  // exactly.
  char text[16];
  std::snprintf(text, sizeof text, "QLN#%08X   ", static_cast<unsigned>(address.AsUint32()));
  return ZnUniString(text);
}

bool ZnExchangeName::GetIPAddress(ZnInetAddr& address) const {
  const ZnByteBuffer bytes = name_.PaddedName().AsEncoding(ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt);
  const unsigned char* p = bytes.Data();
  const uint32_t n = bytes.Length();
  // Exactly the form GetString writes: the prefix, eight digits, and
  // nothing after them but blanks.
  if (n < 12 || p[0] != 'Q' || p[1] != 'L' || p[2] != 'N' || p[3] != '#') return false;
  uint32_t value = 0;
  for (uint32_t i = 4; i < 12; ++i) {
    const int digit = HexValue(p[i]);
    if (digit < 0) return false;
    // The first digit ends up highest: "C0A80001" becomes 0xC0A80001, which is 192.168.0.1.
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  for (uint32_t i = 12; i < n; ++i) {
    if (p[i] != ' ') return false;
  }
  // The assignment below replaces the whole object, so the port is saved first and put back.
  const unsigned int port = address.GetPort();
  address = ZnInetAddr(value);
  address.Port(port);
  return true;
}
