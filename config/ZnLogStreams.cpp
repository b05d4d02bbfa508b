#include "config/ZnLogStreams.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/ZnLog.h"
#include "config/ZnLogArgument.h"
#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnOStream.h"
#include "foundation/ZnSysEncoding.h"
#include "system/ZnLogFile.h"

namespace {

const unsigned int kISO8859_1 = 30;

ZnUniString diagdir;
int32_t streampid = 0;
ZnUniString streamtype;
ZnUniString procprefix;
ZnUniString startuperror;
ZnDList<ZnUniString> filterlist(8);
ZnOFStream* startupstream = nullptr;
char sigmessage[200];

// What the fatal-signal handler writes, prepared in advance: the message for
// standard error and the report for error.log, one pair per signal.
struct FatalText {
  char message[256];
  size_t messagelength;
  char report[1024];
  size_t reportlength;
};
FatalText segvtext;
FatalText bustext;

// The handler runs on its own stack, so a fault from a stack overflow is
// still reported.
alignas(16) char altstack[64 * 1024];
bool altstackset = false;

// The profile whose event rate is in use.
uint32_t rateserial = 0;
bool rateread = false;

// Before each decision of the line limit: a reload (a new profile serial)
// takes the rate from the profile again.
void FollowEventRate(ZnLog& logger) {
  if (rateread && rateserial == ZnSMBConfig::serialno) return;
  rateread = true;
  rateserial = ZnSMBConfig::serialno;
  unsigned int rate = ZnLogRateLimit::kDefaultPerSecond;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/diagnostics/eventrate"), rate, 0, 999999999))
    rate = ZnLogRateLimit::kDefaultPerSecond;
  logger.SetEventRate(rate);
}

void StartLine() { Log0004(); }

// Session engines (and helpers) come and go with client connections: each
// makes its event log only when it has an event to write, and leaves counts
// of a second still running to the processes that go on.
bool Transient(const ZnUniString& type) { return type == ZnUniString("se") || type == ZnUniString("hp"); }

const char* CText(const ZnByteBuffer& bytes) {
  return bytes.Data() != nullptr ? reinterpret_cast<const char*>(bytes.Data()) : "";
}

ZnUniString Decimal(int32_t n) { return ZnUniString::CreateFromUnsigned(static_cast<unsigned int>(n)); }

void StartupText(const ZnUniString& text) {
  if (startupstream == nullptr) return;
  *startupstream << text;
  startupstream->Flush();
}

// Copies text into buffer, cut to fit, and gives the length kept.
size_t Prepare(char* buffer, size_t size, const char* text) {
  const size_t length = std::strlen(text);
  const size_t kept = length < size ? length : size - 1;
  std::memcpy(buffer, text, kept);
  buffer[kept] = '\0';
  return kept;
}

void PrepareFatalText(FatalText& fatal, const char* what) {
  char message[sizeof fatal.message];
  std::snprintf(message, sizeof message, "%s%s", sigmessage, what);
  fatal.messagelength = Prepare(fatal.message, sizeof fatal.message, message);

  // The report frame of Log0009; no clock can be read in the handler.
  ZnUniString report = ZnUniString("[unknown time]\t") + ZnLog::ProcInfo() + ZnUniString("\t") +
                       ZnUniString(ZnLog::fatalheader) + ZnUniString(" server/process/abort\n") +
                       ZnUniString::CreateFrom(fatal.message, static_cast<unsigned int>(fatal.messagelength),
                                               ZnSysEncoding::shell, ZnSysEncoding::shellopt) +
                       ZnUniString("\nAborting process\n");
  ZnByteBuffer bytes = report.AsEncoding(ZnSysEncoding::shell, ZnSysEncoding::shellopt);
  fatal.reportlength = Prepare(fatal.report, sizeof fatal.report, CText(bytes));
}

extern "C" void FatalSignal(int signal) {
  const FatalText& fatal = signal == SIGBUS ? bustext : segvtext;
  ssize_t written = write(2, fatal.message, fatal.messagelength);
  const int fd = ZnLog::ErrorLogDescriptor();
  if (fd >= 0) written = write(fd, fatal.report, fatal.reportlength);
  (void)written;
  _exit(99);
}

void ArmFatalSignals() {
  if (!altstackset) {
    stack_t stack;
    std::memset(&stack, 0, sizeof stack);
    stack.ss_sp = altstack;
    stack.ss_size = sizeof altstack;
    altstackset = sigaltstack(&stack, nullptr) == 0;
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = FatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

void PrepareCoreDirectory() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);

  // Cores hold the memory of the process, passwords included: only root may
  // enter the directories.
  ZnUniString dir = diagdir + ZnUniString("/../core");
  ZnByteBuffer path = dir.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  (void)mkdir(CText(path), 0700);
  dir = dir + ZnUniString("/") + streamtype;
  path = dir.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  (void)mkdir(CText(path), 0700);
  if (chdir(CText(path)) != 0) return;
  if (streamtype == ZnUniString("se")) return;
  (void)unlink("core");
}

// qlnprint appends to errprint.log as the requesting user and cannot make it
// in root's directory, so it stays writable by all; it is made only as a
// regular file owned by root.
void MakePrintErrorLog(ZnLogFileMake make) {
  const ZnUniString path = diagdir + ZnUniString("/errprint.log");
  ZnByteBuffer bytes = path.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  const int fd = ZnOpenLogFile(CText(bytes), 0666, make);
  if (fd >= 0) {
    close(fd);
  } else if (errno != EEXIST || make != ZnLogFileMake::kOnlyNew) {
    Log0008(path, ZnLogUnixError(errno));
  }
}

}  // namespace

