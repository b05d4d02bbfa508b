#pragma once
// The share provider of the printer shares: connects a printer share on its
// spool directory and lists the printers.

#include "server/ZnConnectionProvider.h"

class ZnPrintConnectionProvider : public ZnConnectionProvider {
 public:
  ZnPrintConnectionProvider() = default;

  unsigned int Connect(ZnShareSession& session, ZnUniString share, ZnByteBuffer password, ZnUniString& service,
                       ZnConnectionTree*& tree) override;
  unsigned int GetShareList(ZnSMBRequest& request, ZnShareSession& session, ZnDList<ZnShareInfo>& list) override;
};
