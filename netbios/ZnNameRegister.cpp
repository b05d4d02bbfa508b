#include "netbios/ZnNameRegister.h"

// Holds no names yet: claims nothing, answers nothing.
void ZnNameRegister::Initialise() {}
void ZnNameRegister::ShutDown() {}
uint32_t ZnNameRegister::IncomingNS(const ZnNBTNSDatagram&, const ZnInetAddr&, const ZnNetworkInterface&) {
  return 0;
}
void ZnNameRegister::Dump(ZnOStream&) {}
void ZnNameRegister::AddName(const ZnName&, bool, bool, bool) {}
void ZnNameRegister::RemoveName(const ZnName&) {}
uint32_t ZnNameRegister::CheckName(const ZnName&, const ZnSubnet&, bool) { return 0; }
uint32_t ZnNameRegister::PrimaryName(const ZnSubnet&, ZnName&) { return 0; }
void ZnNameRegister::AddAlias(const ZnName&, const ZnInetAddr&, bool) {}
void ZnNameRegister::RemoveAlias(const ZnName&, const ZnInetAddr&) {}
uint32_t ZnNameRegister::CheckAlias(const ZnName&, const ZnSubnet&, ZnInetAddr&) { return 0; }
