// The session as the administration pipe sees it: the client's address,
// the SMB password file and the restart through the circuit's controller.

#include "foundation/ZnTimeVal.h"
#include "server/ZnAuthentication.h"
#include "server/ZnNetBIOSCircuit.h"
#include "server/ZnSession.h"
#include "shares/ZnUnixConnectionTree.h"

// Gives an empty string while the client's address is not known, so a caller can test for that
// case.
ZnUniString ZnSession::AdminClientAddress() const {
  return client->IsAddressKnown() ? client->Address().AsString(false) : ZnUniString();
}

ZnConnectionTree* ZnSession::AdminDiskTree(const ZnUniString& share) { return GetUnixConntree(share); }

// The delay is in seconds from the moment of the call: with 30, the controller is handed the
// current time plus 30 seconds as an absolute due time.
void ZnSession::AdminRestart(uint32_t delay) {
  ZnTimeVal when;
  when.now();
  circuit.Controller().RestartServer(when + ZnTimeVal(delay, 0));
}

int ZnSession::AdminAuthMethod() const { return ZnAuthentication::authmethod; }

// Only a result of exactly 1 reads as membership; every other value becomes false.
bool ZnSession::AdminAuthfileMember(const ZnUniString& name) { return ZnAuthentication::AuthfileMember(name) == 1; }

bool ZnSession::AdminAuthfileList(ZnDList<ZnUniString>& names) { return ZnAuthentication::AuthfileList(names) == 1; }

bool ZnSession::AdminAuthfileRemove(const ZnUniString& name) { return ZnAuthentication::AuthfileRemove(name) != 0; }

// Both pointers must lead to at least 16 readable bytes, as that many are taken from each.
bool ZnSession::AdminAuthfileWrite(const ZnUniString& name, const unsigned char* first, const unsigned char* second,
                                   bool forced) {
  return ZnAuthentication::AuthfileWrite(name, ZnByteBuffer(first, 16), ZnByteBuffer(second, 16), values.challenge,
                                         forced) == 1;
}
