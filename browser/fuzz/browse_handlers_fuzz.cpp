// Both browsing handlers over arbitrary browse datagrams: the first bytes
// choose the destination name type, the sender and a clock step, the rest
// is read as the browse message; the handlers must neither crash nor spin
// their timers, whatever arrives.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "browser/tests/browse_fake_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static char dir[] = "/tmp/browsefuzzXXXXXX";
  static bool made = mkdtemp(dir) != nullptr;
  if (!made) return 0;
  static browse_fake_port::FakePort* port = [] {
    auto* p = new browse_fake_port::FakePort(dir);
    p->names = {ZnUniString("SRV:WG:*:0::fuzz")};
    p->holdOnAdd = true;
    p->Make();
    p->master->Initialise();
    p->groups->NameRegOkay(ZnUniString("SRV"), 0x20, ZnUniString("SRV"), {browse_fake_port::kLan});
    return p;
  }();
  static const uint8_t kTypes[] = {0x00, 0x01, 0x1B, 0x1D, 0x1E, 0x20};
  const uint8_t destType = kTypes[data[0] % sizeof kTypes];
  const ZnInetAddr sender(192, 168, 1, data[1]);
  const char* dest = (data[2] & 1) != 0 ? "WG" : "OTHER";
  const uint32_t stepMs = data[3] * 1000u;
  const unsigned char* cursor = data + 4;
  uint32_t remaining = static_cast<uint32_t>(size - 4);
  ZnNamingBrowsePacket packet;
  if (packet.Read(cursor, remaining) == 0) return 0;
  const ZnBrowseIncoming in = browse_fake_port::Incoming(packet, dest, destType, sender);
  if (port->groups->IncomingDG(in) == 0) port->master->IncomingDG(in);
  port->RunFor(stepMs);
  port->sent.clear();
  if (port->spun) abort();
  return 0;
}
