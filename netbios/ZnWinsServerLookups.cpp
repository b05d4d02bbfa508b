// The WINS server's name-service queries: owner checks of contested names
// and the discovery of partners.

#include "netbios/ZnNBTNSManager.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameServer.h"
#include "netbios/ZnWinsServer.h"

bool ZnWinsServer::StartOwnerCheck(const ZnWINSEntry&, const ZnNBTNSDatagram&, const ZnInetAddr&, uint16_t&) {
  return false;
}

void ZnWinsServer::WINSLookupResult(bool, ZnWINSLookup&) {}

void ZnWinsServer::SyncTick() {
  if (ZnNameServer::shutDown || !running_) return;
  syncTimer_->Arm(Now() + ZnTimeVal(Config().wins_server_syncperiod * 60, 0));
}

void ZnWinsServer::NameLookupResult(bool, ZnQLNLookup&) {}
