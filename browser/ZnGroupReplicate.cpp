/*
 * Copies a partner's browse lists in one pull: first its workgroups, then the servers of each
 * workgroup, one request at a time. Replicate is called with the result of the last operation, and
 * step_ tells what that result belongs to: 0 idle, 1 the workgroup list, 2 a server list. Complete
 * and Fail both return to step 0 and tell done_. The lookups at the end read the copy, and the two
 * Replicating methods answer only while Current() holds.
 */
#include "browser/ZnGroupReplicate.h"

#include "browser/ZnBrowseLog.h"
#include "netbios/ZnName.h"
#include "wire/ZnRAPCodes.h"

namespace {

// Workgroup enumeration, the partner's local list only.
constexpr uint32_t kWorkgroupMask = 0xC0000000;
constexpr uint32_t kAllTypes = 0xFFFFFFFF;
// Slack so that a copy is not used in its last seconds.
constexpr uint32_t kMargin = 30;

template <class T, class F>
void Each(const ZnDList<T>& list, F&& f) {
  ZnDListIterator<T> it(const_cast<ZnDList<T>&>(list));
  while (it++) f(*it.Current());
}

}  // namespace

// lastPull_ starts at the construction time, so ReplicationOkay can be true before anything has
// been pulled; Current therefore also asks for workgroups_.
ZnGroupReplicate::ZnGroupReplicate(ZnEventLoopBase* loop, const ZnMachine& exchangeName,
                                   const ZnInetAddr& interfaceAddress, uint32_t firstDelay, uint32_t periodSeconds,
                                   Done done)
    : ZnReplication(loop, exchangeName, firstDelay),
      interfaceAddress_(interfaceAddress),
      lastPull_(ZnNameNow()),
      period_(periodSeconds == 0 ? kPeriod : periodSeconds),
      done_(std::move(done)) {}

// An operation still under way is ended by the base, which tells nobody.
ZnGroupReplicate::~ZnGroupReplicate() = default;

ZnSMBClient::Result ZnGroupReplicate::ListServersCall(const ZnUniString& domain, Servers& into, uint32_t typeMask,
                                                      uint16_t bufferSize) {
  return ListServers(domain, into, typeMask, true, ResultCallback(), bufferSize);
}

ZnSMBClient::Result ZnGroupReplicate::Ask(const ZnUniString& domain, Servers& into, uint32_t typeMask) {
  // Kept so that Replicate can repeat the request with a larger buffer. The list must stay alive
  // until the operation ends; it is owned by workgroups_ or by a Group.
  askedDomain_ = domain;
  askedList_ = &into;
  askedMask_ = typeMask;
  askedLargest_ = false;
  const Result r = ListServersCall(domain, into, typeMask, 0);
  return r == kFailed ? Fail() : r;
}

void ZnGroupReplicate::LogCap(const char* what, const ZnUniString& dropped) {
  if (capLogged_) return;
  capLogged_ = true;
  ZnBrowseLogCap(what, dropped);
}

ZnSMBClient::Result ZnGroupReplicate::Fail() {
  step_ = 0;
  if (done_) done_(*this, false);
  return kFailed;
}

ZnSMBClient::Result ZnGroupReplicate::Complete() {
  lastPull_ = ZnNameNow();
  step_ = 0;
  if (done_) done_(*this, true);
  return kDone;
}

ZnSMBClient::Result ZnGroupReplicate::AskNext() {
  for (Group& g : groups_) {
    // A group gets its list when it is asked for, so the first one without a list is the next to
    // ask; with none left the pull is complete.
    if (g.servers) continue;
    g.servers = std::make_unique<Servers>(8);
    return Ask(g.key, *g.servers, kAllTypes);
  }
  return Complete();
}

