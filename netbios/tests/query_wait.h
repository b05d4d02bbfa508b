#pragma once
// Waiting on the name-query client, for its tests and its test driver: a
// callback that counts the client's answers, and a loop run with a bound.

#include <cstdint>

#include "foundation/ZnCallback.h"
#include "foundation/ZnTimeVal.h"
#include "system/ZnEventLoop.h"

namespace query_wait {

// Counts the client's callbacks and ends the loop at each.
struct Outcome {
  ZnEventLoopBase* loop = nullptr;
  int calls = 0;
  bool result = false;
  void On(ZnCallback<bool>*, bool ok) {
    ++calls;
    result = ok;
    loop->ExitEventLoop(0);
  }
};

// Runs the loop until something ends it or the limit has passed.
inline void RunFor(ZnEventLoop& loop, const ZnTimeVal& limit) {
  struct Guard {
    ZnEventLoopBase* loop;
    void On(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch event) {
      if (event == ZnEvent::Happened) loop->ExitEventLoop(1);
    }
  } guard{&loop};
  ZnSimpleCallback<ZnEvent::cbdispatch, Guard> cb(&guard, &Guard::On);
  ZnTimeVal due;
  due.now();
  due = due + limit;
  loop.AddTimeoutEvent(due, &cb);
  loop.EnterEventLoop();
  loop.RemoveTimeoutEvent(due, &cb);
}

}  // namespace query_wait
