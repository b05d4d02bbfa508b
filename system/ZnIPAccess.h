#pragma once
// Whether a connection may be served, from access entries
// "local pattern:remote pattern:action" matched against its two addresses.

#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"
#include "system/ZnInetAddr.h"

// Sets action to the third field of the first entry whose patterns match
// the two addresses and gives true; false, action untouched, when none does.
// A pattern of digits, ".", "?" and "*" matches the dotted address; any other
// matches the forward-confirmed host name, letter case ignored.
bool ZnIPAccessAction(const ZnInetAddr& first, const ZnInetAddr& second, ZnDList<ZnUniString>& accesses,
                      ZnUniString& action);

// True only when an entry matches and its action is exactly "1".
bool ZnIsIPAccessAllowed(const ZnInetAddr& local, const ZnInetAddr& remote, ZnDList<ZnUniString>& accesses);
