#pragma once
// The share provider of the printer shares: connects a printer share on its
// spool directory and lists the printers.

#include "server/ZnConnectionProvider.h"

class ZnPrintConnectionProvider : public ZnConnectionProvider {
 public:
  ZnPrintConnectionProvider() = default;

  // A client's connect: refused with ERRSRV/ERRaccess to a user whom no
  // entry of the share's access list admits.
  unsigned int Connect(ZnShareSession& session, ZnUniString share, ZnByteBuffer password, ZnUniString& service,
                       ZnConnectionTree*& tree) override;
  // The tree the session's print services work on, whoever asks; they check
  // each caller's rights themselves.
  unsigned int ConnectForServices(ZnShareSession& session, const ZnUniString& share, ZnUniString& service,
                                  ZnConnectionTree*& tree);
  unsigned int GetShareList(ZnSMBRequest& request, ZnShareSession& session, ZnDList<ZnShareInfo>& list) override;
  void ListShareNames() override;

 private:
  unsigned int Open(ZnShareSession& session, const ZnUniString& share, ZnUniString& service, ZnConnectionTree*& tree,
                    bool admittedOnly);
};
