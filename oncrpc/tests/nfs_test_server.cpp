// A test server: the NFS and MOUNT dispatch with its default handlers on
// one UDP port, until SIGTERM.
//
//   oncrpc_test_server PORT [ADDRESS]

#include <cstdio>
#include <cstdlib>

#include "oncrpc/ZnNFSServer.h"
#include "system/ZnEventLoop.h"
#include "system/ZnUnixProcess.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s PORT [ADDRESS]\n", argv[0]);
    return 2;
  }
  ZnInetAddr local;
  if (argc == 3 && !local.FromString(ZnUniString(argv[2]), false)) {
    std::fprintf(stderr, "bad address %s\n", argv[2]);
    return 2;
  }
  ZnUnixProcess process;
  ZnEventLoop loop(&process);
  ZnNFSServer server(&loop, static_cast<unsigned int>(std::strtoul(argv[1], nullptr, 10)), local);
  if (server.ErrorText().Length() != 0) {
    const ZnByteBuffer text = server.ErrorText().AsEncoding(30, 0);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.Length()), reinterpret_cast<const char*>(text.Data()));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return loop.EnterEventLoop();
}
