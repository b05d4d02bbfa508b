// The WINS server's name-service queries: owner checks of contested names
// and the discovery of partners.

#include "netbios/ZnNBTNSManager.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameServer.h"
#include "netbios/ZnWinsServer.h"

// Gives false when the holder has no address to ask or the query could not be started; `id` is
// then left unset. Otherwise the lookup is kept in `lookups` until WINSLookupResult removes it.
bool ZnWinsServer::StartOwnerCheck(const ZnWINSEntry& entry, const ZnNBTNSDatagram& request, const ZnInetAddr& sender,
                                   uint16_t& id) {
  if (entry.Addr() == nullptr) return false;
  auto lookup = std::make_shared<ZnWINSLookup>(this, request, sender);
  if (lookup->Lookup(entry, *entry.Addr()) == 0) return false;
  // Read before the move below, which empties the pointer.
  id = lookup->TransID();
  lookups.push_back(std::move(lookup));
  return true;
}

void ZnWinsServer::WINSLookupResult(bool success, ZnWINSLookup& lookup) {
  // The result is passed on first, because erasing the lookup may destroy the datagram and
  // addresses handed over here.
  requests.OwnerCheckResult(lookup.TransID(), success, lookup.Addresses(), lookup.Datagram(), lookup.IPAddress());
  for (auto it = lookups.begin(); it != lookups.end(); ++it) {
    if (it->get() == &lookup) {
      lookups.erase(it);
      return;
    }
  }
}

void ZnWinsServer::SyncTick() {
  if (ZnNameServer::shutDown || !running_) return;
  ZnDListIterator<ZnSubnet> subnet(server->broadcastSubnets);
  while (subnet++) {
    auto lookup = std::make_shared<ZnQLNLookup>(this);
    lookup->Configure(subnet.Current()->address, true, ZnTimeVal(5, 0));
    // Only a query that really started is kept, as no result would come to remove the others.
    if (lookup->Lookup(groupName, true) != 0) discoveries.push_back(std::move(lookup));
  }
  syncTimer_->Arm(Now() + ZnTimeVal(Config().wins_server_syncperiod * 60, 0));
}

void ZnWinsServer::NameLookupResult(bool success, ZnQLNLookup& lookup) {
  if (success) {
    // Partners come from the profile only: an answer names one already
    // configured or none at all.
    ZnDListIterator<ZnInetAddr> it(const_cast<ZnDList<ZnInetAddr>&>(lookup.LookupResults()));
    while (it++) {
      const ZnInetAddr& address = *it.Current();
      if (server->IsIPAddressMe(address)) continue;
      ZnDListIterator<ZnInetAddr> configured(Config().wins_server_sync);
      while (configured++) {
        // Hands over the configured address, not the one from the answer, so the duplicate test in
        // ReplicationAvailable compares like with like.
        if (configured.Current()->IsAddressEqual(address)) ReplicationAvailable(*configured.Current());
      }
    }
  }
  // Done last, since `lookup` may be destroyed by the erase.
  for (auto it = discoveries.begin(); it != discoveries.end(); ++it) {
    if (it->get() == &lookup) {
      discoveries.erase(it);
      return;
    }
  }
}
