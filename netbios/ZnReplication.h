#pragma once
// The base of the name server's periodic pulls from a partner over SMB: a
// timer wakes it, it opens an anonymous session when idle, hands every SMB
// client result to the derived pull and drops the connection when the pull
// says it is over.

#include <cstdint>
#include <memory>

#include "foundation/ZnCallback.h"
#include "foundation/ZnTimeVal.h"
#include "smbclient/ZnSMBClient.h"
#include "system/ZnMachine.h"

class ZnEventLoopBase;

class ZnReplication : public ZnSMBClient {
 public:
  enum State : int32_t { kIdle = 0, kOpening = 1, kOpen = 2 };

  ZnReplication(ZnEventLoopBase* loop, const ZnMachine& partner, uint32_t firstDelay);
  ZnReplication(const ZnReplication&) = delete;
  ZnReplication& operator=(const ZnReplication&) = delete;
  // Ends an operation still under way without a word to the derived pull,
  // which is gone by then: deleting a replicator mid-pull is safe and tells
  // nobody.
  ~ZnReplication() override;

  void AsynchronousEvent(Result result) override;
  // One step of the pull, with the result of the last SMB operation; opened
  // is set for the outcome of opening the session. 1 continues the pull,
  // anything else ends it.
  virtual Result Replicate(Result result, bool opened) = 0;
  virtual ZnTimeVal Period() = 0;

  int32_t GetState() const { return state_; }
  const ZnMachine& Partner() const { return partner_; }
  const ZnTimeVal& NextRun() const { return nextRun_; }
  // The partner with port 139 and a name of type 0x20.
  static ZnMachine Machine(const ZnUniString& name, ZnInetAddr address);

  // The timer's and the operations' callbacks.
  void LoopCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event);
  void ApiCB(ZnCallback<Result>* callback, Result result);

 protected:
  // What the derived pull passes to every operation it starts.
  Callback* ResultCallback() { return &resultCallback_; }
  // Opens the session; a test replaces it to stand in for a partner.
  virtual Result Open();

 private:
  void AddNextCallback(bool first, uint32_t seconds);

  int32_t state_ = kIdle;
  ZnEventLoopBase* loop_;
  ZnMachine partner_;
  ZnSimpleCallback<Result, ZnReplication> resultCallback_;
  ZnSimpleCallback<ZnEvent::cbdispatch, ZnReplication> timerCallback_;
  ZnTimeVal nextRun_;
  bool timerArmed_ = false;
  // Set once destruction has begun: results that still arrive are dropped.
  bool ending_ = false;
};
