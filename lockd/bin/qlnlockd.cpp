// qlnlockd: the lock daemon that coordinates share modes, byte-range locks,
// oplocks and change notification between qlnd's session processes.

#include <cstdio>

#include "lockd/ZnLockdServer.h"
#include "lockd/ZnLockdSupervisor.h"

int main(int argc, char** argv) {
  ZnLockdServer::Options options;
  std::string message;
  bool help = false;
  if (!ZnLockdServer::ParseArguments(argc, argv, options, message, help)) {
    std::fputs(message.c_str(), help ? stdout : stderr);
    return help ? ZnLockdServer::kExitOk : ZnLockdServer::kExitUsage;
  }
  if (options.restart) return ZnLockdSupervisor(options).Run();
  ZnLockdServer server(options);
  return server.Run();
}
