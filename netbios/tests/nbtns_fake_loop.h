#pragma once
// A loop on a clock of its own for the name-service timers: time moves only
// when a test advances it, firing what falls due on the way; and a name
// server host that runs on it.

#include "foundation/ZnTimeVal.h"
#include "netbios/ZnNBTNSManager.h"
#include "netbios/ZnNameServerHost.h"
#include "system/ZnEventLoop.h"

namespace nbtns_fake_loop {

class FakeLoop : public ZnEventLoopBase, public ZnNBTNSClock {
 public:
  FakeLoop() : ZnEventLoopBase(ZnEventRegistry::TellRemoved::afterUnlisting) {}
  int EnterEventLoop() override { return 0; }
  ZnEventLoopBase& Loop() override { return *this; }
  ZnTimeVal Now() const override { return now; }

  // Fires, in due order, every timeout due by now + ms, each at its time.
  void AdvanceMs(uint32_t ms) {
    const ZnTimeVal to = now + ZnTimeVal(ms / 1000, (ms % 1000) * 1000);
    for (ZnEventTimeout* first = registry.FirstTimeout(); first != nullptr && !(first->due > to);
         first = registry.FirstTimeout()) {
      if (first->due > now) now = first->due;
      registry.FireFirstTimeout();
    }
    now = to;
  }
  unsigned int Timers() const { return registry.TimeoutCount(); }

  ZnTimeVal now{100000, 0};
};

class LoopHost final : public ZnNameServerHost {
 public:
  LoopHost() = default;
  explicit LoopHost(const ZnTimeVal& start) { loop.now = start; }
  ZnEventLoopBase& Loop() override { return loop; }
  ZnTimeVal Now() const override { return loop.now; }
  void EndServer() override {}
  FakeLoop loop;
};

}  // namespace nbtns_fake_loop
