/*
 * Formats subnets, workgroup labels and expiry lines as text for the report; the label is built on
 * the subnet text.
 */
#include "browser/ZnBrowseReport.h"

#include <string>

#include "foundation/ZnOStream.h"
#include "system/ZnInetAddr.h"

ZnUniString ZnBrowseSubnetText(const ZnBrowseSubnet& subnet) {
  unsigned int bits = 0;
  // Counting stops at the first zero bit.
  while (bits < 32 && (subnet.netmask & (0x80000000u >> bits)) != 0) ++bits;
  return ZnInetAddr(subnet.address).AsString(false) + ZnUniString("/") + ZnUniString(std::to_string(bits).c_str());
}

ZnUniString ZnBrowseGroupLabel(const ZnBrowseGroup& group) {
  return group.name + ZnUniString(" (") + ZnBrowseSubnetText(group.subnet) + ZnUniString(")");
}

void ZnBrowseExpiryLine(ZnOStream& out, const char* prefix, const ZnTimeVal& expiry, const ZnTimeVal& now) {
  out << ZnUniString(prefix);
  if (ZnBrowseExpired(expiry, now)) {
    out << ZnUniString("Expired.\n");
    return;
  }
  // Whole minutes, rounded down: 119 seconds left prints 1, and 59 prints 0.
  out << ZnUniString("Expires in ") << static_cast<unsigned int>((expiry - now).Seconds() / 60)
      << ZnUniString(" minutes.\n");
}
