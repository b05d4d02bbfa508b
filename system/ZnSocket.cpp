/*
 * Wraps the system's socket calls around one descriptor, fd_, for IPv4 and local addresses. A
 * server calls Bind and then Listen, and another ZnSocket takes each connection with AcceptFrom; a
 * client calls Connect, and datagrams pass through ReadMessage and WriteMessage. When a call that
 * sets up or uses the socket fails, errno is copied at once and goes with the arguments as text to
 * RecordFailure, which fills error_. ZnDrainRefusedPorts stands apart and works on a bare
 * descriptor.
 */
#include "system/ZnSocket.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "foundation/ZnOStream.h"

// The length counts 2 bytes of family, the path and its NUL: /tmp/s has 6 characters and gives 9.
// A path filling all of sun_path has no room for the NUL, so the sum is cut to the structure's
// size. Any other family is given 16, the size of sockaddr_in.
unsigned int ZnSocketAddress::Length() const {
  if (address_->sa_family != AF_UNIX) return 16;
  const sockaddr_un* un = reinterpret_cast<const sockaddr_un*>(address_);
  unsigned int length = static_cast<unsigned int>(strnlen(un->sun_path, sizeof(un->sun_path))) + 3;
  return length > sizeof(sockaddr_un) ? sizeof(sockaddr_un) : length;
}

ZnUniString ZnSocketAddress::AsText() const {
  if (address_->sa_family == AF_UNIX) {
    const sockaddr_un* un = reinterpret_cast<const sockaddr_un*>(address_);
    char path[sizeof(un->sun_path) + 1] = {};
    std::memcpy(path, un->sun_path, sizeof(un->sun_path));
    return ZnFile::GeneratePrintableName(path);
  }
  ZnOSStream s;
  s << ZnInetAddr(reinterpret_cast<const sockaddr_in*>(address_));
  return s;
}

void ZnSocket::RecordFailure(const char* call, const ZnUniString& args, int saved) {
  // Formatting args may have changed errno since the call failed, so the caller's copy is put back
  // before error_ is set.
  errno = saved;
  error_.Set(call, args);
}

int ZnSocket::makesock(int type, int family) {
  Close();
  int protocol = 0;
  if (family == AF_INET) protocol = type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
  fd_ = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd_ >= 0) return 1;
  int saved = errno;
  ZnOSStream s;
  s << type;
  RecordFailure("socket", s, saved);
  return 0;
}

int ZnSocket::Bind(ZnSocketAddress address, connectionType type, bool reuse, unsigned int retries, bool report) {
  if (makesock(type == Datagram ? SOCK_DGRAM : SOCK_STREAM, address.Family()) == 0) return 0;
  if (address.Family() == AF_UNIX) {
    const sockaddr_un* un = reinterpret_cast<const sockaddr_un*>(address.Address());
    char path[sizeof(un->sun_path) + 1] = {};
    std::memcpy(path, un->sun_path, sizeof(un->sun_path));
    // bind fails with EADDRINUSE on a path that exists, so a socket file left by an earlier run
    // has to go first; a missing file is fine.
    if (unlink(path) != 0 && errno != ENOENT) {
      int saved = errno;
      RecordFailure("unlink", ZnFile::GeneratePrintableName(path), saved);
      return 0;
    }
  }
  if (reuse) {
    int one = 1;
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
      int saved = errno;
      ZnOSStream s;
      s << fd_ << ZnUniString(",SOL_SOCKET(") << SOL_SOCKET << ZnUniString("),SO_REUSEADDR(") << SO_REUSEADDR
        << ZnUniString("),(char*)(int 1),") << 4;
      RecordFailure("setsockopt", s, saved);
      return 0;
    }
  }
  bool firstInUse = false;
  bool bound = false;
  int saved = 0;
  // Only a first failure of EADDRINUSE starts the retries; after that each failure is retried
  // whatever its cause. With retries 3, bind runs at most 4 times with 2 seconds between, about 6
  // seconds in all.
  for (unsigned int attempt = 0;; ++attempt) {
    if (bind(fd_, address.Address(), address.Length()) == 0) {
      bound = true;
      break;
    }
    saved = errno;
    if (attempt == 0) {
      if (saved != EADDRINUSE) break;
      firstInUse = true;
    }
    if (attempt >= retries) break;
    if (report) {
      if (attempt == 0) {
        std::fprintf(stderr, "A socket is still in use, attempting %d retries...", static_cast<int>(retries));
      } else {
        std::fputs(".", stderr);
      }
      std::fflush(stderr);
    }
    sleep(2);
  }
  if (firstInUse && report) {
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }
  if (bound) return 1;
  ZnOSStream s;
  s << fd_ << ZnUniString(",") << address.AsText();
  RecordFailure("bind", s, saved);
  return 0;
}

