#pragma once
// A partner for the workgroup import on a fake loop and clock: its
// enumeration answers are scripted per domain, and a whole pull runs at once.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "browser/ZnGroupReplicate.h"
#include "browser/tests/browse_test_common.h"
#include "netbios/ZnName.h"
#include "system/ZnEventLoop.h"
#include "wire/ZnRAPCodes.h"

namespace intranet_partner {

using browse_test_common::Narrow;

// A partner across a router, and a server on its subnet that it lists.
inline const ZnInetAddr kPartnerB(10, 0, 2, 5);
inline const ZnInetAddr kC(10, 0, 2, 20);

class Loop : public ZnEventLoopBase {
 public:
  Loop() : ZnEventLoopBase(ZnEventRegistry::TellRemoved::afterUnlisting) {}
  int EnterEventLoop() override { return 0; }
  unsigned int Timers() const { return registry.TimeoutCount(); }
  void FireFirst() { registry.FireFirstTimeout(); }
};

// The name clock the replicators read.
class Clock {
 public:
  explicit Clock(ZnTimeVal* now) {
    ZnSetNameClock([](const void* c) { return *static_cast<const ZnTimeVal*>(c); }, now);
  }
  ~Clock() { ZnSetNameClock(nullptr, nullptr); }
};

inline ZnSMBCServerObject Entry(const char* name, ZnInetAddr address = ZnInetAddr(), const char* comment = "",
                                uint32_t type = 0x00011003) {
  ZnSMBCServerObject s;
  s.name = ZnUniString(name);
  s.comment = ZnUniString(comment);
  s.major = 4;
  s.minor = 9;
  s.type = type;
  s.address = address;
  return s;
}

struct Answer {
  std::vector<ZnSMBCServerObject> list;
  // Fails the call with this RAP status (the reason is ErrIPC), or, with
  // status 0, with ErrRead.
  bool fail = false;
  uint32_t status = 0;
  // How many entries fit the usual buffer and the largest; the rest is
  // answered with "more data".
  size_t fits = SIZE_MAX;
  size_t fitsLargest = SIZE_MAX;
};

class Partner : public ZnGroupReplicate {
 public:
  Partner(ZnEventLoopBase* loop, const ZnMachine& exchange, const ZnInetAddr& iface, Done done)
      : ZnGroupReplicate(loop, exchange, iface, kFirstDelay, kPeriod, std::move(done)) {}

  // Domain (as asked) to answer; a domain not listed gets an empty list.
  std::map<std::string, Answer> answers;
  // Each call as "domain/mask", with " large" for the largest buffer.
  std::vector<std::string> asked;
  bool openFails = false;
  // States seen between the calls.
  std::vector<bool> sleepingDuring;

  // An SMB operation of the pull still outstanding, as the client has it.
  void Outstanding() {
    ZnSMBClient::state_ = V::StateListServers;
    callback_ = ResultCallback();
  }

  // The timer comes due (the loop's first), the session opens and every
  // call the pull makes is answered.
  void Pull(Loop& loop) {
    loop.FireFirst();
    if (openFails) {
      ApiCB(nullptr, kFailed);
      return;
    }
    ApiCB(nullptr, kDone);
    for (int guard = 0; guard < 10000 && GetState() != kIdle; ++guard) {
      sleepingDuring.push_back(Sleeping());
      if (pending_.fail) {
        Reason(pending_.status != 0 ? V::ErrIPC : V::ErrRead);
        ipcError_ = pending_.status;
        ApiCB(nullptr, kFailed);
      } else {
        ApiCB(nullptr, kDone);
      }
    }
  }

 protected:
  Result Open() override { return kPending; }
  Result ListServersCall(const ZnUniString& domain, Servers& into, uint32_t mask, uint16_t bufferSize) override {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", mask);
    asked.push_back(Narrow(domain) + "/" + hex + (bufferSize == kLargestBuffer ? " large" : ""));
    pending_ = Answer();
    const auto found = answers.find(Narrow(domain));
    if (found != answers.end()) pending_ = found->second;
    const size_t fit = bufferSize == kLargestBuffer ? pending_.fitsLargest : pending_.fits;
    into.Flush();
    for (size_t i = 0; i < pending_.list.size() && i < fit; ++i) into.Insert(pending_.list[i]);
    ipcError_ = pending_.list.size() > fit ? ZnRAPStatus::kMoreData : 0;
    return kPending;
  }

 private:
  Answer pending_;
};

}  // namespace intranet_partner
