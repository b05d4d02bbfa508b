/*
 * Registers a NetBIOS name by sending the request, repeating it on a timer and turning either the
 * answer or the silence after the last try into a call of Result. Configure has to come before
 * Register, since it sets the tries and the interval that Send and ResendCB work from. The derived
 * classes differ only in what Result does: pass the outcome to a caller once, or arm a second
 * timer that registers the name again after each success.
 */
#include "netbios/ZnNameRegClient.h"

#include "netbios/ZnNameServerHandler.h"

ZnNBTRegister::ZnNBTRegister(ZnNBTNSManager* manager, ZnSocket* socket) : ZnNBTQuery(manager, socket) {}

ZnNBTRegister::~ZnNBTRegister() = default;

void ZnNBTRegister::Configure(const ZnInetAddr& to, bool asBroadcast, uint32_t retries, const ZnTimeVal& between) {
  // With retries 3, a broadcast goes out 4 times and a unicast request 3 times.
  tries = retries + (asBroadcast ? 1 : 0);
  interval = between;
  // The query's own timeout is three intervals, so the resend timer comes due before the request
  // expires.
  ZnNBTQuery::Configure(to, asBroadcast, between + between + between);
}

uint8_t ZnNBTRegister::Opcode() const {
  // A refresh keeps its opcode however many addresses it carries, so this test has to come first.
  if (refresh) return ZnNBTNSDatagram::kRefresh;
  if (addresses.Length() < 2 || broadcast) return ZnNBTNSDatagram::kRegistration;
  return ZnNBTNSDatagram::kMultiHomedRegistration;
}

uint32_t ZnNBTRegister::Register(const ZnName& registered, const ZnDList<ZnInetAddr>& with, bool asRefresh) {
  name = registered;
  addresses = with;
  refresh = asRefresh;
  triesLeft = static_cast<int32_t>(tries);
  if (resend_) resend_->Disarm();
  // A registration still open gives way to the new one.
  if (outstanding != 0 || manager->Find(requestId) != nullptr) {
    ZnNBTNSRequest* open = manager->Find(requestId);
    // The id may by now belong to somebody else's request; only one that reports to this object's
    // callback is cancelled.
    if (open != nullptr && open->callback == answerCallback) manager->Cancel(requestId);
    outstanding = 0;
  }
  uint16_t id = 0;
  // Peer, Opcode and Timeout are read here, so name, addresses and refresh must already be set.
  if (!manager->Outgoing(answerCallback, Timeout(), id, Opcode(), true, Peer())) return 0;
  requestId = id;
  transactionId = id;
  return Send();
}

uint32_t ZnNBTRegister::Send() {
  const uint8_t opcode = Opcode();
  ZnNBTNSDatagram p;
  p.trn_id(requestId);
  p.opcode(opcode);
  // triesLeft is lowered only after a successful send, so 1 means this is the last try; only a
  // last broadcast sets the flag.
  p.aa(triesLeft == 1 && broadcast ? 1 : 0);
  p.rd(1);
  p.b(broadcast ? 1 : 0);
  ZnNBTNSDatagramQuestion q;
  const ZnMachine wire(name.PaddedName(), name.Type());
  q.name(wire);
  q.qtype(ZnNBTNSDatagramQuestion::kNB);
  q.qclass(ZnNBTNSDatagramQuestion::kIN);
  ZnStructList<ZnNBTNSDatagramQuestion> questions;
  questions.Insert(q);
  p.questions(questions);
  // RFC 1002 registrations carry the addresses in an additional record.
  if (!addresses.Empty()) {
    ZnNBTNSDatagramResource r;
    r.name(wire);
    r.rrtype(ZnNBTNSDatagramResource::kNB);
    r.rrclass(ZnNBTNSDatagramResource::kIN);
    r.ttl(kTimeToLive);
    r.group(name.group ? 1 : 0);
    if (opcode == ZnNBTNSDatagram::kMultiHomedRegistration) {
      ZnStructList<ZnInetAddr> all;
      ZnDListIterator<ZnInetAddr> it(addresses);
      while (it++) all.Insert(ZnInetAddr(it.Current()->AsUint32()));
      r.mh_addresses(all);
      // Two bytes of flags and four for each address: three addresses give 14.
      r.rdlength(static_cast<uint16_t>(2 + 4 * all.Length()));
    } else {
      r.address(Member(0, addresses)->AsUint32());
    }
    ZnNBTNSDatagram::Resources additional;
    additional.Insert(r);
    p.additionals(additional);
  }
  const bool sent = Transmit(p);
  if (!sent) {
    outstanding = 0;
    manager->Cancel(requestId);
    return 0;
  }
  const uint32_t bytes = p.HowBig();
  outstanding = bytes;
  --triesLeft;
  // Each send pushes the expiry back by a full timeout, which keeps the request open to answers
  // while tries remain.
  manager->Postpone(requestId, Timeout());
  resendDue = manager->Now() + interval;
  if (!resend_) resend_ = std::make_unique<ZnNameServerTimer>(manager->Loop(), [this] { ResendCB(); });
  resend_->Arm(resendDue);
  return bytes;
}

