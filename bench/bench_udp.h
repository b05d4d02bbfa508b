// Loopback UDP pieces the lock-daemon benches share: a bound socket, a
// round trip, an echo process as the floor, and qlnlockd in a child process.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "lockd/ZnLockdServer.h"

namespace bench {

inline int BoundSocket(uint16_t& port) {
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

// One datagram to the port on loopback and its answer, within 2 s.
inline bool RoundTrip(int sock, uint16_t port, const void* data, size_t length) {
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

// A child that answers every datagram with its first `answerBytes` bytes
// (0: all of it), until killed.
inline pid_t StartEcho(uint16_t& port, size_t answerBytes) {
  int sock = BoundSocket(port);
  pid_t pid = fork();
  if (pid == 0) {
    unsigned char buffer[256];
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      ssize_t got = recvfrom(sock, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got <= 0) continue;
      size_t n = answerBytes != 0 ? answerBytes : static_cast<size_t>(got);
      sendto(sock, buffer, n, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
  close(sock);
  return pid;
}

// qlnlockd's loop in a child process writing its port to dir/port; port is
// 0 when it did not come up within 5 s.
inline pid_t StartLockd(const std::string& dir, const std::string& errorLog, uint16_t& port) {
  const std::string portFile = dir + "/port";
  pid_t pid = fork();
  if (pid == 0) {
    ZnLockdServer::Options options;
    options.portFile = portFile;
    if (!errorLog.empty()) options.errorLog = errorLog;
    ZnLockdServer server(options);
    _exit(server.Run());
  }
  port = 0;
  for (int i = 0; i < 500 && port == 0; ++i) {
    std::ifstream in(portFile);
    int p = 0;
    if (in >> p) port = static_cast<uint16_t>(p);
    if (port == 0) usleep(10000);
  }
  return pid;
}

}  // namespace bench
