#pragma once
// The share providers a tree connect asks in turn: disk shares, printer
// shares, the IPC share.

#include "server/ZnConnectionProvider.h"

// The process's providers in the order they are asked; made by the first
// session of the process and kept for its life. A null one is skipped.
struct ZnShareProviders {
  ZnConnectionProvider* disk = nullptr;
  ZnConnectionProvider* printer = nullptr;
  ZnConnectionProvider* ipc = nullptr;

  static ZnShareProviders& Process();
};