void ZnNBTRegister::ResendCB() {
  if (triesLeft != 0) {
    // Send has already cancelled the request when it returns 0, so only the outcome is left to
    // report.
    if (Send() == 0) Result(false);
    return;
  }
  status = broadcast ? 1 : 2;
  manager->Cancel(requestId);
  outstanding = 0;
  // Nobody objected to a broadcast; a name server that never answered
  // registered nothing.
  Result(broadcast);
}

void ZnNBTRegister::QueryResult(bool responded, ZnNBTNSResponse* response) {
  if (resend_) resend_->Disarm();
  // Success takes a unicast answer with rcode 0 and at least one record; a timeout or a refusal
  // ends in Result(false).
  const bool ok = responded && response != nullptr && response->datagram != nullptr &&
                  response->datagram->rcode() == 0 && !response->datagram->b() &&
                  response->datagram->answers().Length() >= 1;
  outstanding = 0;
  Result(ok);
}

uint32_t ZnNBTRegisterWithCallback::Register(const ZnName& registered, const ZnDList<ZnInetAddr>& with,
                                             ZnCallback<bool>* caller, bool asRefresh) {
  if (caller != nullptr) callback = caller;
  return ZnNBTRegister::Register(registered, with, asRefresh);
}

void ZnNBTRegisterWithCallback::Result(bool ok) {
  ZnCallback<bool>* caller = callback;
  if (caller == nullptr) return;
  // Cleared before the call, so that the callback can start another registration with a new caller
  // without losing it here.
  callback = nullptr;
  caller->Dispatch(ok);
}

ZnNBTRefreshWithCallback::ZnNBTRefreshWithCallback(ZnNBTNSManager* manager, ZnSocket* socket)
    : ZnNBTRegister(manager, socket), refreshDue(manager->Now()) {}

ZnNBTRefreshWithCallback::~ZnNBTRefreshWithCallback() = default;

uint32_t ZnNBTRefreshWithCallback::Register(const ZnName& registered, const ZnDList<ZnInetAddr>& with,
                                            ZnCallback<bool>* caller) {
  if (caller != nullptr) callback = caller;
  return ZnNBTRegister::Register(registered, with, false);
}

void ZnNBTRefreshWithCallback::Result(bool ok) { _Result(ok); }

void ZnNBTRefreshWithCallback::_Result(bool ok) {
  if (!ok) {
    // A failure ends the cycle: no further registration is armed and the callback is dropped.
    // After a success the callback stays, and hears of every later round too.
    if (refreshTimer_) refreshTimer_->Disarm();
    ZnCallback<bool>* caller = callback;
    callback = nullptr;
    if (caller != nullptr) caller->Dispatch(false);
    return;
  }
  refreshDue = manager->Now() + refreshPeriod;
  if (!refreshTimer_) refreshTimer_ = std::make_unique<ZnNameServerTimer>(manager->Loop(), [this] { RefreshCB(); });
  refreshTimer_->Arm(refreshDue);
  if (callback != nullptr) callback->Dispatch(true);
}

void ZnNBTRefreshWithCallback::RefreshCB() {
  // When nothing could be sent no outcome follows by itself, so the failure is reported from here.
  if (ZnNBTRegister::Register(name, addresses, false) == 0) _Result(false);
}

ZnQLNRegister::ZnQLNRegister(ZnNameServerHandler* handler)
    : ZnNBTRefreshWithCallback(&handler->NBTNSManager(), &handler->Socket()), handler(handler) {}

uint32_t ZnQLNRegister::Register(const ZnName& registered, const ZnDList<ZnInetAddr>& with) {
  return ZnNBTRegister::Register(registered, with, false);
}

void ZnQLNRegister::Result(bool ok) {
  // The next round is armed or stopped before the handler hears of the outcome, and nothing of
  // this object is touched after the handler's call.
  _Result(ok);
  handler->NameRegisterResult(ok, *this);
}
