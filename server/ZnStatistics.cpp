/*
 * Counts NetBIOS session traffic in a process-wide object and logs it at intervals. ItsTime starts
 * the cycle when called without a callback and then runs on each timer event, calling Dump and
 * registering the next event. Dump compares with the static lastCheckpoint, so an idle interval
 * logs nothing. StopServerStats ends the cycle through a flag that the next tick reads.
 */
#include "server/ZnStatistics.h"

#include <unistd.h>

#include <climits>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnOStream.h"
#include "server/ZnNetBIOSController.h"

namespace {

ZnTimeVal Now() {
  ZnTimeVal t;
  t.now();
  return t;
}

// Indexed by Counter, so a new counter needs its entry at the same position; the two false ones
// are the seconds and the data size.
constexpr bool kSigned[ZnSMBServerStats::kCounters] = {true, false, false, true, true, true,
                                                       true, true,  true,  true, true, true};

}  // namespace

ZnSMBServerStats server_stats;
uintptr_t datasegend = 0;

uint32_t ZnSMBServerStats::interval = 600;
ZnTimeVal ZnSMBServerStats::lastCheckpointTime = Now();
ZnSMBServerStats ZnSMBServerStats::lastCheckpoint;
bool ZnSMBServerStats::running = true;

ZnSMBServerStats& ZnSMBServerStats::operator=(const ZnSMBServerStats& other) {
  // The tick is left out, so the copy Dump makes into lastCheckpoint carries no timer.
  for (int i = 0; i < kCounters; ++i) counters[i] = other.counters[i];
  return *this;
}

void ZnSMBServerStats::Dump() {
  counters[kDataSize] = uint32_t(reinterpret_cast<uintptr_t>(sbrk(0)) - datasegend);
  const ZnTimeVal now = Now();
  counters[kSecondsSinceCheckpoint] = now.Seconds() - lastCheckpointTime.Seconds();
  lastCheckpointTime = now;
  bool changed = false;
  // Starts past the elapsed seconds, which alone would make an idle interval look changed.
  for (int i = kDataSize; i < kCounters; ++i) changed = changed || counters[i] != lastCheckpoint.counters[i];
  if (changed) Log0010(*this);
  lastCheckpoint = *this;
}

void ZnSMBServerStats::ItsTime(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch,
                               ZnNetBIOSController* controller) {
  // Returning before AddTimeoutEvent is what ends the cycle.
  if (!running || dispatch == ZnEvent::Removed) return;
  unsigned int serial = 0;
  if (!ZnSMBConfig::Serial(serial)) Log0110(ZnSMBConfig::lasterror);
  // A rate that cannot be read keeps the one in force: 0 would spin.
  unsigned int rate = interval;
  if (ZnSMBConfig::GetValue(ZnUniString("smbserver/server/diagnostics/statsrate"), rate, 1, INT_MAX) && rate >= 1)
    interval = rate;
  Dump();
  if (!callback) {
    // A fresh start may come from another controller than the last one
    // (which may be gone): the tick follows the caller's.
    if (!tick) tick = std::make_unique<TickCallback>(this, controller, &ZnSMBServerStats::ItsTime);
    tick->data = controller;
    callback = tick.get();
  }
  // Counts from the time Dump has just stored, so Dump must run first; with an interval of 600 the
  // next tick is due 600 seconds after this checkpoint.
  controller->AddTimeoutEvent(lastCheckpointTime + ZnTimeVal(interval, 0), callback);
}

ZnOStream& operator<<(ZnOStream& stream, const ZnSMBServerStats& stats) {
  for (int i = 0; i < ZnSMBServerStats::kCounters; ++i) {
    if (i) stream << ZnUniString(" ");
    const uint32_t value = stats[ZnSMBServerStats::Counter(i)];
    if (kSigned[i]) stream << int(int32_t(value));
    else stream << (unsigned int)value;
  }
  return stream;
}

void StopServerStats() { ZnSMBServerStats::running = false; }
