#pragma once
// Tree connect as the session runs it: the connecting user's identity, the
// share providers in turn, the log events; and the replies of TREE CONNECT,
// TREE CONNECT ANDX and ECHO.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnUniString.h"

class ZnConnectionTree;
class ZnSMBRequest;
class ZnShareSession;
struct ZnShareProviders;

namespace ZnTreeConnect {

// Most replies one ECHO may ask for; a larger count is refused.
inline constexpr uint16_t kMaxEchoes = 16;

// Connects the share for the user of the request in hand: 0 with tid set,
// ZnSMBErr::Pending while a child decides, else an SMB error
// with tid 0xFFFF.
unsigned int Connect(ZnShareSession& session, const ZnShareProviders& providers, const ZnUniString& share,
                     const ZnByteBuffer& password, ZnUniString& service, unsigned short& tid);

// The TREE CONNECT reply for the new TID.
void TconReply(ZnSMBRequest& request, unsigned short tid);
// The TREE CONNECT ANDX reply for the new tree, with the service the
// provider left.
void TconxReply(ZnSMBRequest& request, ZnConnectionTree& tree, const ZnUniString& service);
// Sends the ECHO replies at once; treeKnown says whether the request's TID
// is 0xFFFF or connected.
void Echo(ZnSMBRequest& request, uint16_t count, bool treeKnown);

}  // namespace ZnTreeConnect
