// What the lock daemon adds to a session engine's small operations: each
// file's open and close (a put or a get) and the check before its delete,
// through the engine's lock manager and the real qlnlockd (a child
// process), each followed by the client's turn (a UDP echo round trip
// standing in for the reply and the next request). The peer is the same
// loop with the client's turns alone, as an engine without the daemon.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_udp.h"
#include "config/ZnLog.h"
#include "lockd/ZnLockdServer.h"
#include "shares/ZnLockManager.h"
#include "system/ZnEventLoop.h"

namespace {

class Host : public ZnLockManagerHost {
 public:
  ZnEventLoopBase& LockEventLoop() override { return loop; }
  void LockBreakOplock(uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void LockWakeup(uint32_t, uint32_t) override {}
  void LockAddFilter(uint32_t, uint32_t, uint16_t, uint32_t) override {}
  void LockDaemonLost() override {}
  ZnEventLoop loop{nullptr};
};

// The client's turn: one datagram to the echo process and its answer back.
class Client {
 public:
  explicit Client(uint16_t port) : port_(port) { sock_ = bench::BoundSocket(own_); }
  ~Client() { close(sock_); }
  bool Turn() {
    unsigned char data[64] = {};
    return bench::RoundTrip(sock_, port_, data, sizeof(data));
  }

 private:
  uint16_t port_;
  uint16_t own_ = 0;
  int sock_;
};

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
  char dir[] = "/tmp/lockmanager-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  ZnLog* log = ZnLog::InitLogs(ZnUniString(dir));
  log->AddLogFile(ZnUniString("errors"), 46, false, false);

  uint16_t lockdPort = 0;
  pid_t daemon = bench::StartLockd(dir, std::string(dir) + "/lockd-errors", lockdPort);
  uint16_t echoPort = 0;
  pid_t echo = bench::StartEcho(echoPort, 0);

  Host host;
  ZnLockManager manager(host);
  const unsigned int flags = ZnLockManager::LocalLocks | ZnLockManager::UseDaemon | ZnLockManager::Oplocks;
  bool ok = lockdPort != 0 && manager.Initialise(lockdPort, flags, 5);
  Client client(echoPort);
  const std::string path = std::string(dir) + "/file";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const ZnUniString name(path.c_str());

  // Short blocks of each in turn, so that a change in the machine's load
  // falls on both alike.
  const int kBlock = 100;
  double withDaemon = 0;
  double alone = 0;
  for (int first = 0; ok && first < files; first += kBlock) {
    const int last = first + kBlock < files ? first + kBlock : files;
    auto start = std::chrono::steady_clock::now();
    for (int i = first; ok && i < last; ++i) {
      unsigned int device = 0x801, inode = 1000 + static_cast<unsigned int>(i), granted = 0, key = 0;
      ok = manager.OpenLock(1, 1, device, inode, flags, static_cast<unsigned int>(fd), name, 1, 0x42,
                            ZnUniString("BENCH"), granted, key) == 0 &&
           client.Turn();
      ok = ok && manager.FileClose(1, static_cast<unsigned int>(fd), device, inode, flags) == 0 && client.Turn();
      ok =
          ok && manager.InUse(1, device, inode, flags, kLockNoDescriptor, name, kLockScopeDelete) == 0 && client.Turn();
    }
    auto middle = std::chrono::steady_clock::now();
    for (int i = first * 3; ok && i < last * 3; ++i) ok = client.Turn();
    withDaemon += std::chrono::duration<double>(middle - start).count();
    alone += std::chrono::duration<double>(std::chrono::steady_clock::now() - middle).count();
  }

  close(fd);
  kill(daemon, SIGTERM);
  kill(echo, SIGKILL);
  waitpid(daemon, nullptr, 0);
  waitpid(echo, nullptr, 0);
  delete ZnLog::the_logger;
  std::system((std::string("rm -rf ") + dir).c_str());
  if (!ok) {
    std::fprintf(stderr, "lockmanager_bench: a request or a client turn failed\n");
    return 1;
  }
  std::printf("with qlnlockd: %.0f files/s, %.1f us a file (open, close, delete check, each with a client turn)\n",
              files / withDaemon, withDaemon * 1e6 / files);
  std::printf("client turns alone: %.0f files/s, %.1f us a file\n", files / alone, alone * 1e6 / files);
  std::printf("time with qlnlockd/alone: %.2f\n", withDaemon / alone);
  return 0;
}
