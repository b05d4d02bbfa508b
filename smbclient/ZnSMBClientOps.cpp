// What every operation shares: preconditions, the start, the single end and
// the synchronous wait.

#include "smbclient/ZnSMBClient.h"
#include "system/ZnEventLoop.h"

ZnSMBClient::Storage::Storage() {
  filetime.now();
  directory.modtime = filetime;
  directory.createtime = filetime;
  directory.accesstime = filetime;
}

void ZnSMBClient::AsynchronousEvent(Result result) {
  if (syncDepth_ > 0) loop_->ExitEventLoop(result);
}

ZnSMBClient::Result ZnSMBClient::CheckReady() {
  if (State() != NBTEstablished) return Reason(V::ErrNotConnected);
  if (state_ != V::StateSleeping) return Reason(V::ErrBusy);
  return kDone;
}

ZnSMBClient::Result ZnSMBClient::CheckReadyOnTree(uint16_t tid) {
  if (CheckReady() != kDone) return kFailed;
  // A tid that is not connected leaves the header as it was.
  if (tid != 0 && FindTree(tid) == nullptr) return Reason(V::ErrBadTID);
  return SetTreeContext(tid);
}

void ZnSMBClient::EmptyTransBuffers() {
  setupBuffer_ = ZnByteBuffer();
  paramsBuffer_ = ZnByteBuffer();
  dataBuffer_ = ZnByteBuffer();
}

ZnSMBClient::Result ZnSMBClient::StartOperation(V::State state, Callback* cb) {
  callback_ = cb;
  state_ = state;
  if (cb != nullptr) return kPending;

  // Wait here, serving the loop, until the operation ends or something else
  // leaves the loop.
  const bool outerEnded = syncEnded_;
  const Result outerResult = syncResult_;
  syncEnded_ = false;
  ++syncDepth_;
  loop_->EnterEventLoop();
  --syncDepth_;
  Result result = syncResult_;
  if (!syncEnded_) {
    // Left by someone else: the operation is abandoned, and a late reply
    // finds nothing outstanding.
    header_.command(V::CmdNone);
    result = Reason(V::ErrInternal);
  }
  syncEnded_ = outerEnded;
  syncResult_ = outerResult;
  state_ = V::StateSleeping;
  RemoveTimeout();
  return result;
}

ZnSMBClient::Result ZnSMBClient::ReturnFromAPI() {
  if (callback_ != nullptr) return kPending;
  return StartOperation(state_, nullptr);
}

void ZnSMBClient::EndOperation(Result result) {
  header_.command(V::CmdNone);
  state_ = V::StateSleeping;
  RemoveTimeout();
  if (callback_ != nullptr) {
    Callback* cb = callback_;
    callback_ = nullptr;
    cb->Dispatch(result);
    return;
  }
  if (syncDepth_ > 0) {
    syncEnded_ = true;
    syncResult_ = result;
  }
  AsynchronousEvent(result);
}
