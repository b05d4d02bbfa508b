#pragma once
// The builders behind every log-event function: one filtered event line, or
// one error report, fatal-error report or banner in the report frame.

#include "config/ZnLog.h"
#include "foundation/ZnOStream.h"
#include "foundation/ZnUniString.h"

#include <vector>

#include "config/ZnLogRateLimit.h"

// Audited events (logons, share connections, refused connections) are
// never left out for the lines of another actor: whether one is written is
// decided once it is made, by its event and its actor fields (every field
// when none is marked) together.
enum class ZnLogAudit { kNo, kYes };

// Where each field of a line being made begins, and which name the actor.
class ZnLogFields {
 public:
  void Begin(uint32_t at, bool actor, const ZnUniString& key);
  // The fields of text, each ending where the next one's separator begins.
  std::vector<ZnLogRateLimit::Field> Of(const ZnUniString& text, uint32_t separator) const;
  // text with each field longer than ZnLogRateLimit::kFieldUnits cut as a
  // count line cuts it, so that a client's long names cannot make every
  // written line long.
  ZnUniString Cut(const ZnUniString& text, uint32_t separator) const;

 private:
  struct Mark {
    uint32_t at;
    bool actor;
    ZnUniString key;
  };
  std::vector<Mark> marks_;
};

// A filtered event: nothing is built unless the logger exists, the filter
// passes the event's index and the event's lines a second allow one more.
class ZnLogEventLine {
 public:
  // number: the event's number in its catalogue, which the limit counts by.
  ZnLogEventLine(unsigned int number, unsigned int index, const char* name, ZnLogAudit audit = ZnLogAudit::kNo);
  ZnLogEventLine(const ZnLogEventLine&) = delete;
  ZnLogEventLine& operator=(const ZnLogEventLine&) = delete;

  explicit operator bool() const { return wanted_; }
  // Writes the separator; the caller writes the field.
  ZnOStream& Field();
  // The same for a field that names the actor of an audited line, known by
  // key when that is not the whole field.
  ZnOStream& Actor(const ZnUniString& key = ZnUniString());
  // Ends the line and hands it to the logger.
  void Send();

 private:
  bool wanted_;
  unsigned int number_;
  const char* name_;
  bool audited_;
  ZnUniString text_;
  ZnOSStream stream_;
  ZnLogFields fields_;
};

// An error report (written while there is a logger and the event's lines a
// second allow one more): time, process, header, event name, then the text
// the caller writes.
class ZnLogReport {
 public:
  enum Kind { kError, kFatal, kBanner };

  ZnLogReport(Kind kind, unsigned int number, const char* name, ZnLogAudit audit = ZnLogAudit::kNo);
  ZnLogReport(const ZnLogReport&) = delete;
  ZnLogReport& operator=(const ZnLogReport&) = delete;

  explicit operator bool() const { return wanted_; }
  ZnOStream& Text() { return stream_; }
  // An audited report's arguments, each written here too as one field: what
  // its count line shows; Actor marks one that names the actor.
  ZnOStream& Argument();
  ZnOStream& Actor(const ZnUniString& key = ZnUniString());
  void Send();

 private:
  bool wanted_;
  unsigned int number_;
  const char* name_;
  bool audited_;
  ZnUniString text_;
  ZnOSStream stream_;
  ZnUniString arguments_;
  ZnOSStream argumentstream_;
  ZnLogFields fields_;
};

// What an authentication-failure event may show of a detail that can be a
// password hash: reason texts and a mapped Unix user name as they are,
// anything else only as its length.
ZnUniString ZnLogHashSafe(const ZnUniString& detail, const ZnUniString& other);
