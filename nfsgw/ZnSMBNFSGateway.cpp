/*
 * Takes the process from its command line to a background server and ends it with a status that
 * tells how it went. Logging is set up first, because configuration and security errors are
 * reported through it. The configuration is loaded before the fork, so that such errors still
 * reach the caller as an exit status. The child then renews its process details in the log, builds
 * the server and enters the event loop. The fault reports are prepared last, since they copy those
 * process details.
 */
#include "nfsgw/ZnSMBNFSGateway.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config/ZnLog.h"
#include "foundation/ZnSysEncoding.h"
#include "foundation/ZnUsage.h"
#include "nfsgw/ZnSMBNFSConfig.h"
#include "nfsgw/ZnSMBNFSServer.h"
#include "nfsgw/generated/logevents.h"
#include "system/ZnDNSCache.h"
#include "system/ZnEventLoop.h"
#include "system/ZnUnixProcess.h"
#include "system/ZnUserCache.h"
#include "system/ZnUserDatabase.h"

namespace {

constexpr unsigned int kDnsCacheSize = 100;

ZnUniString Argument(const char* text) {
  return ZnUniString::CreateFrom(text, static_cast<unsigned int>(std::strlen(text)), ZnSysEncoding::shell,
                                 ZnSysEncoding::shellopt);
}

// Contains the process id, so it must be set again in the child after the fork.
ZnUniString ProcessInfo() { return ZnUniString("cl") + ZnUniString::CreateFromUnsigned(unsigned(getpid())); }

// Flushes the log before std::exit; the logger may still be null.
[[noreturn]] void End(int status) {
  if (ZnLog::the_logger != nullptr) ZnLog::the_logger->Flush();
  std::exit(status);
}

// The Log006 report of a real memory fault, made before it can happen: the
// handler can only write() bytes that already exist.
struct FatalReport {
  char text[512];
  size_t length = 0;
};
FatalReport segvReport;
FatalReport busReport;
// A fault caused by stack overflow leaves no room on the normal stack, so the handler gets its
// own.
char alternateStack[64 * 1024];

void Prepare(FatalReport& report, int value) {
  const ZnLogEventTable& table = qlnmount_log_events;
  std::string text = "[unknown time]\t";
  const ZnByteBuffer proc = ZnLog::ProcInfo().AsEncoding(kUTF8, 0);
  text.append(reinterpret_cast<const char*>(proc.Data()), proc.Length());
  text += "\t";
  text += table.fatalheader != nullptr ? table.fatalheader : "";
  text += " nfssmb/process/exit\nCaught a fatal signal: " + std::to_string(value) + "\n";
  // Cut to the 512 bytes of the buffer and not null-terminated; readers must use length.
  report.length = std::min(text.size(), sizeof report.text);
  std::memcpy(report.text, text.data(), report.length);
}

// On Linux a signal sent by kill() has si_code 0 and a memory fault a positive one, which is how
// the two cases are told apart.
extern "C" void FaultHandler(int signal, siginfo_t* info, void*) {
  // Sent by kill(): the loop ends the process in its own turn.
  if (info == nullptr || info->si_code <= 0) {
    had_a_signal(signal);
    return;
  }
  // A real fault cannot return: the same instruction would fault again.
  const FatalReport& report = signal == SIGBUS ? busReport : segvReport;
  ssize_t written = write(2, report.text, report.length);
  const int fd = ZnLog::ErrorLogDescriptor();
  // Skipped when the error log is standard error itself, which would show the report twice.
  if (fd >= 0 && fd != 2) written = write(fd, report.text, report.length);
  (void)written;
  // Unlike exit, _exit runs no exit handlers or destructors, which could touch the damaged state.
  _exit(signal == SIGBUS ? 10 : 11);
}

}  // namespace

