#pragma once
// The logger of a process: filtered event lines to its event logs, error
// reports to its error destinations, and the event filter decided at start-up.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/ZnLogRateLimit.h"
#include "foundation/ZnBitSet.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnOStream.h"
#include "foundation/ZnUniString.h"

// A program's table of filtered event names: the index of a name is the number
// its log-event functions pass to ZnLog::Gen. A null slot names no event; the
// count, not a null slot, ends the table.
struct ZnLogEventTable {
  const char* const* names;
  uint32_t count;
  // A program's own report headers and banner; null for qlnd's.
  const char* errorheader = nullptr;
  const char* fatalheader = nullptr;
  const char* producttext = nullptr;
};

class ZnLog {
 public:
  // One destination.
  struct logfileinfo {
    bool eventlog = false;         // receives event lines, else error reports
    bool inherit = false;          // kept open in a forked child
    ZnOFStream* stream = nullptr;  // null for the system log
    ZnUniString path;              // empty for standard error and the system log
    FILE* file = nullptr;          // ours to close; null for standard error and the system log
    bool deferred = false;         // an event log not made yet
    unsigned int encoding = 0;
  };

  static const char fatalheader[];
  static const char errorheader[];
  static const char producttext[];

  ZnLog();
  ~ZnLog();
  ZnLog(const ZnLog&) = delete;
  ZnLog& operator=(const ZnLog&) = delete;

  // Makes the logger of the process (replacing one made before); an empty
  // directory is ".", and a "/" is appended unless it ends in one.
  static ZnLog* InitLogs(const ZnUniString& directory);
  // The event-name table in use: qlnd's unless a program set its own.
  static const ZnLogEventTable& MessageStrings();
  // Another program's table; set before SetupFilters.
  static void SetMessageStrings(const ZnLogEventTable& table);
  // Entries are patterns with an optional ":flag" (":0" suppresses); the
  // first matching pattern decides, unmatched names get logonnomatch.
  static int SetupFilters(const ZnDList<ZnUniString>& entries, bool logonnomatch);
  static void SetProcInfo(const ZnUniString& text);
  static ZnUniString ProcInfo();
  // The descriptor of the first error-report file (error.log), or -1; read
  // by the fatal-signal handler.
  static int ErrorLogDescriptor() { return errorlogfd; }

  // Whether filtered event index is logged.
  bool Gen(unsigned int index) const;
  // Whether this line of catalogue event number is written, within the
  // lines a second of one event; the counts of seconds that have ended are
  // written first. report: the event goes to the error destinations, else
  // to the event logs.
  bool Admit(unsigned int number, const char* name, bool report);
  // The same for an audited event, once its line is made, given its fields:
  // only an actor's lines past its own budget are left out, and their count
  // line names the actor.
  bool AdmitRepeat(unsigned int number, const char* name, bool report,
                   const std::vector<ZnLogRateLimit::Field>& fields);
  // Lines a second of one event (0: no bound).
  void SetEventRate(uint32_t perSecond) { limit.SetPerSecond(perSecond); }
  uint32_t EventRate() const { return limit.PerSecond(); }
  // Called before each decision, so that the rate can follow the profile.
  void SetRateRefresh(void (*refresh)(ZnLog&)) { raterefresh = refresh; }
  // Counts every line from now on with the processes forked later; false,
  // counting alone, when the shared table cannot be made.
  bool ShareLimit() { return limit.Share(); }
  // Whether the process, as it ends, writes the counts of seconds still
  // running (else only of those that have ended, the rest being left to the
  // processes that share them). A process counting alone always does.
  void SetSettlesAtEnd(bool settles) { settlesatend = settles; }
  // Writes the counts of lines left out: of the seconds that have ended, or
  // all of them (before the files are reopened).
  void WriteLeftOut(bool all);
  // What the process writes as it ends.
  void WriteLeftOutAtEnd();
  // The clock of the line limit, in milliseconds; null restores the
  // monotonic clock. For tests.
  static void SetClock(uint64_t (*fake)());
  void Log(const ZnUniString& text);
  void Error(const ZnUniString& text);
  // name: "<stderr>", "<syslog>", or a file in the directory (an absolute
  // name is taken as it stands); event logs get the process id in the name.
  // 1 on success; 0, reported, when the file cannot be opened.
  // A deferred event log is made only with the process's first event line,
  // which starting (see SetStartLine) comes before.
  int AddLogFile(const ZnUniString& name, unsigned int encoding, bool eventlog, bool inherit, bool deferred = false);
  // Writes the first line of an event log made late; it is never left out.
  static void SetStartLine(void (*start)()) { startline = start; }
  void openerror(const ZnUniString& path);
  int Flush();
  // Opens every file destination again under its path (after the files were
  // moved away); a destination that cannot be reopened is reported and dropped.
  int ReOpen();
  // Also writes the counts of seconds that have ended: the session
  // manager calls it before every fork and engines on their keepalive timer.
  void AboutToFork();
  // In a new child: keeps only the inherited error destinations.
  void HaveForked();

  const ZnUniString& Separator() const { return separator; }
  const ZnUniString& Terminator() const { return terminator; }
  const ZnUniString& Directory() const { return directory; }
  int32_t Pid() const { return pid; }

  static ZnLog* the_logger;

 private:
  static ZnUniString ProcInfoFor(int32_t id);
  static void Close(logfileinfo* info);
  static int OpenFile(const ZnUniString& path, bool eventlog);
  bool OpenDeferred(logfileinfo* info);
  // Before a decision of the limit: false when nothing is bounded, else the
  // time, once the counts due by then are written.
  bool Bounded(uint64_t& now);
  void NoteErrorDescriptor();
  bool ReportsToStandardError();
  void Remove(logfileinfo* info);
  void WriteLeftOut(uint64_t now, bool all);

  ZnUniString separator;
  ZnUniString terminator;
  ZnUniString directory;
  ZnDList<logfileinfo*> logfiles;
  int32_t pid;
  ZnLogRateLimit limit;
  // The process whose lines limit counts: a child forked without
  // HaveForked must not inherit its parent's seconds and counts.
  int32_t limitpid;
  void (*raterefresh)(ZnLog&) = nullptr;
  bool settlesatend = true;
  // The start line of a log made late is being written.
  bool starting = false;

  static ZnUniString procinfo;
  static ZnDList<ZnUniString> filters;
  static ZnDList<bool> fstatus;
  static bool logonnomatch;
  static ZnDList<ZnUniString> loglist;
  static ZnBitSet<unsigned int> filterbitset;
  static uint32_t numlogs;
  static bool Filtering;
  static const ZnLogEventTable* table;
  static volatile sig_atomic_t errorlogfd;
  static uint64_t (*limitclock)();
  static void (*startline)();
};
