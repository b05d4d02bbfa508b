/*
 * Writes event lines and error reports to files, standard error and syslog, with a filter by event
 * and a rate limit that counts what it holds back. InitLogs makes the one current logger,
 * AddLogFile gives it destinations, and Log writes to the event logs among them, Error to the
 * others. Gen and Admit only answer whether a line should be written. AboutToFork belongs before a
 * fork and HaveForked in the child, so that buffered text and pending counts are not written
 * twice. Changes to the list of destinations keep errorlogfd up to date.
 */
#include "config/ZnLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "config/generated/logevents.h"
#include "foundation/ZnSysEncoding.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnWildcard.h"
#include "system/ZnLogFile.h"

const char ZnLog::fatalheader[] =
    "\nRyk Quillfen(3.0) FATAL ERROR: \nThe program has encountered an error that means it cannot continue.\nIt "
    "will now exit. A technical description is given below to help\nestablish the cause.\n";
const char ZnLog::errorheader[] = "\nRyk Quillfen(3.0) ERROR:\n";
const char ZnLog::producttext[] = " Ryk Quillfen(3.0)";

ZnLog* ZnLog::the_logger = nullptr;
ZnUniString ZnLog::procinfo;
ZnDList<ZnUniString> ZnLog::filters(8);
ZnDList<bool> ZnLog::fstatus(8);
bool ZnLog::logonnomatch = true;
ZnDList<ZnUniString> ZnLog::loglist(64);
ZnBitSet<unsigned int> ZnLog::filterbitset(64);
uint32_t ZnLog::numlogs = 0;
bool ZnLog::Filtering = false;
const ZnLogEventTable* ZnLog::table = &qlnd_log_events;
volatile sig_atomic_t ZnLog::errorlogfd = -1;

namespace {

const mode_t kEventLogMode = 0640;
const mode_t kErrorLogMode = 0644;

bool syslogopen = false;

// An encoded text as a C string; an empty buffer may have no area at all.
const char* CText(const ZnByteBuffer& bytes) {
  return bytes.Data() != nullptr ? reinterpret_cast<const char*>(bytes.Data()) : "";
}

void ToSyslog(int priority, const ZnUniString& text) {
  ZnByteBuffer bytes = text.AsEncoding(ZnSysEncoding::shell, ZnSysEncoding::shellopt);
  // The text goes in as an argument, so a percent sign in it is not read as a format.
  syslog(priority, "%s", CText(bytes));
}

// Monotonic, so setting the system clock does not disturb the rate limit. 12 s and 345678901 ns
// give 12345.
uint64_t MonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// However the process exits, the lines it left out are still counted in its log.
void WriteLeftOutAtExit() {
  if (ZnLog::the_logger != nullptr) ZnLog::the_logger->WriteLeftOutAtEnd();
}

ZnUniString FromUnits(const std::u16string& units) {
  ZnUniString text;
  text.PreAllocate(static_cast<uint32_t>(units.size()));
  for (char16_t c : units) text.Append(static_cast<uint16_t>(c));
  return text;
}

}  // namespace

uint64_t (*ZnLog::limitclock)() = MonotonicMilliseconds;
void (*ZnLog::startline)() = nullptr;

// limitpid is copied from pid, so pid must stay declared before it: members are initialised in the
// order of their declaration.
ZnLog::ZnLog()
    : separator("\t"), terminator("\n"), logfiles(4), pid(static_cast<int32_t>(getpid())), limitpid(pid) {
  procinfo = ProcInfoFor(pid);
}

ZnLog::~ZnLog() {
  // Has to come before the loop, as the counts are written to the destinations it closes.
  WriteLeftOutAtEnd();
  ZnDListIterator<logfileinfo*> it(logfiles);
  while (it++) Close(*it.Current());
  logfiles.Flush();
  if (the_logger == this) {
    the_logger = nullptr;
    errorlogfd = -1;
  }
}

