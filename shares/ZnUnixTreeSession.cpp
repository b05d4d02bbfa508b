// What a disk share learns from its session: the users logged on, the SMB
// user name of a request and the session's number for the lock daemon.

#include "shares/ZnDiskShareHost.h"
#include "shares/ZnUnixConnectionTree.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

void ZnUnixConnectionTree::PopulateUsers(const ZnSMBUser*) {
  if ((Session().SecurityMode() & 0x01) != 0) {
    const uint16_t highest = host_ != nullptr ? host_->HighestUid() : 0;
    for (uint32_t uid = 1; uid <= highest; ++uid) {
      if (Session().IsUser(static_cast<uint16_t>(uid))) PopulateUid(static_cast<unsigned short>(uid));
    }
  } else {
    PopulateUid(0);
  }
  MarkIdentityStale();
}

void ZnUnixConnectionTree::PopulateUser(unsigned short uid, const ZnSMBUser&) { PopulateUid(uid); }

// The session describes the UID's user; a user it cannot describe gets no
// record, so that the share refuses it.
void ZnUnixConnectionTree::PopulateUid(unsigned short uid) {
  ZnDiskShareHost::UserFacts facts;
  if (host_ == nullptr || !host_->ShareUser(uid, facts)) {
    RemoveUser(uid);
    return;
  }
  PopulateAccount(uid, facts.account, facts.authenticated, facts.smbName);
}

ZnUniString ZnUnixConnectionTree::RequestUserName(const ZnSMBRequest& request) const {
  ZnDiskShareHost::UserFacts facts;
  if (host_ == nullptr || !host_->ShareUser(request.Uid(), facts)) return ZnUniString();
  return facts.smbName;
}

unsigned int ZnUnixConnectionTree::SessionNumber() const {
  return host_ != nullptr ? host_->LockSessionNumber() : static_cast<unsigned int>(-1);
}
