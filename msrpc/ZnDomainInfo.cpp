/*
 * Looks up the netlogon names through the session behind a pipe and builds the domain SID from the
 * configuration. The two paths share no state.
 */
#include "msrpc/ZnDomainInfo.h"

#include "config/ZnSMBConfig.h"
#include "foundation/ZnDList.h"
#include "ipc/ZnIPCHost.h"

ZnDomainHost* ZnDomainInfo::Of(ZnIPCHost* host) { return dynamic_cast<ZnDomainHost*>(host); }

bool ZnDomainInfo::Names(ZnIPCHost* host, ZnUniString& server, ZnUniString& domain) {
  server = ZnUniString();
  domain = ZnUniString();
  ZnDomainHost* domainHost = Of(host);
  if (domainHost == nullptr) return false;
  if (domainHost->DomainNames(server, domain)) return true;
  // A failed DomainNames may have written one of the names, so both are cleared again.
  server = ZnUniString();
  domain = ZnUniString();
  return false;
}

void ZnDomainInfo::DoSID(std::vector<SIDSubAuth>& list) {
  ZnUniString numbers;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/netlogon/sid"), numbers)) numbers = ZnUniString();
  ZnDList<ZnUniString> pieces(10);
  Split(numbers, pieces, '-');
  uint32_t taken = 0;
  list.emplace_back(21u);
  ++taken;
  ZnDListIterator<ZnUniString> piece(pieces);
  // The limit is tested before the iterator moves. 21 took one place, so at most 14 configured
  // numbers follow: 1-2-3 gives 21, 1, 2, 3.
  while (taken < kMaxSubAuthorities && piece++) {
    list.emplace_back(piece.Current()->AsUint32());
    ++taken;
  }
}

Domsid2 ZnDomainInfo::DomainSID() {
  std::vector<SIDSubAuth> subauths;
  DoSID(subauths);
  Domsid2 sid;
  sid.sid_format(1);
  sid.subauth_count(static_cast<uint8_t>(subauths.size()));
  sid.authority_head(0);
  sid.authority_tail(0x0500);
  sid.sid_subauths(subauths);
  return sid;
}
