#pragma once
// The diagnostic report's port: a TCP listener on 127.0.0.1 whose number is
// written to "named.port", and one short-lived child process per accepted
// connection that writes the report and exits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "system/ZnSocket.h"

class ZnNameServer;
class ZnNameServerReadEvent;
class ZnUnixProcess;

class ZnNameServerReportService {
 public:
  // Report children running at once; later connections are closed unanswered.
  static constexpr unsigned int kMaxChildren = 4;
  // How long one blocked send of a report may wait for the client to read.
  static constexpr int kSendTimeoutSeconds = 10;
  // The report child's socket send buffer.
  static constexpr int kSendBufferBytes = 65536;
  // Written per send call: a piece not taken within the send timeout ends
  // the report.
  static constexpr size_t kSendChunkBytes = 16384;
  // A client that reads slowly is cut off after this long in all.
  static constexpr int kSendDeadlineSeconds = 60;

  // Takes the first measuring point: the program break and the server's time.
  explicit ZnNameServerReportService(ZnNameServer& server);
  ZnNameServerReportService(const ZnNameServerReportService&) = delete;
  ZnNameServerReportService& operator=(const ZnNameServerReportService&) = delete;
  ~ZnNameServerReportService();

  // Binds 127.0.0.1 with a port the kernel chooses and listens; the port,
  // or 0 after a failure, which is logged.
  uint16_t Open();
  // Writes the port in decimal, without a line end, to "named.port" in dir,
  // through a temporary file renamed over the old one (mode 0644). A failure
  // is logged.
  static bool WritePortFile(const ZnUniString& dir, uint16_t port);
  // Opens the listener and writes its port file in dir; the process that
  // wrote the file removes it when the service ends, so that no tool reads
  // a port nobody answers on.
  void Publish(const ZnUniString& dir);
  // Starts serving connections from the server's loop; nothing without a
  // listener.
  void Arm();
  // Serves one pending connection.
  void Serve();

  // Report children still running, as the process's own reaping knows it.
  unsigned int RunningChildren();
  int ListenerDescriptor() const { return listener_.FileDescriptor(); }
  uint16_t Port() const { return port_; }

  // After the whole report: ends the connection so that the client reads
  // every byte, whatever it sent.
  static void Finish(int descriptor);
  // Writes data to a blocking socket in pieces, each bounded by the socket's
  // send timeout and the whole by the deadline; false when it stopped early.
  static bool SendAll(int descriptor, const unsigned char* data, size_t length, int deadlineSeconds);

 private:
  [[noreturn]] void RunChild(int client, int64_t growth, uint32_t seconds);

  ZnNameServer& server_;
  ZnSocket listener_;
  uint16_t port_ = 0;
  // The port file Publish wrote and the process that wrote it.
  std::string portFile_;
  long publisher_ = 0;
  std::unique_ptr<ZnNameServerReadEvent> event_;
  // The program break at the previous report connection, whole on 64 bits.
  uintptr_t initialBreak_;
  // Ids of report children not yet seen reaped.
  std::vector<long> children_;
};
