/*
 * Ties a command to its session: destroying the command takes it off the session it points to.
 */
#include "nfsgw/ZnSMBNFSCommand.h"

#include "nfsgw/ZnSMBNFSControl.h"
#include "nfsgw/ZnSMBNFSSession.h"

ZnSMBNFSCommand::ZnSMBNFSCommand(const ZnInetAddr& from, const ZnRPCAuthBlock& credentials, uint32_t id)
    : source(from), auth(credentials), xid(id) {}

ZnSMBNFSCommand::~ZnSMBNFSCommand() {
  if (session != nullptr) session->RemoveCommand(this);
}

uint32_t ZnSMBNFSCommand::CallerUid() const {
  ZnRPCAuthBlock& a = const_cast<ZnRPCAuthBlock&>(auth);
  // 0xFFFFFFFF stands for a caller without AUTH_UNIX credentials.
  return a.flavor() == ZnRPCEnum::AUTH_UNIX ? a.auth_body().uid() : 0xFFFFFFFFu;
}