// Replaces an earlier logger, whose destructor settles its counts and closes its files. The exit
// handler is registered on the first call only and finds the current logger through the_logger. An
// empty directory becomes "./", and "logs" becomes "logs/".
ZnLog* ZnLog::InitLogs(const ZnUniString& directory) {
  static const bool registered = std::atexit(WriteLeftOutAtExit) == 0;
  (void)registered;
  delete the_logger;
  the_logger = new ZnLog;
  ZnUniString dir = directory.Length() == 0 ? ZnUniString(".") : directory;
  if (dir.CharAt(dir.Length() - 1) != '/') dir.Append('/');
  the_logger->directory = dir;
  return the_logger;
}

const ZnLogEventTable& ZnLog::MessageStrings() { return *table; }

void ZnLog::SetMessageStrings(const ZnLogEventTable& events) { table = &events; }

// Decides once for each event in the table whether it is logged, so that Gen only tests a bit. An
// entry is a pattern, with ":0" after it to switch its events off: "AB*:0" has its colon at 3 and
// a length of 5, so 3 + 2 == 5 and the flag is false. Other endings, such as ":1", leave it true.
int ZnLog::SetupFilters(const ZnDList<ZnUniString>& entries, bool nomatch) {
  numlogs = 0;
  logonnomatch = nomatch;
  filters.Flush();
  fstatus.Flush();
  loglist.Flush();
  filterbitset.ClearAll();

  ZnDListIterator<ZnUniString> entry(const_cast<ZnDList<ZnUniString>&>(entries));
  while (entry++) {
    ZnUniString pattern = *entry.Current();
    bool flag = true;
    const uint32_t colon = pattern.SearchFrom(0, ':');
    if (colon != 0xFFFFFFFF) {
      const uint32_t n = pattern.Length();
      flag = !(colon + 2 == n && pattern.CharAt(n - 1) == '0');
      pattern.Truncate(colon);
    }
    filters.Insert(pattern);
    fstatus.Insert(flag);
  }

  const ZnUniString noToken;
  for (uint32_t i = 0; i < table->count; ++i) {
    const char* name = table->names[i];
    const ZnUniString eventname(name != nullptr ? name : "");
    // An event without a name still takes its place here and in the bit set, as Gen looks bits up
    // by the event's index.
    loglist.Insert(eventname);
    bool flag = logonnomatch;
    ZnDListIterator<ZnUniString> pattern(filters);
    ZnDListIterator<bool> status(fstatus);
    // filters and fstatus are parallel lists and must be stepped together. The first pattern that
    // matches decides.
    while (pattern++ && status++) {
      if (ZnWildcardMatch(*pattern.Current(), eventname, false, 0, '?', '*', noToken, 0, 0)) {
        flag = *status.Current();
        break;
      }
    }
    filterbitset.Set(numlogs, flag ? 1 : 0);
    ++numlogs;
  }
  Filtering = true;
  return 1;
}

void ZnLog::SetProcInfo(const ZnUniString& text) { procinfo = text; }

ZnUniString ZnLog::ProcInfo() { return procinfo; }

ZnUniString ZnLog::ProcInfoFor(int32_t id) {
  return ZnUniString("(pid ") + ZnUniString::CreateFromUnsigned(static_cast<unsigned int>(id)) + ZnUniString(")");
}

// Until filters are set up everything passes; after that an index past the table is refused.
bool ZnLog::Gen(unsigned int index) const {
  if (!Filtering) return true;
  if (index >= numlogs) return false;
  return filterbitset.IsSet(index);
}

void ZnLog::SetClock(uint64_t (*fake)()) { limitclock = fake != nullptr ? fake : MonotonicMilliseconds; }

