#pragma once
// The share provider of the IPC share, through which clients reach the
// server's named pipes.

#include "server/ZnConnectionProvider.h"

class ZnIPCConnectionProvider : public ZnConnectionProvider {
 public:
  ZnIPCConnectionProvider() = default;

  unsigned int Connect(ZnShareSession& session, ZnUniString share, ZnByteBuffer password, ZnUniString& service,
                       ZnConnectionTree*& tree) override;
  unsigned int GetShareList(ZnSMBRequest& request, ZnShareSession& session, ZnDList<ZnShareInfo>& list) override;
  void ListShareNames() override;
};
