#pragma once
// How many lines of one event are written a second: the first few of each
// second, the rest only counted and later written as one line, so that a
// client repeating a failure cannot fill the log disk. An audited line
// (logons, share connections, refused connections) is never left out: only
// an exact repeat of it (the same event with the same arguments) is folded
// into a count that names those arguments. The counts may live in a mapping
// shared with the processes forked later, so that a client that reconnects
// meets the same budget in every engine. The caller passes the time in, so
// the decisions run on a fake clock in tests.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ZnLogRateLimit {
 public:
  static constexpr uint32_t kDefaultPerSecond = 5;
  static constexpr uint64_t kSecond = 1000;  // the clock counts milliseconds
  // Room for every event of a catalogue, and for the distinct audited lines
  // of a second; an audited line finding no room is written.
  static constexpr unsigned int kEvents = 512;
  static constexpr unsigned int kRepeats = 256;
  // The longest arguments of an audited line that repeats are folded by.
  static constexpr unsigned int kArgumentUnits = 320;

  // Lines left out during one second: of an event, or of one audited line.
  struct LeftOut {
    uint32_t number;
    const char* name;
    bool report;  // went to the error destinations, else to the event logs
    uint64_t count;
    bool repeat;                // exact repeats of an audited line...
    std::u16string arguments;   // ...whose formatted arguments these are
  };

  // perSecond 0 writes every line.
  explicit ZnLogRateLimit(uint32_t perSecond = kDefaultPerSecond);
  ~ZnLogRateLimit();
  ZnLogRateLimit(const ZnLogRateLimit&) = delete;
  ZnLogRateLimit& operator=(const ZnLogRateLimit&) = delete;

  void SetPerSecond(uint32_t perSecond) { perSecond_ = perSecond; }
  uint32_t PerSecond() const { return perSecond_; }

  // Moves the counts, as they stand, into a mapping that processes forked
  // from now on share; false, counting on alone, when it cannot be made.
  bool Share();
  bool Shared() const;

  // Whether a line of event number may be written at now; one that may not
  // is counted. A second of an event starts at its first line after the
  // last second ended, so the first of each burst is always written. The
  // name must outlive the limit and be the same in every process sharing it
  // (the catalogue's literals are).
  bool Admit(uint32_t number, const char* name, bool report, uint64_t now);
  // The same for an audited line whose formatted arguments are given: each
  // distinct one has its own budget, and a line is only left out as an
  // exact repeat, counted against its arguments.
  bool AdmitRepeat(uint32_t number, const char* name, bool report, const std::u16string& arguments, uint64_t now);
  // The counts of the seconds that have ended by now, or of every second
  // when all; each is handed out once, whichever process takes it.
  std::vector<LeftOut> TakeLeftOut(uint64_t now, bool all);
  // Forgets every second and count.
  void Clear();

 private:
  struct Second {
    uint32_t number;
    bool used;
    bool report;
    const char* name;
    uint64_t start;
    uint32_t written;
    uint64_t leftOut;
  };
  struct Repeat {
    Second second;
    uint64_t hash;
    uint32_t length;
    char16_t arguments[kArgumentUnits];
  };
  struct Table {
    pthread_mutex_t lock;
    // The earliest end of a second that has a count, so that a call with
    // nothing due costs one comparison.
    uint64_t due;
    Second events[kEvents];
    Repeat repeats[kRepeats];
  };
  class Guard;

  static Table* Map(bool shared);
  bool Count(Second& second, uint64_t now);
  void Take(Second& second, uint64_t now, bool all, std::vector<LeftOut>& taken, const Repeat* repeat);

  uint32_t perSecond_;
  Table* table_;
  bool shared_ = false;
};