// False means that no limit applies, and now is then left as it was. Otherwise the counts that are
// due are written first, so they stand before the line being considered. A process that finds
// itself under a new pid clears counts that are not shared, as they came from its parent.
bool ZnLog::Bounded(uint64_t& now) {
  if (raterefresh != nullptr) raterefresh(*this);
  if (limit.PerSecond() == 0) return false;
  const int32_t self = static_cast<int32_t>(getpid());
  if (self != limitpid) {
    if (!limit.Shared()) limit.Clear();
    limitpid = self;
  }
  now = limitclock();
  WriteLeftOut(now, false);
  return true;
}

bool ZnLog::Admit(unsigned int number, const char* name, bool report) {
  uint64_t now = 0;
  // The start line set off by OpenDeferred skips Bounded, so it is neither held back nor preceded
  // by lines about left-out events.
  if (starting || !Bounded(now)) return true;
  return limit.Admit(number, name, report, now);
}

bool ZnLog::AdmitRepeat(unsigned int number, const char* name, bool report,
                        const std::vector<ZnLogRateLimit::Field>& fields) {
  uint64_t now = 0;
  if (!Bounded(now)) return true;
  return limit.AdmitRepeat(number, name, report, fields, now);
}

// A child forked without HaveForked holds a copy of its parent's own counts,
// which are the parent's to write; shared ones are anyone's.
void ZnLog::WriteLeftOut(bool all) {
  if (!limit.Shared() && static_cast<int32_t>(getpid()) != limitpid) return;
  WriteLeftOut(limitclock(), all);
}

// Shared counts are settled in full only when settlesatend is set; a process's own always are.
void ZnLog::WriteLeftOutAtEnd() { WriteLeftOut(settlesatend || !limit.Shared()); }

// One line in the frame of the event it counts, so that whatever reads the
// event's lines finds it beside them: a one-line report (as a banner is) in
// the error destinations, a line of one field in the event logs.
void ZnLog::WriteLeftOut(uint64_t now, bool all) {
  for (const ZnLogRateLimit::LeftOut& left : limit.TakeLeftOut(now, all)) {
    ZnUniString text;
    ZnOSStream line(&text);
    // Error writes its text as given, so a report has to carry its own time and process. Log
    // stamps each line itself.
    if (left.report) {
      ZnTimeVal stamp;
      stamp.now();
      line << stamp << separator << procinfo << separator << ZnUniString(" ");
    }
    line << ZnUniString(left.name);
    if (left.repeat) {
      // The actor's fields, so that a reader counting by account or address
      // still finds them.
      for (const std::u16string& field : left.fields) line << separator << FromUnits(field);
      line << separator << ZnUniString("repeated ")
           << static_cast<unsigned long long>(left.count)
           << ZnUniString(left.count == 1 ? " more time within a second" : " more times within a second");
    } else {
      line << separator << ZnUniString("left out ") << static_cast<unsigned long long>(left.count)
           << ZnUniString(" more of event ") << left.number << ZnUniString(" within a second");
    }
    line << terminator;
    // These lines go straight to Error or Log, past Admit, so they are not limited or counted
    // themselves.
    if (left.report) {
      Error(text);
    } else {
      Log(text);
    }
  }
}

void ZnLog::AboutToFork() {
  if (limit.PerSecond() != 0) WriteLeftOut(false);
  // Text still buffered here would be copied into the child and could be written by both
  // processes.
  Flush();
}

void ZnLog::Log(const ZnUniString& text) {
  ZnTimeVal now;
  now.now();
  ZnDListIterator<logfileinfo*> it(logfiles);
  while (it++) {
    logfileinfo* info = *it.Current();
    if (!info->eventlog) continue;
    // A deferred log has no stream yet, so it has to be dealt with before the test below, where a
    // null stream means syslog.
    if (info->deferred && !OpenDeferred(info)) {
      // Dropped: the other destinations still get the line.
      Log(text);
      return;
    }
    if (info->stream == nullptr) {
      ToSyslog(LOG_NOTICE, text);
      continue;
    }
    *info->stream << now;
    *info->stream << separator;
    *info->stream << text;
  }
}

