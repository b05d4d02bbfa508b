#pragma once
// A scripted SMB server on a loopback port, run in a thread: it accepts one
// NetBIOS session, answers the session request, then for each scripted step
// reads one message, keeps it, and writes the step's replies. Every wait is
// bounded, so a client that stops talking ends the peer, never the test.

#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace scripted_peer {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
inline uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
inline uint32_t Get32(const Bytes& b, size_t at) { return Get16(b, at) | uint32_t{Get16(b, at + 2)} << 16; }

// Field positions of an SMB message (no NetBIOS header).
constexpr size_t kCommand = 4, kTid = 24, kUid = 28, kMid = 30, kWordCount = 32, kWords = 33;

// The words of a request as 16-bit values.
inline uint16_t Word(const Bytes& msg, size_t i) { return Get16(msg, kWords + 2 * i); }
// The byte area of a message.
inline Bytes Area(const Bytes& msg) {
  const size_t at = kWords + 2 * size_t{msg[kWordCount]} + 2;
  return Bytes(msg.begin() + static_cast<long>(at), msg.end());
}

// A reply to request: same command, tid, pid, uid and mid, the response
// flag, the given words and bytes. Flags2 long names, and Unicode when asked.
struct Reply {
  Bytes words;
  Bytes data;
  uint8_t errclass = 0;
  uint16_t errcode = 0;
  bool unicode = false;
  int tid = -1;  // keep the request's
  int uid = -1;
  int mid = -1;
  int command = -1;
  uint8_t flags = 0x80;

  Bytes For(const Bytes& request) const {
    Bytes b = {0xFF, 'S', 'M', 'B'};
    b.push_back(command >= 0 ? static_cast<uint8_t>(command) : request[kCommand]);
    b.push_back(errclass);
    b.push_back(0);
    Put16(b, errcode);
    b.push_back(flags);
    Put16(b, unicode ? 0x8001 : 0x0001);
    b.insert(b.end(), 12, 0);
    Put16(b, tid >= 0 ? static_cast<uint32_t>(tid) : Get16(request, kTid));
    Put16(b, Get16(request, 26));
    Put16(b, uid >= 0 ? static_cast<uint32_t>(uid) : Get16(request, kUid));
    Put16(b, mid >= 0 ? static_cast<uint32_t>(mid) : Get16(request, kMid));
    b.push_back(static_cast<uint8_t>(words.size() / 2));
    b.insert(b.end(), words.begin(), words.end());
    Put16(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }
};

class Peer {
public:
  // Given the request, the messages to send back (possibly none).
  using Step = std::function<std::vector<Bytes>(const Bytes&)>;

  Peer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), n);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    Join();
    if (listener_ >= 0) ::close(listener_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t Port() const { return port_; }
  void Add(Step step) { steps_.push_back(std::move(step)); }
  // One reply per request, built from the request.
  void Add(const Reply& reply) {
    steps_.push_back([reply](const Bytes& req) { return std::vector<Bytes>{reply.For(req)}; });
  }
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // The messages received after the session request, in order.
  const std::vector<Bytes>& Requests() const { return requests_; }

private:
  bool ReadFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) <= 0) return false;
      const ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  bool ReadPacket(int fd, uint8_t& type, Bytes& body) {
    uint8_t h[4];
    if (!ReadFull(fd, h, 4)) return false;
    type = h[0];
    body.assign(static_cast<size_t>((h[1] & 1) << 16 | h[2] << 8 | h[3]), 0);
    return body.empty() || ReadFull(fd, body.data(), body.size());
  }
  static void Send(int fd, uint8_t type, const Bytes& body) {
    Bytes p = {type, static_cast<uint8_t>(body.size() >> 16 & 1), static_cast<uint8_t>(body.size() >> 8),
               static_cast<uint8_t>(body.size())};
    p.insert(p.end(), body.begin(), body.end());
    size_t off = 0;
    while (off < p.size()) {
      const ssize_t n = ::write(fd, p.data() + off, p.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void Run() {
    pollfd pfd{listener_, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    uint8_t type = 0;
    Bytes body;
    if (ReadPacket(fd, type, body) && type == 0x81) {
      Send(fd, 0x82, {});
      for (const Step& step : steps_) {
        do {
          if (!ReadPacket(fd, type, body)) break;
        } while (type != 0x00);
        if (type != 0x00) break;
        requests_.push_back(body);
        for (const Bytes& reply : step(body)) Send(fd, 0x00, reply);
      }
      // Whatever else comes is kept until the client closes or goes quiet.
      while (ReadPacket(fd, type, body)) {
        if (type == 0x00) requests_.push_back(body);
      }
    }
    ::close(fd);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<Step> steps_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

}  // namespace scripted_peer
