#pragma once
// The loop every process waits in: callbacks for descriptors becoming
// readable or writable, for times coming, and for deferred signals.

#include "foundation/ZnCallback.h"
#include "foundation/ZnTimeVal.h"
#include "system/ZnEventRegistry.h"
#include "system/ZnFDSet.h"

class ZnUnixProcess;

// What objects living in a loop know of it. It keeps the registrations; a
// loop waits on them its own way.
class ZnEventLoopBase {
 public:
  // tell: when RemoveTimeoutEvent dispatches, before or after unlisting.
  explicit ZnEventLoopBase(ZnEventRegistry::TellRemoved tell) : tellRemoved(tell) {}
  ZnEventLoopBase(const ZnEventLoopBase&) = delete;
  ZnEventLoopBase& operator=(const ZnEventLoopBase&) = delete;

  // Runs until told to stop; returns the exit value.
  virtual int EnterEventLoop() = 0;
  virtual void ExitEventLoop(int value);
  // The due time is absolute. Returns 1.
  virtual int AddTimeoutEvent(const ZnTimeVal& due, ZnCallback<ZnEvent::cbdispatch>* callback);
  // Replaces an earlier registration of the descriptor and direction; 0
  // for a number that cannot be an open descriptor.
  virtual int AddFileEvent(unsigned int descriptor, bool read, bool write, ZnCallback<ZnEvent::cbdispatch>* callback);
  // By descriptor and direction; the callback is not compared.
  virtual int RemoveFileEvent(unsigned int descriptor, bool read, bool write,
                              ZnCallback<ZnEvent::cbdispatch>* callback);
  // Dispatches the matching timeout with 1 and drops it; 0 when none matched.
  virtual int RemoveTimeoutEvent(const ZnTimeVal& due, ZnCallback<ZnEvent::cbdispatch>* callback);
  virtual ~ZnEventLoopBase();

 protected:
  // Dropped without a dispatch when the loop is destroyed.
  ZnEventRegistry registry;

 private:
  ZnEventRegistry::TellRemoved tellRemoved;
};

// The select-based loop. Registrations still present when it is destroyed
// are dropped without a dispatch.
class ZnEventLoop : public ZnEventLoopBase {
 public:
  // The loop runs the deferred signals of process (which may be null).
  explicit ZnEventLoop(ZnUnixProcess* process);
  ~ZnEventLoop() override;

  int EnterEventLoop() override;
  void ExitEventLoop(int value) override;
  virtual bool ShouldContinue() const;

 private:
  void DispatchReady(ZnFDSet& ready, bool write, int& count, int wake);
  void Fatal(int width, const struct timeval* wait);
  void remove_bad_fds();

  int exitValue;
  bool continueFlag;
  ZnUnixProcess* process;
  // Cleared when the signal wake-up descriptor was found closed.
  bool watchWake;
};
