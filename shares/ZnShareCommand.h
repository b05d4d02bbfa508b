#pragma once
// Runs a command that a disk share's on-open or on-close rules name: as the
// user the session acts for (never as root), with an open file as its
// standard input, and waits for it for a bounded time when asked to.

class ZnShareCommand {
public:
  // The command's absolute path, then its arguments; null-terminated.
  // 1 when the command was started (and, with wait, has ended or was stopped
  // after timeoutMs), 0 when it could not be started.
  static int Run(const char* const* argv, int standardInput, bool wait, int timeoutMs);
};
