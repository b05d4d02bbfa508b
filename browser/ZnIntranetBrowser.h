#pragma once
// The intranet browser: imports the workgroups of remote subnets.

#include "netbios/ZnNameServerHandler.h"

// Imports nothing: declines every packet.
class ZnIntranetBrowser : public ZnNameServerHandler {
 public:
  explicit ZnIntranetBrowser(ZnNameServer* server) : ZnNameServerHandler(server) {}
};
