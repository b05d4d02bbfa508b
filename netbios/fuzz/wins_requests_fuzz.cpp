// The WINS server's request handlers on arbitrary name-service packets,
// over a database that the earlier inputs of the same run filled: no
// crash, answers that pack, a database within its cap.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "netbios/ZnNBTNSDatagram.h"
#include "netbios/ZnWinsServerRequests.h"
#include "system/ZnInterface.h"

namespace {

class Env : public ZnWINSRequests::Env {
 public:
  ZnTimeVal Now() const override { return ZnTimeVal(100000, 0); }
  void Send(ZnNBTNSDatagram& answer, const ZnInetAddr&) override {
    if (answer.HowBig() == 0) std::abort();
  }
  bool StartOwnerCheck(const ZnWINSEntry&, const ZnNBTNSDatagram&, const ZnInetAddr&, uint16_t& id) override {
    id = next++;
    return true;
  }
  bool OnSubnet(const ZnNetworkInterface&, const ZnInetAddr& a) const override { return (a.AsUint32() & 1) != 0; }
  // Type 0x00 names stand for this server's own groups, 0x1B for its own
  // unique names, so both paths see input.
  Own OwnName(const ZnName& name, const ZnNetworkInterface&) const override {
    Own own;
    own.held = name.Type() == 0x00 || name.Type() == 0x1B;
    own.group = own.answered = name.Type() == 0x00;
    own.address = ZnInetAddr(10, 0, 0, 1);
    return own;
  }
  void ExpiryDue(const ZnTimeVal&) override {}
  uint16_t next = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env env;
  static ZnWINSEntryTable table;
  static ZnWINSRequests wins(env, table);
  static ZnNetworkInterface iface(ZnUniString("eth0"), ZnInetAddr(10, 0, 0, 1), ZnInetAddr(10, 0, 0, 255),
                                  ZnInetAddr(255, 255, 255, 0), 0);
  wins.settings.maxEntries = 256;
  wins.settings.maxOwnerChecks = 16;
  const unsigned char* cursor = data;
  uint32_t remaining = static_cast<uint32_t>(size);
  ZnNBTNSDatagram packet;
  packet.Read(cursor, remaining);
  const ZnInetAddr sender(10, 0, 0, static_cast<unsigned char>(size & 0xFF));
  wins.Incoming(packet, sender, iface);
  // Now and then the holder answers an owner check, with the same packet,
  // listing the claimant, another address, both or neither.
  if (size > 0 && (data[0] & 0x0F) == 0) {
    ZnDList<ZnInetAddr> listed(2);
    if (data[0] & 0x20) listed.Insert(sender);
    if (data[0] & 0x40) listed.Insert(ZnInetAddr(10, 0, 0, 7));
    wins.OwnerCheckResult(static_cast<uint16_t>(env.next - 1), data[0] & 0x10, listed, packet, sender);
  }
  if (table.Size() > 256) std::abort();
  return 0;
}
