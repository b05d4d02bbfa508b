#pragma once
// Pieces the browsing sections of the name server's report share: subnets,
// workgroup labels and the expiry lines.

#include "browser/ZnBrowseGroup.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"

class ZnOStream;

// "a.b.c.d/n", n the leading one bits of the netmask.
ZnUniString ZnBrowseSubnetText(const ZnBrowseSubnet& subnet);
// "NAME (a.b.c.d/n)".
ZnUniString ZnBrowseGroupLabel(const ZnBrowseGroup& group);
// Earlier than now, by seconds and then microseconds; equal is not expired.
inline bool ZnBrowseExpired(const ZnTimeVal& expiry, const ZnTimeVal& now) { return expiry < now; }
// prefix "Expired.\n", or prefix "Expires in <minutes> minutes.\n".
void ZnBrowseExpiryLine(ZnOStream& out, const char* prefix, const ZnTimeVal& expiry, const ZnTimeVal& now);
