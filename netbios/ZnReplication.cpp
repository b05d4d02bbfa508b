/*
 * Runs a periodic pull as a small state machine driven by two callbacks. The timer opens a session
 * when the state is idle and otherwise just arms itself again. Operation results arrive in ApiCB,
 * which hands them to the derived Replicate until that answers something other than kPending; then
 * the connection is dropped and the state goes back to idle for a later timer run.
 */
#include "netbios/ZnReplication.h"

#include "netbios/ZnName.h"
#include "system/ZnEventLoop.h"
#include "system/ZnSysInfo.h"

ZnReplication::ZnReplication(ZnEventLoopBase* loop, const ZnMachine& partner, uint32_t firstDelay)
    : ZnSMBClient(loop),
      loop_(loop),
      partner_(partner),
      resultCallback_(this, &ZnReplication::ApiCB),
      timerCallback_(this, &ZnReplication::LoopCB) {
  AddNextCallback(true, firstDelay);
}

ZnReplication::~ZnReplication() {
  // The event is removed by the same time and callback it was added with, so nextRun_ must not
  // change while the timer is armed.
  if (timerArmed_) loop_->RemoveTimeoutEvent(nextRun_, &timerCallback_);
  // Replicate is out of reach here: the operation's result must reach
  // neither the result callback nor AsynchronousEvent.
  ending_ = true;
  callback_ = nullptr;
  Disconnect();
}

ZnMachine ZnReplication::Machine(const ZnUniString& name, ZnInetAddr address) {
  ZnMachine machine(name, ZnMachine::kServer);
  address.Port(139);
  machine.Name(address);
  return machine;
}

void ZnReplication::AddNextCallback(bool first, uint32_t seconds) {
  // The constructor passes true, which keeps the pure virtual Period from being called before the
  // derived class exists.
  const ZnTimeVal delay = first ? ZnTimeVal(seconds, 0) : Period();
  nextRun_ = ZnNameNow() + delay;
  loop_->AddTimeoutEvent(nextRun_, &timerCallback_);
  timerArmed_ = true;
}

ZnSMBClient::Result ZnReplication::Open() {
  return OpenSession(partner_, ZnSysInfoHostName(), ZnUniString(), ZnUniString(), &resultCallback_);
}

void ZnReplication::LoopCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch event) {
  if (event != 0) return;
  timerArmed_ = false;
  if (state_ == kIdle) {
    const Result r = Open();
    if (r == kPending) {
      state_ = kOpening;
    } else if (r == kFailed) {
      Replicate(kFailed, false);
      Disconnect();
    }
  }
  AddNextCallback(false, 0);
}

void ZnReplication::ApiCB(ZnCallback<Result>*, Result result) {
  if (ending_) return;
  Result r = result;
  if (state_ == kOpening) {
    r = Replicate(result, true);
    state_ = kOpen;
  } else {
    r = Replicate(result, false);
  }
  if (r != kPending) {
    Disconnect();
    state_ = kIdle;
  }
}

void ZnReplication::AsynchronousEvent(Result result) {
  if (ending_) return;
  Replicate(result, false);
}