void SetLogStreamType(const ZnUniString& type) {
  streamtype = type;
  procprefix = type == ZnUniString("in") ? ZnUniString("  ") : type;
}

int InitialiseFilters() {
  filterlist.Flush();
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/diagnostics/filter"), filterlist, 0, 2147483647)) {
    startuperror = startuperror + ZnUniString("  The configuration library reports\n") + ZnSMBConfig::lasterror;
    return 0;
  }
  filterlist.Insert(ZnUniString("log/*:1"));
  filterlist.Insert(ZnUniString("share/*connect/success:"));
  return ZnLog::SetupFilters(filterlist, false);
}

int OpenLogStreams() {
  delete startupstream;
  startupstream = new ZnOFStream(stderr, kISO8859_1, 0);
  streampid = static_cast<int32_t>(getpid());

  const ZnUniString opening("\nRyk Quillfen\n      Cannot start.  ");
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/diagnostics/dir"), diagdir)) {
    StartupText(opening +
                ZnUniString("The diagnostic directory setting\n      is not available.  The configuration library "
                            "reports\n") +
                ZnSMBConfig::lasterror + ZnUniString("\n"));
    return 0;
  }
  const ZnUniString pathname =
      opening + ZnUniString("The diagnostic directory points to the\n      pathname \"") + diagdir + ZnUniString("\"");
  ZnByteBuffer dir = diagdir.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  struct stat status;
  if (stat(CText(dir), &status) != 0) {
    const int error = errno;
    StartupText(pathname + ZnUniString(" which cannot be stat()ed. The error is\n") +
                ZnUniString(std::strerror(error)) + ZnUniString(".\n"));
    return 0;
  }
  if (!S_ISDIR(status.st_mode)) {
    StartupText(pathname + ZnUniString(" which is not a directory.\n"));
    return 0;
  }
  if (!InitialiseFilters()) {
    StartupText(opening + ZnUniString("The diagnostic filter setting\n      is not valid.") + startuperror +
                ZnUniString("\n"));
    return 0;
  }

  ZnLog* logger = ZnLog::InitLogs(diagdir);
  ZnLog::SetProcInfo(procprefix + Decimal(streampid));
  ZnLog::SetStartLine(StartLine);
  rateread = false;
  FollowEventRate(*logger);
  logger->SetRateRefresh(FollowEventRate);
  // Before any fork, so that every process of the server counts one event's
  // lines (and one audited line's repeats) together: a client that
  // reconnects meets the same budget in each new engine.
  logger->ShareLimit();
  if (!(streamtype == ZnUniString("in"))) {
    if (!logger->AddLogFile(streamtype, ZnSysEncoding::shell, true, false)) return 0;
    Log0004();
  }
  logger->AddLogFile(ZnUniString("<stderr>"), ZnSysEncoding::shell, false, true);
  if (!logger->AddLogFile(ZnUniString("error"), ZnSysEncoding::shell, false, true)) return 0;
  MakePrintErrorLog(ZnLogFileMake::kIfMissing);
  SetFatalSignalHandlers();
  return 1;
}

void ForkLogStreams() {
  ZnLog* logger = ZnLog::the_logger;
  if (logger == nullptr) return;
  logger->HaveForked();
  streampid = static_cast<int32_t>(getpid());
  ZnLog::SetProcInfo(streamtype + Decimal(streampid));
  const bool transient = Transient(streamtype);
  logger->SetSettlesAtEnd(!transient);
  logger->AddLogFile(streamtype, ZnSysEncoding::shell, true, false, transient);
  if (!transient) Log0004();
  SetFatalSignalHandlers();
}

int ReopenLogStreams() {
  const int reopened = ZnLog::the_logger != nullptr ? ZnLog::the_logger->ReOpen() : 1;
  if (diagdir.Length() > 0) MakePrintErrorLog(ZnLogFileMake::kOnlyNew);
  return reopened;
}

void FlushLogStreams() {
  if (ZnLog::the_logger != nullptr) ZnLog::the_logger->AboutToFork();
}

int CloseLogStreams() {
  if (ZnLog::the_logger != nullptr) ZnLog::the_logger->HaveForked();
  delete startupstream;
  startupstream = nullptr;
  return 1;
}

ZnUniString ProcessAsString() { return streamtype + Decimal(streampid); }

void SetFatalSignalHandlers() {
  ZnByteBuffer type = streamtype.AsEncoding(ZnSysEncoding::shell, ZnSysEncoding::shellopt);
  std::snprintf(sigmessage, sizeof sigmessage,
                "[unknown time]\tprocess/error\t%s(%s)\nProcess %s%d has had a fatal signal: ", "Ryk Quillfen", "3.0",
                CText(type), static_cast<int>(streampid));

  unsigned int dumpcore = 0;
  ZnSMBConfig::GetValue(ZnUniString("smbserver/server/dumpcore"), dumpcore, 0, 1);
  if (dumpcore != 0) {
    PrepareCoreDirectory();
    return;
  }
  PrepareFatalText(segvtext, "SEGV - segmentation violation\n");
  PrepareFatalText(bustext, "BUS - bus error\n");
  ArmFatalSignals();
}
