#pragma once
// The qlnlockd process: its command line, its UDP socket on the loopback
// address, its signals and the one poll loop that feeds the daemon core.

#include <cstdint>
#include <memory>
#include <string>

#include "lockd/ZnLockDaemon.h"

class ZnLockdServer : public ZnLockdOutput {
 public:
  struct Options {
    uint16_t port = 0;         // 0: the system chooses
    std::string portFile;      // where the chosen port is written, if anywhere
    std::string pidFile;       // where the pid that stops the daemon is written, if anywhere
    uint32_t stopPid = 0;      // that pid when it is not this process's (the supervisor's)
    std::string logDirectory;  // directory of log files given by name
    std::string errorLog = "<stderr>";
    std::string eventLog;  // none by default
    bool restart = true;   // a supervisor starts the serving process again
    ZnLockdSettings settings;
    // Set in a serving process started again: its predecessor and how it ended.
    uint32_t previousPid = 0;
    std::string previousEnd;
  };

  // Exit statuses.
  enum : int { kExitOk = 0, kExitUsage = 1, kExitSetup = 2 };

  static const char kUsage[];

  // Reads the command line; false with a text for the user when it is wrong
  // (or when --help asked for the usage, with help set).
  static bool ParseArguments(int argc, char** argv, Options& options, std::string& message, bool& help);

  explicit ZnLockdServer(const Options& options);
  ~ZnLockdServer() override;
  ZnLockdServer(const ZnLockdServer&) = delete;
  ZnLockdServer& operator=(const ZnLockdServer&) = delete;

  // Sets up logging, the socket and the signals, then serves until SIGTERM
  // or SIGINT; the process's exit status.
  int Run();

  void Send(const unsigned char* data, uint32_t length, uint32_t address, uint16_t port) override;

 private:
  bool SetUp();
  bool WritePortFile();
  bool WritePidFile();
  void ReceiveAll(uint64_t now);
  void ReadErrorQueue();
  // Whether the loop goes on.
  bool HandleSignals();

  Options options_;
  ZnLockDaemon* daemon_ = nullptr;
  int socket_ = -1;
  int signals_ = -1;
  uint16_t boundPort_ = 0;
  int stopSignal_ = 0;
  uint32_t sendFailures_ = 0;
  uint64_t lastSendReport_ = 0;
  // Receive slots, each as large as a datagram can be; only the pages
  // datagrams are written to are ever touched.
  std::unique_ptr<unsigned char[]> slots_;
};
