// qlnlockd: the lock daemon that coordinates share modes, byte-range locks,
// oplocks and change notification between qlnd's session processes.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/ZnUsage.h"
#include "lockd/ZnLockdPidFile.h"
#include "lockd/ZnLockdServer.h"
#include "lockd/ZnLockdSupervisor.h"

int main(int argc, char** argv) {
  ZnLockdServer::Options options;
  std::string message;
  bool help = false;
  if (!ZnLockdServer::ParseArguments(argc, argv, options, message, help)) {
    if (help) return ZnUsage::Help(ZnLockdServer::kUsage);
    // Some complaints carry the usage already.
    const bool hasUsage = message.find(ZnLockdServer::kUsage) != std::string::npos;
    return ZnUsage::Wrong(message, hasUsage ? "" : ZnLockdServer::kUsage);
  }
  // A second start by mistake must leave the running daemon and its file be.
  if (pid_t other = ZnLockdPidFile::NamesOtherDaemon(options.pidFile, getpid()); other != 0) {
    std::fprintf(stderr, "qlnlockd: %s names qlnlockd %d, which is running\n", options.pidFile.c_str(),
                 static_cast<int>(other));
    return ZnLockdServer::kExitSetup;
  }
  if (options.restart) return ZnLockdSupervisor(options).Run();
  ZnLockdServer server(options);
  return server.Run();
}
