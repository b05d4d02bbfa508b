#pragma once
// The per-process counters of NetBIOS session traffic and their periodic
// checkpoint, which is also when a changed profile is reloaded.

#include <cstdint>
#include <memory>

#include "foundation/ZnCallback.h"
#include "foundation/ZnTimeVal.h"

class ZnOStream;
class ZnNetBIOSController;

class ZnSMBServerStats {
 public:
  using TickCallback = ZnCallbackWithData<ZnEvent::cbdispatch, ZnSMBServerStats, ZnNetBIOSController*>;

  ZnSMBServerStats() = default;
  ZnSMBServerStats(const ZnSMBServerStats& other) { *this = other; }
  // Copies the counters only; the timer callback stays with its owner.
  ZnSMBServerStats& operator=(const ZnSMBServerStats& other);

  // Writes a checkpoint: refreshes the two computed counters and logs them
  // all when any of counters 3 to 12 changed since the previous one.
  void Dump();
  // The timer: reloads a changed profile, reads the interval, checkpoints
  // and registers itself again. Called once with no callback to start.
  void ItsTime(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch,
               ZnNetBIOSController* controller);

  // The counters in printed order. They are kept unsigned so that they
  // wrap instead of overflowing; the signed ones print as signed.
  enum Counter {
    kCircuitsInUse,
    kSecondsSinceCheckpoint,
    kDataSize,
    kPacketsReceived,
    kMessagesSent,
    kBytesReceived,
    kBytesSent,
    kConnectionsAccepted,
    kGracefulShutdowns,
    kImmediateShutdowns,
    kSessionsEstablished,
    kPendingRequests,
    kCounters
  };

  uint32_t& operator[](Counter c) { return counters[c]; }
  uint32_t operator[](Counter c) const { return counters[c]; }
  void Count(Counter c, int64_t amount = 1) { counters[c] += uint32_t(amount); }

  // The checkpoint timer's state.
  static uint32_t interval;
  static ZnTimeVal lastCheckpointTime;
  static ZnSMBServerStats lastCheckpoint;
  static bool running;

 private:
  uint32_t counters[kCounters] = {};
  std::unique_ptr<TickCallback> tick;
};

// The twelve counters in table order, separated by single blanks.
ZnOStream& operator<<(ZnOStream& stream, const ZnSMBServerStats& stats);

// Clears the running flag: the next tick does nothing and stops the timer.
void StopServerStats();

extern ZnSMBServerStats server_stats;
// The program break recorded as main's very first act.
extern uintptr_t datasegend;
