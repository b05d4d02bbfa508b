#pragma once
// The WINS server: its database, requests, dumps and replication.

#include "netbios/ZnNameServerHandler.h"

class ZnWinsServer : public ZnNameServerHandler {
 public:
  explicit ZnWinsServer(ZnNameServer* server) : ZnNameServerHandler(server) {}
};
