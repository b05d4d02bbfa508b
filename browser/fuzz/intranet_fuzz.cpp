// The intranet browser over arbitrary name-service packets and browse
// datagrams while it stands in for an imported workgroup: the first bytes
// choose which, the destination, the sender and the receiving subnet; the
// rest is read as the packet. Nothing may crash, and the state must stay
// bounded, whatever arrives.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "browser/ZnIntranetBrowserCore.h"
#include "browser/tests/browse_fake_port.h"
#include "browser/tests/intranet_partner.h"
#include "netbios/ZnNBTNSDatagram.h"

namespace {

class Intranet : public ZnIntranetPort {
 public:
  explicit Intranet(intranet_partner::Loop& loop) : loop_(loop) {}
  std::vector<std::pair<ZnInetAddr, ZnBrowseSubnet>> Interfaces() const override {
    return {{ZnInetAddr(192, 168, 1, 10), browse_fake_port::kLan}};
  }
  // Ownership goes to the caller while `partner` keeps a bare pointer, good only as long as the
  // replicator lives; another call would overwrite it.
  std::unique_ptr<ZnGroupReplicate> MakeReplicator(const ZnMachine& name, const ZnInetAddr& iface, uint32_t, uint32_t,
                                                   ZnGroupReplicate::Done done) override {
    auto p = std::make_unique<intranet_partner::Partner>(&loop_, name, iface, std::move(done));
    p->answers["QLN#0A000205   "] = intranet_partner::Answer{{intranet_partner::Entry("WG2")}};
    p->answers["wg2"] = intranet_partner::Answer{{intranet_partner::Entry("CHOST", ZnInetAddr(10, 0, 2, 20))}};
    partner = p.get();
    return p;
  }
  // Only counts the request: the fuzz entry point hands the core its lookup result directly.
  void LookupMaster(const ZnUniString&, const ZnInetAddr&, uint32_t, ZnGroupReplicate*) override { ++lookups; }
  void Answer(ZnNBTNSDatagram& answer, const ZnInetAddr&) override {
    // What is sent must pack.
    if (answer.HowBig() == 0 || answer.Where() == nullptr) abort();
  }

  intranet_partner::Partner* partner = nullptr;
  uint32_t lookups = 0;

 private:
  intranet_partner::Loop& loop_;
};

struct World {
  ZnTimeVal now{1000000, 0};
  intranet_partner::Loop loop;
  std::unique_ptr<intranet_partner::Clock> clock;
  std::unique_ptr<browse_fake_port::FakePort> port;
  std::unique_ptr<Intranet> intranet;
  std::unique_ptr<ZnIntranetBrowserCore> core;
};

World* Make(const char* dir) {
  auto* w = new World;
  w->port = std::make_unique<browse_fake_port::FakePort>(dir);
  w->port->Make();
  w->clock = std::make_unique<intranet_partner::Clock>(&w->port->now);
  w->intranet = std::make_unique<Intranet>(w->loop);
  w->core = std::make_unique<ZnIntranetBrowserCore>(*w->port, *w->intranet, w->port->master.get());
  w->port->config.internet_workgroups_import.Insert(ZnInetAddr(10, 0, 2, 5));
  ZnIntranetBrowserCore::Settings settings;
  settings.run = true;
  w->core->Initialise(settings);
  // `partner` is null until MakeReplicator has run, so Initialise must come first, with the import
  // address already in the config.
  w->intranet->partner->Pull(w->loop);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static char dir[] = "/tmp/intranetfuzzXXXXXX";
  static bool made = mkdtemp(dir) != nullptr;
  if (!made) return 0;
  static World* w = Make(dir);
  ZnIntranetBrowserCore& core = *w->core;
  // Stand in again whenever the last input made it stand down.
  core.MasterLookupResult(false, ZnUniString("WG2"), w->intranet->partner);

  static const uint8_t kTypes[] = {0x00, 0x01, 0x1B, 0x1D, 0x1E, 0x20};
  static const char* const kNames[] = {"WG2", "CHOST", "OTHER", "\x01\x02__MSBROWSE__\x02"};
  const bool nameService = (data[0] & 1) != 0;
  const uint8_t destType = kTypes[data[1] % sizeof kTypes];
  ZnInetAddr sender(192, 168, 1, data[2]);
  sender.Port(nameService ? 137 : 138);
  const char* dest = kNames[data[3] % 4];
  const ZnBrowseSubnet subnet = (data[4] & 1) != 0 ? browse_fake_port::kLan : ZnBrowseSubnet{0x0A0003FF, 0xFFFFFF00};
  const unsigned char* cursor = data + 5;
  uint32_t remaining = static_cast<uint32_t>(size - 5);
  if (nameService) {
    ZnNBTNSDatagram packet;
    if (packet.Read(cursor, remaining) == 0) return 0;
    core.IncomingNS(packet, sender, subnet);
  } else {
    ZnNamingBrowsePacket packet;
    if (packet.Read(cursor, remaining) == 0) return 0;
    ZnBrowseIncoming in = browse_fake_port::Incoming(packet, dest, destType, sender);
    in.subnet = subnet;
    core.IncomingDG(in);
  }
  // Re-checks come due at once.
  const std::map<uint64_t, ZnTimeVal> due = w->port->timers;
  // Walks a copy because OnTimer may arm or cancel timers in the live map. One armed during this
  // pass waits for a later input.
  for (const auto& [timer, at] : due) {
    w->port->timers.erase(timer);
    core.OnTimer(timer);
  }
  // Only one address is imported, so more than one spoof means state is piling up.
  if (core.spoofs.Size() > 1) abort();
  w->port->sent.clear();
  w->port->added.clear();
  w->port->removed.clear();
  return 0;
}
