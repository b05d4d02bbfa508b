#pragma once
// A session's share list: the share providers' listable shares in turn,
// then the automatic home shares of the session's users, without repeats.

#include "server/ZnConnectionProvider.h"
#include "server/ZnShareProvider.h"

class ZnShareSession;
class ZnSMBRequest;

namespace ZnShareList {

// Appends the session's shares to list (entries it already holds stay
// first, equal entries are not repeated); 0, or the error of the first
// provider that fails, with nothing appended.
unsigned int Collect(ZnSMBRequest& request, ZnShareSession& session, const ZnShareProviders& providers,
                     ZnDList<ZnShareInfo>& list);
// Appends the listable home share of every user of the session; 0.
unsigned int AutoShares(ZnShareSession& session, ZnDList<ZnShareInfo>& list);

}  // namespace ZnShareList
