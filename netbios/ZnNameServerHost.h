#pragma once
// What the name server needs of the process that runs it: its event loop,
// its clock, and the way to end the server when start-up cannot go on.

#include "foundation/ZnTimeVal.h"

class ZnEventLoopBase;

class ZnNameServerHost {
 public:
  // Carries every socket callback and timer of the name server and its
  // handlers.
  virtual ZnEventLoopBase& Loop() = 0;
  // The loop's notion of now; timers are due relative to it.
  virtual ZnTimeVal Now() const = 0;
  // Ends the server with exit status 1, stopping its children first. qlnd's
  // never returns; a test's records the call and returns.
  virtual void EndServer() = 0;

 protected:
  ~ZnNameServerHost() = default;
};
