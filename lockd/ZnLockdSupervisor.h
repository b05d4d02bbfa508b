#pragma once
// Keeps qlnlockd answering: the serving process runs as a child that is
// started again, on the same port, when it dies; signals meant for the
// daemon are passed on to it.

#include "lockd/ZnLockdServer.h"

class ZnLockdSupervisor {
 public:
  // Seconds between a serving process's death and its successor: session
  // processes that held state in it see the death and end their connections
  // before anything can be granted against what it knew.
  static constexpr unsigned int kRestartDelayMs = 1000;

  explicit ZnLockdSupervisor(const ZnLockdServer::Options& options) : options_(options) {}

  // Serves through children until SIGTERM or SIGINT, or until a child ends
  // by itself (its status is then this process's).
  int Run();

 private:
  // The child's side: never returns.
  [[noreturn]] void Serve(int signals);

  ZnLockdServer::Options options_;
};
