/*
 * Extends the SMB client's tree connection with per-share gateway state: its node, its settings
 * and flags that start clear.
 */
#pragma once

#include <cstdint>

#include "nfsgw/ZnSMBNFSConfig.h"
#include "smbclient/ZnSMBCObjects.h"

class ZnSMBNFSNode;

// A share connection of a session.
class ZnSMBNFSTree : public ZnSMBCTreeObject {
 public:
  ZnSMBNFSNode* shareNode = nullptr;
  ZnSMBNFSShareConfig config;
  uint32_t connected = 0;
  uint32_t needsConfigReload = 0;
  uint32_t disconnectPending = 0;
};
