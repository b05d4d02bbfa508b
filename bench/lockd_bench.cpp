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

#include "lockd/ZnLockRecords.h"
#include "lockd/ZnLockdServer.h"

namespace {

int BoundSocket(uint16_t& port) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t n = sizeof(a);
  getsockname(sock, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return sock;
}

bool RoundTrip(int sock, uint16_t port, const unsigned char* data, uint32_t length) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sendto(sock, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) return false;
  pollfd fd{sock, POLLIN, 0};
  if (poll(&fd, 1, 2000) != 1) return false;
  unsigned char answer[256];
  return recv(sock, answer, sizeof(answer), 0) > 0;
}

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
  char dir[] = "/tmp/lockd-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string portFile = std::string(dir) + "/port";

  pid_t daemon = fork();
  if (daemon == 0) {
    ZnLockdServer::Options options;
    options.portFile = portFile;
    ZnLockdServer server(options);
    _exit(server.Run());
  }
  uint16_t echoPort = 0;
  int echoSock = BoundSocket(echoPort);
  pid_t echo = fork();
  if (echo == 0) {
    unsigned char buffer[256];
    for (;;) {
      sockaddr_in from{};
      socklen_t n = sizeof(from);
      ssize_t got = recvfrom(echoSock, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got > 0) sendto(echoSock, buffer, 16, 0, reinterpret_cast<sockaddr*>(&from), n);
    }
  }
  close(echoSock);

  uint16_t lockdPort = 0;
  for (int i = 0; i < 500 && lockdPort == 0; ++i) {
    std::ifstream in(portFile);
    int p = 0;
    if (in >> p) lockdPort = static_cast<uint16_t>(p);
    if (lockdPort == 0) usleep(10000);
  }
  uint16_t own = 0;
  int sock = BoundSocket(own);
  bool ok = lockdPort != 0;

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; ok && i < rounds; ++i) {
    uint32_t inode = 1000 + static_cast<uint32_t>(i % 64);
    uint32_t fd = 10 + static_cast<uint32_t>(i % 64);
    for (uint32_t type : {uint32_t{ZnLockPacket::Open}, uint32_t{ZnLockPacket::Lock}, uint32_t{ZnLockPacket::Unlock},
                          uint32_t{ZnLockPacket::Close}}) {
      ZnLockRequest r = Request(type, fd, inode);
      ok = ok && RoundTrip(sock, lockdPort, r.Where(), r.HowBig());
    }
  }
  double lockd = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  ZnLockRequest probe = Request(ZnLockPacket::Lock, 1, 1);
  start = std::chrono::steady_clock::now();
  for (int i = 0; ok && i < rounds * 4; ++i) ok = RoundTrip(sock, echoPort, probe.Where(), probe.HowBig());
  double floor = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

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
  std::printf("ratio qlnlockd/echo: %.2f\n", floor / lockd);
  return 0;
}
