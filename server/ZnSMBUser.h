#pragma once
// A user logged on to an SMB session: the Unix account it acts as, and the
// name the client logged on with, lower-cased.

#include "foundation/ZnUniString.h"
#include "system/ZnUnixUser.h"

class ZnSMBUser : public ZnUnixUser {
 public:
  ZnSMBUser() = default;
  // Looks the Unix name up; authenticated is false for a guest.
  ZnSMBUser(const ZnUniString& unixName, bool authenticated, const ZnUniString& accountName)
      : ZnUnixUser(unixName, authenticated), accountName_(accountName) {}

  bool IsAuthenticated() const { return IsMapped(); }
  const ZnUniString& AccountName() const { return accountName_; }

 private:
  ZnUniString accountName_;
};
