#pragma once
// The builders behind every log-event function: one filtered event line, or
// one error report, fatal-error report or banner in the report frame.

#include "config/ZnLog.h"
#include "foundation/ZnOStream.h"
#include "foundation/ZnUniString.h"

// Audited events (logons, share connections, refused connections) are
// never left out for the lines of others: whether one is written is decided
// once it is made, by its event and its arguments together.
enum class ZnLogAudit { kNo, kYes };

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
  // Ends the line and hands it to the logger.
  void Send();

 private:
  bool wanted_;
  unsigned int number_;
  const char* name_;
  bool audited_;
  ZnUniString text_;
  ZnOSStream stream_;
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
  // its repeats are told apart and named by.
  ZnOStream& Argument();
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
};

// What an authentication-failure event may show of a detail that can be a
// password hash: reason texts and a mapped Unix user name as they are,
// anything else only as its length.
ZnUniString ZnLogHashSafe(const ZnUniString& detail, const ZnUniString& other);
