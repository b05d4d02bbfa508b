#pragma once
// The share providers a tree connect asks in turn: disk shares, printer
// shares, the IPC share. A kind of share not served yet has a provider that
// passes every name on.

#include "server/ZnConnectionProvider.h"

// Refuses every share as not its own, and lists none.
class ZnNoShareProvider final : public ZnConnectionProvider {
public:
  unsigned int Connect(ZnShareSession& session, ZnUniString share, ZnByteBuffer password, ZnUniString& service,
                       ZnConnectionTree*& tree) override;
  unsigned int GetShareList(ZnSMBRequest& request, ZnShareSession& session, ZnDList<ZnShareInfo>& list) override;
};

// The process's providers in the order they are asked; made by the first
// session of the process and kept for its life. A null one is skipped.
struct ZnShareProviders {
  ZnConnectionProvider* disk = nullptr;
  ZnConnectionProvider* printer = nullptr;
  ZnConnectionProvider* ipc = nullptr;

  static ZnShareProviders& Process();
};