ZnSMBClient::Result ZnGroupReplicate::Replicate(Result result, bool) {
  // This one failure in step 2 counts as an answer, so a single workgroup does not end the whole
  // pull.
  if (step_ == 2 && result == kFailed && Reason() == V::ErrIPC && IPCError() == ZnRAPStatus::kNoBrowserServers)
    result = kDone;
  if (result == kFailed) return Fail();
  if (result != kDone) return result;
  // A list that did not fit is asked for once more with the largest
  // buffer; what still does not fit then is kept as it came.
  if ((step_ == 1 || step_ == 2) && IPCError() == ZnRAPStatus::kMoreData && !askedLargest_ && askedList_ != nullptr) {
    // Set first, so that a second kMoreData goes on to the switch instead of asking again without
    // end.
    askedLargest_ = true;
    const Result r = ListServersCall(askedDomain_, *askedList_, askedMask_, kLargestBuffer);
    return r == kFailed ? Fail() : r;
  }
  switch (step_) {
    case 0: {
      groups_.clear();
      workgroups_ = std::make_unique<Servers>(8);
      step_ = 1;
      return Ask(Partner().PaddedName(), *workgroups_, kWorkgroupMask);
    }
    case 1: {
      // Only as many workgroups as the cap allows are kept, in the
      // partner's order; the rest is dropped here, once.
      askedList_ = nullptr;
      auto kept = std::make_unique<Servers>(8);
      Each(*workgroups_, [&](const ZnSMBCServerObject& w) {
        // Lower case decides identity: "Sales" and "SALES" both become "sales", and the first is
        // kept.
        const ZnUniString key = w.name.Lowered();
        for (const Group& g : groups_) {
          if (g.key == key) return;
        }
        if (groups_.size() >= kMaxWorkgroups) {
          LogCap("workgroups imported from one partner", w.name);
          return;
        }
        groups_.push_back(Group{key, nullptr});
        kept->Insert(w);
      });
      workgroups_ = std::move(kept);
      step_ = 2;
      return AskNext();
    }
    case 2: {
      // The list that just arrived is the last one given a list.
      uint32_t total = 0;
      Group* latest = nullptr;
      for (Group& g : groups_) {
        if (!g.servers) break;
        latest = &g;
        total += g.servers->Length();
      }
      if (latest != nullptr && total > kMaxServers) {
        // Earlier lists were trimmed the same way, so their sum cannot exceed the cap and the
        // subtraction cannot wrap. With a cap of 1000, 900 held and 300 new, total is 1200 and
        // room is 100.
        const uint32_t room = kMaxServers - (total - latest->servers->Length());
        auto kept = std::make_unique<Servers>(8);
        Each(*latest->servers, [&](const ZnSMBCServerObject& s) {
          if (kept->Length() < room) {
            kept->Insert(s);
          } else {
            LogCap("servers imported from one partner", s.name);
          }
        });
        latest->servers = std::move(kept);
      }
      return AskNext();
    }
    default: return kDone;
  }
}

const ZnGroupReplicate::Servers* ZnGroupReplicate::ListOfWorkgroups() const { return workgroups_.get(); }

// The output list is flushed only on a match. Current() is not consulted, so lists of an
// unfinished pull can be returned too.
bool ZnGroupReplicate::ListOfServers(const ZnUniString& workgroup, Servers& out) const {
  const ZnUniString key = workgroup.Lowered();
  for (const Group& g : groups_) {
    if (g.key != key || !g.servers) continue;
    out.Flush();
    Each(*g.servers, [&](const ZnSMBCServerObject& s) { out.Insert(s); });
    return true;
  }
  return false;
}

bool ZnGroupReplicate::ReplicationOkay() const {
  // Two periods, less the margin: with a period of 600 and a pull at second 1000 the limit is
  // 2200, so the copy is good up to second 2170.
  const ZnTimeVal limit = lastPull_ + ZnTimeVal(period_, 0) + ZnTimeVal(period_, 0);
  const ZnTimeVal now = ZnNameNow() + ZnTimeVal(kMargin, 0);
  return !(limit.Seconds() < now.Seconds());
}

bool ZnGroupReplicate::Current() const { return ReplicationOkay() && step_ == 0 && workgroups_ != nullptr; }

bool ZnGroupReplicate::Replicating(const ZnUniString& workgroup, const ZnInetAddr& subnetAddress) const {
  if (!Current() || subnetAddress.AsUint32() != interfaceAddress_.AsUint32()) return false;
  const ZnUniString wanted = workgroup.Lowered();
  bool found = false;
  Each(*workgroups_, [&](const ZnSMBCServerObject& w) { found = found || w.name.Lowered() == wanted; });
  return found;
}

// The first entry with this name and a nonzero address wins; on false the address is unchanged.
bool ZnGroupReplicate::Replicating(const ZnUniString& server, ZnInetAddr& address) const {
  if (!Current()) return false;
  for (const Group& g : groups_) {
    if (!g.servers) continue;
    ZnDListIterator<ZnSMBCServerObject> it(*g.servers);
    while (it++) {
      const ZnSMBCServerObject& s = *it.Current();
      // An entry without an address (a partner that answered only the
      // plain level) cannot be answered for.
      if (s.name == server && s.address.AsUint32() != 0) {
        address = s.address;
        return true;
      }
    }
  }
  return false;
}
