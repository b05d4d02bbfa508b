/*
 * Splits the daemon into a parent that only waits and a forked child that runs the server. The
 * parent fixes the port once, blocks its signals and reads them from a signalfd, then loops: fork,
 * wait, and fork again if a signal killed the child. SIGTERM or SIGINT, or a child that exits with
 * a status, ends the loop. Whatever a successor must know travels in options_, which fork copies
 * into the child.
 */
#include "lockd/ZnLockdSupervisor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lockd/ZnLockdPidFile.h"

namespace {

// A free port on the loopback address, so that every serving process
// answers where qlnd was told to ask; 0 when none can be had.
uint16_t PickPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  // Binding port 0 makes the kernel choose; getsockname then tells which number it took.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Death by SIGSEGV gives "signal SIGSEGV"; a signal without an abbreviation is given by number.
std::string HowItEnded(int status) {
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return std::string("signal SIG") + (name != nullptr ? name : std::to_string(WTERMSIG(status)).c_str());
  }
  return "status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

void ZnLockdSupervisor::Serve(int signals) {
  close(signals);
  // Not left serving alone should the supervisor go.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The blocked mask is inherited through fork, so the child clears it before the server starts.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ZnLockdServer server(options_);
  std::_Exit(server.Run());
}

int ZnLockdSupervisor::Run() {
  if (options_.port == 0 && (options_.port = PickPort()) == 0) {
    std::fputs("qlnlockd: no free UDP port on 127.0.0.1\n", stderr);
    return ZnLockdServer::kExitSetup;
  }
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGHUP, SIGCHLD}) sigaddset(&set, s);
  signal(SIGPIPE, SIG_IGN);
  int signals = -1;
  // Blocked signals stay pending until read here, so a child's death before the first read is not
  // lost.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0 || (signals = signalfd(-1, &set, SFD_CLOEXEC)) < 0) {
    std::perror("qlnlockd: signalfd");
    return ZnLockdServer::kExitSetup;
  }
  const pid_t self = getpid();
  options_.stopPid = static_cast<uint32_t>(self);
  for (;;) {
    // Text still buffered at the fork would exist in both processes and could come out twice.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
      std::perror("qlnlockd: fork");
      return ZnLockdServer::kExitSetup;
    }
    if (child == 0) {
      if (getppid() != self) std::_Exit(ZnLockdServer::kExitOk);
      Serve(signals);
    }
    int status = 0;
    for (;;) {
      signalfd_siginfo info;
      if (read(signals, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) continue;
      if (info.ssi_signo == SIGCHLD) {
        // SIGCHLD also comes when a child is merely stopped; waitpid then returns 0 and the wait
        // goes on.
        if (waitpid(child, &status, WNOHANG) == child) break;
        continue;
      }
      kill(child, static_cast<int>(info.ssi_signo));
      if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
        waitpid(child, &status, 0);
        ZnLockdPidFile::RemoveIfNames(options_.pidFile, self);
        return ZnLockdServer::kExitOk;
      }
    }
    // A serving process that ended by itself (a bad set-up, an orderly stop
    // by its own signal) is not started again; one that died is.
    if (WIFEXITED(status)) {
      ZnLockdPidFile::RemoveIfNames(options_.pidFile, self);
      return WEXITSTATUS(status);
    }
    options_.previousPid = static_cast<uint32_t>(child);
    options_.previousEnd = HowItEnded(status);
    // Signals arriving during this pause stay pending and reach the next child.
    poll(nullptr, 0, static_cast<int>(kRestartDelayMs));
  }
}
