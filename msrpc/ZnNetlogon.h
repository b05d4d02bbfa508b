#pragma once
// The netlogon service: a workstation's secure channel (ReqChallenge,
// Authenticate2, ServerPasswordSet) and the SAM logons and logoffs of its
// users over it, with the validation information of an accepted logon.

#include <cstdint>
#include <vector>

#include "msrpc/ZnNetlogonRecords.h"
#include "msrpc/ZnRPCPipe.h"

class ZnIPCHost;
class ZnNetlogonHost;

class ZnRPCNetrPipe : public ZnRPCPipe {
 public:
  static constexpr uint32_t STATUS_INVALID_INFO_CLASS = 0xC0000003;
  static constexpr uint32_t STATUS_ACCESS_DENIED = 0xC0000022;
  static constexpr uint32_t STATUS_NO_SUCH_USER = 0xC0000064;
  static constexpr uint32_t STATUS_WRONG_PASSWORD = 0xC000006A;
  static constexpr uint32_t STATUS_BAD_AUTHENTICATOR = 0xC00004C3;
  // The flags a server credential may be granted with.
  static constexpr uint32_t kGrantableFlags = 0xFF;
  // Granted: the OWF passwords of an interactive logon come under RC4.
  static constexpr uint32_t kRC4Flag = 0x04;

  ZnRPCNetrPipe();
  unsigned int ProcessRequest(ZnSMBRequest& request, const ZnPacket& stubIn, ZnPacket& stubOut) override;

  static const MsrpcInterface& Interface();

  // The validation information of a logon by `account` mapped to the Unix
  // account `unixName`; with skipLookup false, false when that account
  // does not exist.
  static bool DoUserInfo(ZnIPCHost* session, UserInfo& info, const ZnUniString& account, const ZnUniString& unixName,
                         bool skipLookup);
  // Appends Domain Admins (512) or Domain Users (513) as configured.
  static void SecondaryGroups(std::vector<Gid>& groups, const ZnUniString& unixName);

 private:
  unsigned int ReqChallenge(ZnSMBRequest& request, const NetrRequest& in, ZnPacket& out);
  unsigned int Authenticate2(ZnSMBRequest& request, const NetrRequest& in, ZnPacket& out);
  unsigned int ServerPasswordSet(ZnSMBRequest& request, const NetrRequest& in, ZnPacket& out);
  unsigned int SamLogon(ZnSMBRequest& request, const NetrRequest& in, ZnPacket& out);
  unsigned int SamLogoff(ZnSMBRequest& request, const NetrRequest& in, ZnPacket& out);

  static const ZnRPCOperation<ZnRPCNetrPipe, NetrRequest> kRows[];
  static const ZnRPCOperations<ZnRPCNetrPipe, NetrRequest> kOperations;

  ZnNetlogonHost* NetlogonHost() const;
  // True when the authenticator carries CalcCred(K, C, T); the return
  // authenticator's credential is then CalcCred(K, C, T + 1).
  bool CheckAuthenticator(const Creds& authenticator, ZnByteBuffer& returned) const;
  // Moves the chain past an accepted authenticator: C becomes C + T + 1.
  void Advance(const Creds& authenticator) const;
};