int ZnSocket::Connect(ZnSocketAddress address) {
  // An open descriptor is used as it is, so options set or an address bound beforehand hold for
  // the connection; a stream socket is made only when there is none.
  if (fd_ < 0 && makesock(SOCK_STREAM, address.Family()) == 0) return 0;
  if (connect(fd_, address.Address(), address.Length()) == 0) return 1;
  int saved = errno;
  ZnOSStream s;
  s << fd_ << ZnUniString(",") << address.AsText();
  RecordFailure("connect", s, saved);
  return 0;
}

int ZnSocket::Listen(unsigned int backlog) {
  if (listen(fd_, static_cast<int>(backlog)) == 0) return 1;
  int saved = errno;
  ZnOSStream s;
  s << fd_ << ZnUniString(",") << backlog;
  RecordFailure("listen", s, saved);
  return 0;
}

// Linux cuts a listen backlog to this kernel setting, which can differ from SOMAXCONN; the
// constant serves when the file gives no usable number. Values above INT_MAX are refused because
// Listen passes its backlog as an int.
unsigned int ZnSocket::MaxBacklog() {
  unsigned int most = SOMAXCONN;
  if (FILE* in = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    unsigned int value = 0;
    if (std::fscanf(in, "%u", &value) == 1 && value > 0 && value <= INT_MAX) most = value;
    std::fclose(in);
  }
  return most;
}

int ZnSocket::AcceptFrom(int listener) {
  // Close comes before accept4, so listener must not be this object's own descriptor.
  Close();
  fd_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ >= 0) return 1;
  int saved = errno;
  ZnOSStream s;
  s << listener << ZnUniString(",0,0");
  RecordFailure("accept", s, saved);
  return 0;
}

int ZnSocket::LocalAddress(ZnInetAddr& address) {
  sockaddr_in in{};
  socklen_t length = sizeof(in);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length) == 0) {
    address = &in;
    return 1;
  }
  int saved = errno;
  ZnOSStream s;
  s << fd_ << ZnUniString(",<address>,") << static_cast<unsigned int>(length);
  RecordFailure("getsockname", s, saved);
  return 0;
}

int ZnSocket::RemoteAddress(ZnInetAddr& address) {
  sockaddr_in in{};
  socklen_t length = sizeof(in);
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&in), &length) == 0) {
    address = &in;
    return 1;
  }
  int saved = errno;
  ZnOSStream s;
  s << fd_ << ZnUniString(",<address>,") << static_cast<unsigned int>(length);
  RecordFailure("getpeername", s, saved);
  return 0;
}

// Names travel with the numbers so that a failure reads like the call: SetDelay(true) on
// descriptor 7 gives 7,IPPROTO_TCP(6),TCP_NODELAY(1),(char*)(int 1),4.
int ZnSocket::SetIntOption(int level, const char* levelName, int option, const char* optionName, int value) {
  if (setsockopt(fd_, level, option, &value, sizeof(value)) == 0) return 1;
  int saved = errno;
  ZnOSStream s;
  s << fd_ << ZnUniString(",") << ZnUniString(levelName) << ZnUniString("(") << level << ZnUniString("),")
    << ZnUniString(optionName) << ZnUniString("(") << option << ZnUniString("),(char*)(int ") << value
    << ZnUniString("),") << 4;
  RecordFailure("setsockopt", s, saved);
  return 0;
}

int ZnSocket::SetBroadcast(bool on) { return SetIntOption(SOL_SOCKET, "SOL_SOCKET", SO_BROADCAST, "SO_BROADCAST", on); }

int ZnSocket::SetOOBInLine(bool on) { return SetIntOption(SOL_SOCKET, "SOL_SOCKET", SO_OOBINLINE, "SO_OOBINLINE", on); }

// True sets TCP_NODELAY, so small writes leave at once; false lets the kernel gather them.
int ZnSocket::SetDelay(bool on) { return SetIntOption(IPPROTO_TCP, "IPPROTO_TCP", TCP_NODELAY, "TCP_NODELAY", on); }

int ZnSocket::SetReceiveBufferSize(unsigned int size) {
  return SetIntOption(SOL_SOCKET, "SOL_SOCKET", SO_RCVBUF, "SO_RCVBUF", static_cast<int>(size));
}