void ZnSMBNFSArmFaultHandler() {
  Prepare(segvReport, 11);
  // The number is fixed at 10 to agree with the exit status, even where the platform numbers
  // SIGBUS differently.
  Prepare(busReport, 10);
  stack_t stack;
  std::memset(&stack, 0, sizeof stack);
  stack.ss_sp = alternateStack;
  stack.ss_size = sizeof alternateStack;
  // Holds for the calling thread only.
  sigaltstack(&stack, nullptr);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = FaultHandler;
  // Blocks the other signals while the handler runs, so that none interrupts the report.
  sigfillset(&action.sa_mask);
  // SA_SIGINFO supplies the si_code that the handler tests; without SA_ONSTACK the alternate stack
  // would not be used.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

int ZnSMBNFSGatewayMain(int argc, char** argv) {
  static const char kUsage[] = "Usage: qlnmount <profile> <user profile> <log dir>\n";
  if (ZnUsage::AsksForHelp(argc, argv) && argc == 2) return ZnUsage::Help(kUsage);
  if (argc != 4) {
    const std::string program = argc > 0 ? argv[0] : "qlnmount";
    return ZnUsage::Wrong(program + ": Wrong number of arguments provided", kUsage);
  }
  // With SIGPIPE ignored, a write to a closed connection fails with an error instead of ending the
  // process. The child inherits these settings through the fork.
  static const int kIgnored[] = {SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN, SIGTSTP, SIGXFSZ};
  for (int s : kIgnored) std::signal(s, SIG_IGN);

  const ZnUniString profile = Argument(argv[1]);
  const ZnUniString userProfile = Argument(argv[2]);
  const ZnUniString logDir = Argument(argv[3]);

  ZnLog::SetMessageStrings(qlnmount_log_events);
  ZnLog* log = ZnLog::InitLogs(logDir);
  log->AddLogFile(ZnUniString("<stderr>"), ZnSysEncoding::shell, false, true);
  log->AddLogFile(ZnUniString("clerr"), kUTF8, false, true);
  ZnLog::SetProcInfo(ProcessInfo());

  ZnUniString error = ZnSMBNFSConfig::Initialise(profile, userProfile, ZnUniString());
  if (error.Length() != 0) {
    Log007(error);
    End(1);
  }
  ZnSMBNFSServerConfig config;
  error = ZnSMBNFSConfig::LoadServer(config);
  if (error.Length() != 0) {
    Log007(error);
    End(1);
  }
  tzset();
  if (!ZnUserGroupDatabase::InitialiseSecurity()) {
    Log008();
    End(2);
  }
  ZnUserCache::InitialiseCache(config.usercachemode);
  ZnDNS::SetCache(new ZnDNSCache(kDnsCacheSize));

  log->AboutToFork();
  // Output still buffered at the fork would exist in both processes and be written twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child > 0) {
    log->Flush();
    std::fflush(nullptr);
    // The parent leaves without exit handlers, as the child carries on with what was set up. The
    // caller sees status 0 from here on, so later failures show only in the logs and in the
    // child's own status.
    _exit(0);
  }
  if (child < 0) {
    Log010(ZnUniString("Failed to fork"));
    End(1);
  }

  log->HaveForked();
  log->AddLogFile(ZnUniString("cl"), kUTF8, true, true);
  ZnLog::SetProcInfo(ProcessInfo());
  // Standard input is the terminal no more, but never a closed descriptor
  // that the next open would take.
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // If standard input was closed, open has already returned 0 and nothing needs moving.
  if (null >= 0 && null != 0) {
    dup2(null, 0);
    close(null);
  }
  // Leaves the terminal's session; this works because a freshly forked child leads no process
  // group.
  setsid();

  auto* process = new ZnUnixProcess();
  the_current_process = process;
  auto* loop = new ZnEventLoop(process);
  auto* server = new ZnSMBNFSServer(process, loop, config);
  // The constructor reports failure through its error text, which must be checked before the loop
  // starts.
  if (server->ErrorText().Length() != 0) {
    Log010(server->ErrorText());
    End(1);
  }
  ZnSMBNFSArmFaultHandler();
  Log001();
  // Zero is an orderly end; another value is logged and becomes the exit status, without the
  // configuration's clean-up.
  const int result = loop->EnterEventLoop();
  if (result == 0) {
    ZnSMBNFSConfig::CleanUp();
    Log003();
    End(0);
  }
  Log006(result);
  End(result);
}