void ZnLog::Error(const ZnUniString& text) {
  ZnDListIterator<logfileinfo*> it(logfiles);
  while (it++) {
    logfileinfo* info = *it.Current();
    if (info->eventlog) continue;
    if (info->stream == nullptr) {
      ToSyslog(LOG_ERR, text);
      continue;
    }
    *info->stream << text;
  }
  Flush();
}

int ZnLog::OpenFile(const ZnUniString& path, bool eventlog) {
  const mode_t mode = eventlog ? kEventLogMode : kErrorLogMode;
  ZnByteBuffer bytes = path.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  return ZnOpenLogFile(CText(bytes), mode);
}

// Makes a deferred event log and writes its start line; false when the list
// of destinations changed meanwhile (a log that could not be made is dropped).
bool ZnLog::OpenDeferred(logfileinfo* info) {
  info->deferred = false;
  const int fd = OpenFile(info->path, true);
  FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (file == nullptr) {
    if (fd >= 0) close(fd);
    // Taken off the list first, so that no other method meets it. Close comes last, because
    // openerror still reads the path.
    Remove(info);
    openerror(info->path);
    Close(info);
    return false;
  }
  info->file = file;
  info->stream = new ZnOFStream(file, info->encoding, ZnSysEncoding::shellopt);
  // starting keeps a start line from setting off another. If startline goes through Log and that
  // opens a second deferred log, the second gets the line from that same call and asks for none of
  // its own.
  if (startline != nullptr && !starting) {
    starting = true;
    startline();
    starting = false;
  }
  return true;
}

// Returns 0 when the file cannot be opened. With the directory "logs/" and pid 4321, the name "ev"
// becomes logs/ev4321.log for an event log and logs/ev.log otherwise; a name starting with "/"
// skips the directory. Standard error is kept with an empty path and no file, and syslog has no
// stream either, which is how the other methods tell them apart.
int ZnLog::AddLogFile(const ZnUniString& name, unsigned int encoding, bool eventlog, bool inherit, bool deferred) {
  logfileinfo* info = nullptr;
  if (name == ZnUniString("<stderr>")) {
    info = new logfileinfo;
    info->stream = new ZnOFStream(stderr, encoding, ZnSysEncoding::shellopt);
  } else if (name == ZnUniString("<syslog>")) {
    if (!syslogopen) {
      // openlog may keep the pointer to the name, so it must be text that outlives this call, as a
      // literal does.
      openlog("Quillfen", LOG_PID | LOG_CONS, LOG_DAEMON);
      syslogopen = true;
    }
    info = new logfileinfo;
  } else {
    ZnUniString path = name.Length() > 0 && name.CharAt(0) == '/' ? name : directory + name;
    if (eventlog) path = path + ZnUniString::CreateFromUnsigned(static_cast<unsigned int>(pid));
    path = path + ZnUniString(".log");
    if (eventlog && deferred) {
      info = new logfileinfo;
      info->path = path;
      info->deferred = true;
      info->encoding = encoding;
      info->eventlog = true;
      info->inherit = inherit;
      logfiles.Insert(info);
      return 1;
    }
    const int fd = OpenFile(path, eventlog);
    FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (file == nullptr) {
      if (fd >= 0) close(fd);
      openerror(path);
      return 0;
    }
    info = new logfileinfo;
    info->path = path;
    info->file = file;
    info->stream = new ZnOFStream(file, encoding, ZnSysEncoding::shellopt);
  }
  info->eventlog = eventlog;
  info->inherit = inherit;
  // Without a buffer, text written through the FILE stays in order with what is written to its
  // descriptor directly. setvbuf has to come before the first output.
  if (!eventlog && info->file != nullptr) setvbuf(info->file, nullptr, _IONBF, 0);
  logfiles.Insert(info);
  NoteErrorDescriptor();
  return 1;
}

