#pragma once
// The domain the MS-RPC services speak for: the session's netlogon names and
// LSA policy handle (through an interface the session implements), and the
// domain SID built from the configuration.

#include <cstdint>
#include <vector>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnUniString.h"
#include "msrpc/ZnSIDRecords.h"

class ZnIPCHost;

// What the domain services need of their session.
class ZnDomainHost {
 public:
  virtual ~ZnDomainHost() = default;
  // The netlogon server and domain names, upper case; false, with both
  // empty, when no naming entry is flagged for netlogon.
  virtual bool DomainNames(ZnUniString& server, ZnUniString& domain) = 0;
  // The session's LSA policy handle: 20 bytes, empty without netlogon names.
  virtual ZnByteBuffer DomainPolicyHandle() = 0;
};

namespace ZnDomainInfo {

// A domain SID holds at most this many sub-authorities, 21 included.
constexpr uint32_t kMaxSubAuthorities = 15;

// The domain host behind a pipe's session; null when it offers none.
ZnDomainHost* Of(ZnIPCHost* host);

// The netlogon names of a pipe's session; both empty without a host.
bool Names(ZnIPCHost* host, ZnUniString& server, ZnUniString& domain);

// Appends the domain SID's sub-authorities: 21, then the numbers of
// smbserver/server/netlogon/sid split at '-'; numbers beyond the SID's
// limit are ignored.
void DoSID(std::vector<SIDSubAuth>& list);

// The domain SID body, S-1-5-21-...: format 1, the NT authority, the
// sub-authorities of DoSID and their count.
Domsid2 DomainSID();

}  // namespace ZnDomainInfo