int ZnSocket::SetTransmitBufferSize(unsigned int size) {
  return SetIntOption(SOL_SOCKET, "SOL_SOCKET", SO_SNDBUF, "SO_SNDBUF", static_cast<int>(size));
}

int ZnSocket::SetLinger(bool on, int seconds) {
  linger value{on ? 1 : 0, seconds};
  if (setsockopt(fd_, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) == 0) return 1;
  int saved = errno;
  ZnOSStream s;
  s << fd_ << ZnUniString(",SOL_SOCKET(") << SOL_SOCKET << ZnUniString("),SO_LINGER(") << SO_LINGER
    << ZnUniString("),(char*)(struct linger {") << (on ? 1 : 0) << ZnUniString(",") << seconds << ZnUniString("}),")
    << static_cast<int>(sizeof(value));
  RecordFailure("setsockopt", s, saved);
  return 0;
}

// Linux doubles the size it is asked for to cover its own overhead, so a request of 65536 within
// the system limit reads back as 131072. If the query fails, 4096 is returned and no error is
// recorded.
unsigned int ZnSocket::GetReceiveBufferSize() const {
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &value, &length) != 0) return 4096;
  return static_cast<unsigned int>(value);
}

unsigned int ZnSocket::GetTransmitBufferSize() const {
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &value, &length) != 0) return 4096;
  return static_cast<unsigned int>(value);
}

ZnFile::IOResult ZnSocket::ReadMessage(void* buffer, long length, long& count, ZnInetAddr& sender) {
  socklen_t addressLength = sizeof(sockaddr_in);
  ssize_t n = recvfrom(fd_, buffer, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(sender.SockAddr()),
                       &addressLength);
  // With length 1500, a datagram of 1500 bytes is ioComplete and one of 200 is ioPartial with
  // count 200; the part of a longer one beyond length is lost. When nothing is waiting on a
  // non-blocking socket the result is also ioPartial, told apart by count 0.
  if (n >= 0) {
    count = n;
    if (n == length) return ioComplete;
    return n == 0 ? ioEOF : ioPartial;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    count = 0;
    return ioPartial;
  }
  int saved = errno;
  ZnOSStream s;
  s << fd_ << ZnUniString(",<address>,") << length << ZnUniString(",0,struct sockaddr_in*,int*(") << 16
    << ZnUniString(")");
  RecordFailure("recvfrom", s, saved);
  return ioError;
}

ZnFile::IOResult ZnSocket::WriteMessage(const void* data, long length, long& count, const ZnInetAddr& destination) {
  ssize_t n = sendto(fd_, data, static_cast<size_t>(length), 0,
                     reinterpret_cast<const sockaddr*>(destination.SockAddr()), sizeof(sockaddr_in));
  // count is set only along with ioPartial; after ioComplete the number sent is length.
  if (n == length) return ioComplete;
  if (n == 0) return ioEOF;
  if (n > 0) {
    count = n;
    return ioPartial;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    count = 0;
    return ioPartial;
  }
  int saved = errno;
  ZnOSStream s;
  s << fd_ << ZnUniString(",<address>,") << length << ZnUniString(",") << destination << ZnUniString(",") << 16;
  RecordFailure("sendto", s, saved);
  return ioError;
}

// Takes at most `most` reports from the error queue, which Linux fills once IP_RECVERR is on for
// the descriptor. Reports beyond that number wait for the next call.
void ZnDrainRefusedPorts(int descriptor, int most, const std::function<void(const sockaddr_in&)>& refused) {
  for (int i = 0; i < most; ++i) {
    sockaddr_in offender{};
    char control[512];
    unsigned char payload[64];
    iovec iov{payload, sizeof(payload)};
    msghdr msg{};
    // For a queued error the name is the address the failed datagram was sent to, so offender is
    // the refusing host and port.
    msg.msg_name = &offender;
    msg.msg_namelen = sizeof(offender);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(descriptor, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err err;
      std::memcpy(&err, CMSG_DATA(c), sizeof(err));
      // ICMP type 3 code 3 is port unreachable; other reports, such as host unreachable (code 1),
      // are taken off the queue and dropped.
      if (err.ee_origin == SO_EE_ORIGIN_ICMP && err.ee_type == 3 && err.ee_code == 3 &&
          msg.msg_namelen >= sizeof(sockaddr_in) && offender.sin_family == AF_INET) {
        refused(offender);
      }
    }
  }
  int pending = 0;
  socklen_t size = sizeof(pending);
  // Reading SO_ERROR also clears it; otherwise a refusal could make the next send or receive fail
  // with ECONNREFUSED.
  getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &size);
}
