#include "netbios/ZnNBTNSManager.h"

uint32_t ZnNBTNSManager::IncomingNS(const ZnNBTNSDatagram&, const ZnInetAddr&, const ZnNetworkInterface&) {
  return 0;
}
