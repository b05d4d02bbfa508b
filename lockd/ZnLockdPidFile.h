#pragma once
// qlnlockd's pid file: it names the process that SIGTERM stops the daemon
// through (the supervisor, or the one process), is written only once the
// daemon answers, and is never taken from a daemon that still runs, so that
// a second start by mistake cannot make a stop command miss the first.

#include <sys/types.h>

#include <string>

namespace ZnLockdPidFile {

// The process id the file names, 0 when it names none (missing, unreadable,
// not a number).
pid_t Read(const std::string& path);

// Whether pid is a running qlnlockd (a zombie is not).
bool IsRunningDaemon(pid_t pid);

// The running qlnlockd other than self that the file names, else 0.
pid_t NamesOtherDaemon(const std::string& path, pid_t self);

// Writes pid to the file through a temporary file beside it; false with
// errno and the failing call's name in failed.
bool Write(const std::string& path, pid_t pid, std::string& failed);

// Removes the file when it still names pid.
void RemoveIfNames(const std::string& path, pid_t pid);

}  // namespace ZnLockdPidFile
