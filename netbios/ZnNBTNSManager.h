#pragma once
// The name server's own outstanding name-service transactions, by id.

#include <cstdint>

class ZnInetAddr;
class ZnNameServer;
class ZnNBTNSDatagram;
class ZnNetworkInterface;

class ZnNBTNSManager {
 public:
  ZnNBTNSManager(ZnNameServer* server, uint16_t lastId) : server_(server), lastId_(lastId) {}
  ZnNBTNSManager(const ZnNBTNSManager&) = delete;
  ZnNBTNSManager& operator=(const ZnNBTNSManager&) = delete;
  ~ZnNBTNSManager() = default;

  // 1 when the packet answered one of this server's transactions.
  uint32_t IncomingNS(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender, const ZnNetworkInterface& iface);

 private:
  ZnNameServer* server_;
  uint16_t lastId_;
};
