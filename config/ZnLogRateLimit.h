#pragma once
// How many lines of one event a process writes a second: the first few of
// each second, the rest only counted and later written as one line, so that
// a client repeating a failure cannot fill the log disk. The caller passes the
// time in, so the decisions run on a fake clock in tests.

#include <cstdint>
#include <unordered_map>
#include <vector>

class ZnLogRateLimit {
 public:
  static constexpr uint32_t kDefaultPerSecond = 5;
  static constexpr uint64_t kSecond = 1000;  // the clock counts milliseconds

  // An event's lines left out during one of its seconds.
  struct LeftOut {
    uint32_t number;
    const char* name;
    bool report;  // went to the error destinations, else to the event logs
    uint64_t count;
  };

  // perSecond 0 writes every line.
  explicit ZnLogRateLimit(uint32_t perSecond = kDefaultPerSecond) : perSecond_(perSecond) {}

  void SetPerSecond(uint32_t perSecond) { perSecond_ = perSecond; }
  uint32_t PerSecond() const { return perSecond_; }

  // Whether a line of event number may be written at now; one that may not
  // is counted. A second of an event starts at its first line after the
  // last second ended, so the first of each burst is always written. The
  // name must outlive the limit (the catalogue's literals do).
  bool Admit(uint32_t number, const char* name, bool report, uint64_t now);
  // The counts of the seconds that have ended by now, or of every second
  // when all; each is handed out once.
  std::vector<LeftOut> TakeLeftOut(uint64_t now, bool all);
  // Forgets every second and count (a new process starts with none).
  void Clear();

 private:
  struct Second {
    const char* name;
    bool report;
    uint64_t start;
    uint32_t written;
    uint64_t leftOut;
  };

  uint32_t perSecond_;
  std::unordered_map<uint32_t, Second> seconds_;
  // The earliest end of a second that has a count, so that a call with
  // nothing due costs one comparison.
  uint64_t due_ = UINT64_MAX;
};
