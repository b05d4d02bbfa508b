#pragma once
// How many lines of one event are written a second: the first few of each
// second, the rest only counted and later written as one line, so that a
// client repeating a failure cannot fill the log disk. An audited line
// (logons, share connections, refused connections) is never left out for
// the lines of another actor: its lines are counted by event and actor (the
// fields that name the account and client), whatever else varies, and the
// count names that actor. The counts may live in a mapping shared with the
// processes forked later, so that a client that reconnects meets the same
// budget in every engine. The caller passes the time in, so the decisions
// run on a fake clock in tests.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ZnLogRateLimit {
 public:
  static constexpr uint32_t kDefaultPerSecond = 5;
  static constexpr uint64_t kSecond = 1000;  // the clock counts milliseconds
  // Room for every event of a catalogue, and for the actors of audited
  // lines within a second; an audited line finding no room is written.
  static constexpr unsigned int kEvents = 512;
  static constexpr unsigned int kRepeats = 256;
  // The fields of an audited line that are told apart; a line with more is
  // always written.
  static constexpr unsigned int kFields = 4;
  // What an audited line or its count shows of a field at most; a longer
  // one is matched by its length and a hash besides.
  static constexpr unsigned int kFieldUnits = 128;

  // One field of an audited line as it is written. An actor field tells the
  // lines of one account or client from another's, by key (the text itself,
  // or a part of it that stays the same, such as an address without its
  // port); lines of one actor are counted together whatever their other
  // fields say.
  struct Field {
    std::u16string text;
    bool actor = false;
    std::u16string key;  // empty: the text
  };

  // Lines left out during one second: of an event, or of one actor's
  // audited lines.
  struct LeftOut {
    uint32_t number;
    const char* name;
    bool report;  // went to the error destinations, else to the event logs
    uint64_t count;
    bool repeat;  // an actor's audited lines, whose fields these are: each as
                  // every line counted had it, else the actor's key or "*"
    std::vector<std::u16string> fields;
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
  // The same for an audited line, given its fields: each actor of the event
  // has its own budget, and its lines past it are counted together.
  bool AdmitRepeat(uint32_t number, const char* name, bool report, const std::vector<Field>& fields, uint64_t now);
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
  // A field's first units, with the length and hash of the whole.
  struct Text {
    uint64_t hash;
    uint32_t length;
    char16_t units[kFieldUnits];
  };
  struct Repeat {
    Second second;
    uint32_t fields;
    uint32_t actors;  // a bit for each actor field
    uint32_t varied;  // a bit for each field the counted lines differed in
    Text keys[kFields];
    Text shown[kFields];  // the first counted line's
  };
  struct Table {
    pthread_mutex_t lock;
    // Hashes are keyed, so that no client can make its lines count as
    // another actor's.
    uint64_t seed;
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
  void Keep(Text& kept, const std::u16string& text) const;
  bool Same(const Text& kept, const std::u16string& text) const;
  // A kept field as a count line shows it.
  static std::u16string Shown(const Text& kept);

  uint32_t perSecond_;
  Table* table_;
  bool shared_ = false;
};
