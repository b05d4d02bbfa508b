// Request throughput of the lock daemon: round trips of open, lock, unlock
// and close through qlnlockd's loop (run in a child process), against plain
// UDP echo round trips on the same loopback as the floor.

#include <arpa/inet.h>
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
#include "lockd/ZnLockRecords.h"

namespace {

// The counter is static, so every request in the run carries a new sequence number, the probe
// included. Session, tid, pid and the 100-byte range stay fixed, which leaves type, descriptor and
// inode to tell requests apart.
ZnLockRequest Request(uint32_t type, uint32_t fd, uint32_t inode) {
  static uint32_t sequence = 0;
  ZnLockRequest r;
  auto& f = r.Edit();
  f.type = type;
  f.sequence = ++sequence;
  f.session = 1;
  f.descriptor = fd;
  f.device = 0x801;
  f.inode = inode;
  f.mode = 0x42;
  f.tid = 1;
  f.pid = 1;
  f.offset = 0;
  f.length = 100;
  f.clientname = ZnLockString(ZnUniString("BENCH"));
  f.filename = ZnLockString(ZnUniString("/srv/share/some/longer/path/file.dat"));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/lockd-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;

  uint16_t lockdPort = 0;
  pid_t daemon = bench::StartLockd(dir, "", lockdPort);
  uint16_t echoPort = 0;
  pid_t echo = bench::StartEcho(echoPort, 16);
  uint16_t own = 0;
  int sock = bench::BoundSocket(own);
  // Port 0 means the daemon did not come up; both loops are then skipped, but the cleanup below
  // still runs.
  bool ok = lockdPort != 0;

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; ok && i < rounds; ++i) {
    // Inodes run 1000 to 1063 and descriptors 10 to 73; round 64 starts again at 1000 and 10,
    // after round 0 has sent their close.
    uint32_t inode = 1000 + static_cast<uint32_t>(i % 64);
    uint32_t fd = 10 + static_cast<uint32_t>(i % 64);
    for (uint32_t type : {uint32_t{ZnLockPacket::Open}, uint32_t{ZnLockPacket::Lock}, uint32_t{ZnLockPacket::Unlock},
                          uint32_t{ZnLockPacket::Close}}) {
      ZnLockRequest r = Request(type, fd, inode);
      ok = ok && bench::RoundTrip(sock, lockdPort, r.Where(), r.HowBig());
    }
  }
  double lockd = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Built before the clock restarts, so the floor times the round trips alone.
  ZnLockRequest probe = Request(ZnLockPacket::Lock, 1, 1);
  start = std::chrono::steady_clock::now();
  for (int i = 0; ok && i < rounds * 4; ++i) ok = bench::RoundTrip(sock, echoPort, probe.Where(), probe.HowBig());
  double floor = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The echo child loops until killed. Both children are reaped before the directory is removed.
  kill(daemon, SIGTERM);
  kill(echo, SIGKILL);
  waitpid(daemon, nullptr, 0);
  waitpid(echo, nullptr, 0);
  std::system((std::string("rm -rf ") + dir).c_str());
  if (!ok) {
    std::fprintf(stderr, "lockd_bench: a round trip failed\n");
    return 1;
  }
  double requests = rounds * 4.0;
  std::printf("qlnlockd: %.0f requests/s (open, lock, unlock, close)\n", requests / lockd);
  std::printf("udp echo: %.0f round trips/s\n", requests / floor);
  // Both loops make rounds * 4 trips, so the times divide directly: 1 s of echo against 2 s of
  // daemon prints 0.50.
  std::printf("ratio qlnlockd/echo: %.2f\n", floor / lockd);
  return 0;
}
