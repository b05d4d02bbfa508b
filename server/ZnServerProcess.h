#pragma once
// The process object of every qlnd process: its role and log stream, the
// forks that make the other processes, and logging before exit and abort.

#include <memory>

#include "foundation/ZnCallback.h"
#include "system/ZnUnixProcess.h"

class ZnSMBServerProcess : public ZnUnixProcess {
 public:
  enum ProcessType { connectionManager = 0, sessionManager = 1, sessionEngine = 2, helperProcess = 3 };

  ZnSMBServerProcess() = default;
  ~ZnSMBServerProcess() override;

  ProcessType Type() const { return type; }
  // Runs the connection manager, forking the session manager first; the
  // status with which main ends this process.
  int Run();
  // What is left of an engine once its loop has ended: its logs, then
  // the process, with nothing freed.
  [[noreturn]] static void EndEngine(int status);
  // 1 when the fork succeeded (in both processes), 0 when it failed.
  int ServerFork(ZnCallback<child_info>* callback, long& pid, ProcessType childType);

  using ZnUnixProcess::Exit;
  void Exit(int status, bool children, bool parent) override;
  void Abort(bool children, bool parent) override;

  // SIGUSR1: reopens the log files after a rotation.
  void RestartLogsCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);

  // The log stream type of a process type; null for none.
  static const char* StreamType(ProcessType type);

 private:
  void NothingCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);

  ProcessType type = connectionManager;
  std::unique_ptr<ZnSimpleCallback<ZnEvent::cbdispatch, ZnSMBServerProcess>> logsCallback;
  std::unique_ptr<ZnSimpleCallback<ZnEvent::cbdispatch, ZnSMBServerProcess>> usr2Callback;
};

extern ZnSMBServerProcess* the_smbserver_process;
