#pragma once
// TCP, UDP and Unix-domain sockets: creation, binding with retries,
// connecting, listening, accepting, options and datagrams. Failures are
// recorded in the ZnUnixError inherited from ZnFile.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>

#include "system/ZnFile.h"
#include "system/ZnInetAddr.h"

// The address to bind or connect to; the structure belongs to the caller.
class ZnSocketAddress {
 public:
  ZnSocketAddress(const ZnInetAddr& address) : address_(reinterpret_cast<const sockaddr*>(address.SockAddr())) {}
  ZnSocketAddress(const sockaddr_un* address) : address_(reinterpret_cast<const sockaddr*>(address)) {}

  const sockaddr* Address() const { return address_; }
  int Family() const { return address_->sa_family; }
  // 16 for IPv4; the path length plus 3 for a Unix-domain address.
  unsigned int Length() const;
  // The address as error texts show it.
  ZnUniString AsText() const;

 private:
  const sockaddr* address_;
};

class ZnSocket : public ZnFile {
 public:
  // Any value other than Datagram makes a stream socket.
  enum connectionType { Datagram = 0, Stream = 1 };

  ZnSocket() = default;
  explicit ZnSocket(int descriptor) : ZnFile(descriptor) {}
  ~ZnSocket() override = default;

  // Truth values are 1 on success and 0 with Error() set.

  // Replaces the descriptor held by a new socket of that type and family.
  int makesock(int type, int family);
  // A new socket bound to the address, retrying every 2 seconds while the
  // address is in use; report writes the progress to standard error.
  int Bind(ZnSocketAddress address, connectionType type, bool reuse, unsigned int retries, bool report);
  // Makes a stream socket first when none is open. Only a completed connect
  // is 1: a non-blocking one in progress is 0 with EINPROGRESS recorded.
  int Connect(ZnSocketAddress address);
  int Listen(unsigned int backlog);
  // The longest accept queue the system grants (the kernel caps any larger
  // backlog to it): net.core.somaxconn, else SOMAXCONN.
  static unsigned int MaxBacklog();
  // Closes the descriptor held, then accepts. When no connection is waiting
  // the result is 0 with EAGAIN recorded, so the loop goes on.
  int AcceptFrom(int listener);
  int AcceptFrom(ZnSocket& listener) { return AcceptFrom(listener.FileDescriptor()); }
  int LocalAddress(ZnInetAddr& address);
  int RemoteAddress(ZnInetAddr& address);

  int SetBroadcast(bool on);
  int SetOOBInLine(bool on);
  // true sets TCP_NODELAY, switching the send delay off.
  int SetDelay(bool on);
  int SetLinger(bool on, int seconds);
  int SetReceiveBufferSize(unsigned int size);
  int SetTransmitBufferSize(unsigned int size);
  // 4096 when the size cannot be read.
  unsigned int GetReceiveBufferSize() const;
  unsigned int GetTransmitBufferSize() const;

  // One datagram; results as Read and Write, with the peer's address.
  IOResult ReadMessage(void* buffer, long length, long& count, ZnInetAddr& sender);
  IOResult WriteMessage(const void* data, long length, long& count, const ZnInetAddr& destination);

 private:
  int SetIntOption(int level, const char* levelName, int option, const char* optionName, int value);
  void RecordFailure(const char* call, const ZnUniString& args, int saved);
};

// UDP sockets with IP_RECVERR on: reads up to `most` reports off the error
// queue and calls refused() with the destination of each datagram a port
// refused (ICMP port unreachable), then clears the pending socket error, or
// poll would go on reporting it.
void ZnDrainRefusedPorts(int descriptor, int most, const std::function<void(const sockaddr_in&)>& refused);