void ZnLog::openerror(const ZnUniString& path) {
  ZnUniString text = ZnUniString("Ryk Quillfen") + ZnUniString(" Failed to open file ") + ZnUniString("\"") + path +
                     ZnUniString("\"") + ZnUniString(" for error/log output.\n");
  // Standard error gets it once, as one of the error destinations or here.
  if (!ReportsToStandardError()) {
    ZnByteBuffer bytes = text.AsEncoding(ZnSysEncoding::shell, ZnSysEncoding::shellopt);
    std::fprintf(stderr, "%s", CText(bytes));
  }
  Error(text);
}

bool ZnLog::ReportsToStandardError() {
  ZnDListIterator<logfileinfo*> it(logfiles);
  while (it++) {
    const logfileinfo* info = *it.Current();
    // Only the entry for standard error has a stream but no path.
    if (!info->eventlog && info->stream != nullptr && info->path.Length() == 0) return true;
  }
  return false;
}

int ZnLog::Flush() {
  ZnDListIterator<logfileinfo*> it(logfiles);
  while (it++) {
    logfileinfo* info = *it.Current();
    if (info->stream != nullptr) info->stream->Flush();
  }
  return 1;
}

int ZnLog::ReOpen() {
  // Into the files the counted lines would have gone to.
  WriteLeftOut(true);
  ZnDList<logfileinfo*> failed(4);
  ZnDListIterator<logfileinfo*> it(logfiles);
  while (it++) {
    logfileinfo* info = *it.Current();
    // Passes over standard error, syslog and deferred logs that are not open yet.
    if (info->path.Length() == 0 || info->file == nullptr) continue;
    // The new file takes the old descriptor's number, so the FILE, and the
    // descriptor the fatal-signal report writes to, stay valid.
    std::fflush(info->file);
    const int fd = OpenFile(info->path, info->eventlog);
    if (fd < 0 || dup3(fd, fileno(info->file), O_CLOEXEC) < 0) {
      if (fd >= 0) close(fd);
      // Only noted here and removed in a second loop, so that this one does not change the list it
      // is walking.
      failed.Insert(info);
      continue;
    }
    close(fd);
  }
  ZnDListIterator<logfileinfo*> bad(failed);
  while (bad++) {
    logfileinfo* info = *bad.Current();
    Remove(info);
    openerror(info->path);
    Close(info);
  }
  return failed.Empty() ? 1 : 0;
}

// Meant for the child; a call under the same pid does nothing. Event logs are dropped whatever
// their inherit flag, and error destinations stay only if they were added with it. Event logs
// added afterwards carry the new pid in their file names.
void ZnLog::HaveForked() {
  const int32_t now = static_cast<int32_t>(getpid());
  if (now == pid) return;
  pid = now;
  if (!limit.Shared()) limit.Clear();
  limitpid = now;
  ZnDListIterator<logfileinfo*> it(logfiles);
  while (it++) {
    logfileinfo* info = *it.Current();
    if (!info->eventlog && info->inherit) continue;
    logfiles.Remove(it);
    Close(info);
  }
  NoteErrorDescriptor();
  procinfo = ProcInfoFor(pid);
}

void ZnLog::Remove(logfileinfo* info) {
  logfiles.Remove(info);
  NoteErrorDescriptor();
}

void ZnLog::Close(logfileinfo* info) {
  // The stream writes through the FILE, so it has to go first. Standard error has no file recorded
  // and is therefore not closed.
  delete info->stream;
  if (info->file != nullptr) std::fclose(info->file);
  delete info;
}

// Publishes the descriptor of the first error destination that has a file, or -1 when there is
// none. The search works on a local and stores the result once, so a signal handler does not see a
// value from halfway through. A logger other than the_logger leaves it alone.
void ZnLog::NoteErrorDescriptor() {
  if (the_logger != this) return;
  int fd = -1;
  ZnDListIterator<logfileinfo*> it(logfiles);
  while (it++) {
    const logfileinfo* info = *it.Current();
    if (info->eventlog || info->file == nullptr) continue;
    fd = fileno(info->file);
    break;
  }
  errorlogfd = fd;
}
