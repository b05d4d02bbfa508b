/*
 * Plays the server's side of an SMB conversation from a list of steps that run in order on one
 * thread. The steps share a single Peer, which owns the accepted socket and records what it reads;
 * Message picks fields out of those bytes, and Reply joins a header, parameter words and a byte
 * area into an answer. When the steps are through, or one returns false, the failure text and the
 * records are copied to FakeServer under its mutex. A test therefore queues its steps, calls
 * Start, then Finish, and reads the results once Finish has returned true.
 */
#include "smbclient/tests/fakeserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/ZnEndian.h"
#include "system/ZnInetAddr.h"

namespace fakeserver {

// Takes 32 bits so callers can pass sizes directly. The cast selects the two-byte append and drops
// the upper half: 0x12345 is written as 0x2345.
void Put16(Bytes& b, uint32_t v) { ZnAppend(b, static_cast<uint16_t>(v)); }

void Put32(Bytes& b, uint32_t v) { ZnAppend(b, v); }

Bytes Ascii(const char* text, bool terminated) {
  Bytes b(text, text + std::strlen(text));
  if (terminated) b.push_back(0);
  return b;
}

Bytes Utf16(const char* text, bool terminated) {
  Bytes b;
  // Each byte becomes one 16-bit unit. Going through unsigned char prevents sign extension, so
  // byte 0xE9 becomes 0x00E9 and not 0xFFE9.
  for (const char* p = text; *p != 0; ++p) Put16(b, static_cast<unsigned char>(*p));
  if (terminated) Put16(b, 0);
  return b;
}

bool Message::IsSMB() const {
  // 35 bytes is the smallest complete message: a 32-byte header, a word count of zero and a
  // two-byte byte count.
  return bytes.size() >= 35 && bytes[0] == 0xFF && bytes[1] == 'S' && bytes[2] == 'M' && bytes[3] == 'B';
}

// A field that lies past the end reads as 0, so the accessors built on this can be used on a
// truncated message.
uint16_t Message::Field16(size_t at) const { return ZnLEReader(bytes).At<uint16_t>(at).value_or(0); }

Bytes Message::Data() const {
  // The byte count follows the words: at 33 with no words, at 63 with fifteen.
  const size_t count = 33 + 2 * size_t{WordCount()};
  if (count + 2 > bytes.size()) return {};
  const size_t length = Field16(count);
  const size_t start = count + 2;
  // The announced length is cut to what is there. A count of 10 with 4 bytes left gives those 4.
  const size_t end = start + length < bytes.size() ? start + length : bytes.size();
  return Bytes(bytes.begin() + static_cast<long>(start), bytes.begin() + static_cast<long>(end));
}

// The header starts as zeros, so the error fields mean success until Error is called. Bytes 24 to
// 31 carry tid, pid, uid and mid over from the request.
Reply::Reply(const Message& request) : header_(32, 0) {
  header_[0] = 0xFF;
  header_[1] = 'S';
  header_[2] = 'M';
  header_[3] = 'B';
  header_[4] = request.Command();
  header_[9] = 0x88;  // reply, case-insensitive
  // The reply uses Unicode strings exactly when the request did: request flags 0xC001 give 0x8001,
  // and 0x4001 give 0x0001.
  const uint16_t flags2 = static_cast<uint16_t>(0x0001 | (request.Flags2() & 0x8000));
  header_[10] = static_cast<uint8_t>(flags2);
  header_[11] = static_cast<uint8_t>(flags2 >> 8);
  for (size_t at = 24; at < 32 && at + 1 < request.bytes.size(); ++at) header_[at] = request.bytes[at];
}

Reply& Reply::Command(uint8_t command) {
  header_[4] = command;
  return *this;
}

namespace {
// Overwrites two bytes in place, low byte first. The position must already exist in b.
void Set16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

// Like the other setters, this patches the stored header and returns the same object, so calls can
// be chained and a later one overrides the echoed value.
Reply& Reply::Mid(uint16_t mid) {
  Set16(header_, 30, mid);
  return *this;
}

Reply& Reply::Tid(uint16_t tid) {
  Set16(header_, 24, tid);
  return *this;
}

Reply& Reply::Uid(uint16_t uid) {
  Set16(header_, 28, uid);
  return *this;
}

Reply& Reply::Flags2(uint16_t flags2) {
  Set16(header_, 10, flags2);
  return *this;
}

Reply& Reply::Error(uint8_t errclass, uint16_t code) {
  // The class is at byte 5 and the code at bytes 7 and 8; byte 6 between them stays zero.
  header_[5] = errclass;
  Set16(header_, 7, code);
  return *this;
}

Reply& Reply::Words(std::initializer_list<uint16_t> words) {
  // Words and WordBytes fill the same block and replace what was there, so the last call counts.
  words_.clear();
  for (uint16_t w : words) Put16(words_, w);
  return *this;
}

Reply& Reply::WordBytes(const Bytes& bytes) {
  words_ = bytes;
  return *this;
}

Reply& Reply::Data(const Bytes& data) {
  data_ = data;
  return *this;
}

Bytes Reply::Build() const {
  Bytes out = header_;
  // Counts 16-bit words, not bytes: a block of 34 bytes is announced as 17.
  out.push_back(static_cast<uint8_t>(words_.size() / 2));
  out.insert(out.end(), words_.begin(), words_.end());
  Put16(out, static_cast<uint32_t>(data_.size()));
  out.insert(out.end(), data_.begin(), data_.end());
  return out;
}

Peer::~Peer() { Close(); }

bool Peer::Wait(int ms) {
  // A closed connection also makes poll return a positive value, so true means that a read will
  // not block, not that data has arrived.
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, ms);
    // A signal is not a time-out, so the poll is made again.
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool Peer::Accept() {
  // Drops an earlier connection first, so one script can accept several in turn.
  Close();
  pollfd p{listener_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs_) <= 0) {
    failure = "no connection came";
    return false;
  }
  fd_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) failure = "accept failed";
  return fd_ >= 0;
}

bool Peer::Read(uint8_t& type, Bytes& body) {
  // A stream may deliver a packet in fragments, so this reads on until n bytes are there. The
  // time-out applies to each wait, not to the whole packet.
  auto readExactly = [this](uint8_t* into, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (!Wait(timeoutMs_)) return false;
      const ssize_t r = read(fd_, into + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  uint8_t header[4];
  if (fd_ < 0 || !readExactly(header, 4)) return false;
  type = header[0];
  // The length has 17 bits: the low bit of byte 1, then bytes 2 and 3. Header bytes 1, 0, 4 give
  // 65540.
  const size_t length = (size_t{header[1]} & 1u) << 16 | size_t{header[2]} << 8 | header[3];
  body.assign(length, 0);
  return length == 0 || readExactly(body.data(), length);
}

bool Peer::ReadRequest(Message& message) {
  for (;;) {
    uint8_t type = 0;
    Bytes body;
    if (!Read(type, body)) {
      failure = "no request came";
      return false;
    }
    if (type == kKeepalive) continue;
    if (type != kMessage) {
      failure = "a session packet of type " + std::to_string(type) + " came instead of a request";
      return false;
    }
    message.bytes = body;
    // Recorded before the step looks at it, so an unexpected command still appears among the
    // requests.
    requests.push_back(message);
    return true;
  }
}

bool Peer::SendRaw(const Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of a signal that would end the test process.
    const ssize_t w = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

bool Peer::Send(uint8_t type, const Bytes& body) {
  // Splits the length the way Read joins it, so a body may have at most 131071 bytes.
  Bytes packet = {type, static_cast<uint8_t>((body.size() >> 16) & 1), static_cast<uint8_t>(body.size() >> 8),
                  static_cast<uint8_t>(body.size())};
  packet.insert(packet.end(), body.begin(), body.end());
  return SendRaw(packet);
}

bool Peer::Quiet(int ms) {
  // A fixed deadline, so that arriving keepalives do not prolong the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    if (!Wait(static_cast<int>(left))) return true;
    uint8_t byte = 0;
    // Peeking tells a closed connection from a packet without taking a byte, so Read still finds
    // the whole header.
    const ssize_t r = recv(fd_, &byte, 1, MSG_PEEK);
    if (r <= 0) return true;  // closed
    uint8_t type = 0;
    Bytes body;
    if (!Read(type, body)) return true;
    if (type != kKeepalive) return false;
  }
}

bool Peer::WaitClosed() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
  while (std::chrono::steady_clock::now() < end) {
    if (!Wait(timeoutMs_)) return false;
    uint8_t byte[256];
    // Bytes still under way are thrown away, because the end of the connection shows only after
    // they have been read.
    const ssize_t r = read(fd_, byte, sizeof byte);
    if (r <= 0) return true;
  }
  return false;
}

void Peer::Close() {
  if (fd_ >= 0) close(fd_);
  // Resetting the descriptor lets Accept, a step and the destructor all call Close without closing
  // the same number twice.
  fd_ = -1;
}

namespace {

// The layout depends on the dialect: 1 gives 13 words, 2 gives 34 bytes or 17 words, and other
// values give the dialect word alone. In the second layout the two single-byte fields together
// keep the size even.
Bytes NegotiateWords(const NegotiateReply& r) {
  Bytes w;
  if (r.dialect == 1) {
    Put16(w, r.dialect);
    Put16(w, r.securityMode);
    Put16(w, r.maxBuffer);
    Put16(w, 50);  // max mpx
    Put16(w, 1);   // max VCs
    Put16(w, 3);   // raw read and write
    Put32(w, 0x1234);
    Put16(w, 0);
    Put16(w, 0);
    Put16(w, static_cast<uint16_t>(r.timeZone));
    Put16(w, static_cast<uint16_t>(r.challenge.size()));
    Put16(w, 0);
    return w;
  }
  Put16(w, r.dialect);
  if (r.dialect != 2) return w;
  w.push_back(r.securityMode);
  Put16(w, 50);
  Put16(w, 1);
  Put32(w, r.maxBuffer);
  Put32(w, r.maxRaw);
  Put32(w, 0x1234);
  Put32(w, r.capabilities);
  Put32(w, 0);
  Put32(w, 0);
  Put16(w, static_cast<uint16_t>(r.timeZone));
  w.push_back(static_cast<uint8_t>(r.challenge.size()));
  return w;
}

}  // namespace

Bytes Negotiate(const Message& request, const NegotiateReply& reply) {
  Reply out(request);
  // Set from the scripted reply and not from the request, so a test can choose the server's
  // Unicode flag itself.
  out.Flags2(reply.unicode ? 0x8001 : 0x0001);
  out.WordBytes(NegotiateWords(reply));
  Bytes data;
  // The challenge comes first in the byte area, since its length is announced in the words; the
  // domain follows it.
  if (reply.dialect != 0) data = reply.challenge;
  if (reply.dialect == 2 && reply.domain != nullptr) {
    const Bytes domain = reply.unicode ? Utf16(reply.domain) : Ascii(reply.domain);
    data.insert(data.end(), domain.begin(), domain.end());
  }
  out.Data(data);
  return out.Build();
}

Bytes SessionSetup(const Message& request, uint16_t uid, bool guest) {
  Reply out(request);
  out.Uid(uid);
  // 0x00FF says that no further command is chained. Bit 0 of the third word marks a guest log-on.
  out.Words({0x00FF, 0, static_cast<uint16_t>(guest ? 1 : 0)});
  const bool unicode = (request.Flags2() & 0x8000) != 0;
  Bytes data;
  // Three words put the byte area at 32 + 1 + 6 + 2 = 41, so one byte moves the strings to 42.
  if (unicode) data.push_back(0);  // pad to an even offset
  for (const char* s : {"Unix", "Fake server", "WORKGROUP"}) {
    const Bytes b = unicode ? Utf16(s) : Ascii(s);
    data.insert(data.end(), b.begin(), b.end());
  }
  out.Data(data);
  return out.Build();
}

Bytes TreeConnectX(const Message& request, uint16_t tid, const char* service) {
  Reply out(request);
  out.Tid(tid);
  out.Words({0x00FF, 0, 1});
  // The service name is ASCII even when the request uses Unicode; just the file system name after
  // it follows the flag.
  Bytes data = Ascii(service);
  const bool unicode = (request.Flags2() & 0x8000) != 0;
  const Bytes fs = unicode ? Utf16("") : Ascii("");
  data.insert(data.end(), fs.begin(), fs.end());
  out.Data(data);
  return out.Build();
}

Bytes Transaction(const Message& request, const Bytes& params, const Bytes& data) {
  // Header, word count, 10 words, byte count; then one pad byte so the
  // parameters start on an even offset, the data right after them.
  const uint16_t paramOffset = 32 + 1 + 20 + 2 + 1;
  const uint16_t dataOffset = static_cast<uint16_t>(paramOffset + params.size());
  Bytes words;
  // The totals equal the counts and both displacements are zero, which makes this a complete reply
  // in one piece. With 8 parameter bytes they start at 56 and the data at 64.
  for (size_t w : {params.size(), data.size(), size_t{0}, params.size(), size_t{paramOffset}, size_t{0}, data.size(),
                   size_t{dataOffset}, size_t{0}, size_t{0}})
    Put16(words, static_cast<uint32_t>(w));
  Bytes area = {0};
  area.insert(area.end(), params.begin(), params.end());
  area.insert(area.end(), data.begin(), data.end());
  return Reply(request).WordBytes(words).Data(area).Build();
}

FakeServer::FakeServer(int timeoutMs) : timeoutMs_(timeoutMs) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below, so servers
  // running side by side do not collide.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    failure_ = "cannot listen on loopback";
    return;
  }
  port_ = ntohs(a.sin_port);
}

FakeServer::~FakeServer() {
  // The join comes before the close because the script's thread may still be using the listener.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

ZnMachine FakeServer::Machine(const char* name) const {
  ZnMachine m(ZnUniString(name), ZnMachine::kServer);
  ZnInetAddr address(127, 0, 0, 1);
  address.Port(port_);
  m.Name(address);
  return m;
}

FakeServer& FakeServer::Then(Step step) {
  // The script's thread walks this list without a lock, so steps must be added before Start.
  steps_.push_back(std::move(step));
  return *this;
}

FakeServer& FakeServer::Session() {
  return Then([](Peer& p) {
    if (!p.Accept()) return false;
    uint8_t type = 0;
    Bytes body;
    if (!p.Read(type, body) || type != kRequest) {
      p.failure = "no session request came";
      return false;
    }
    // Kept apart from requests, so the SMB messages there are numbered from the NEGOTIATE on.
    p.sessionRequests.push_back(body);
    return p.Send(kPositive, {});
  });
}

FakeServer& FakeServer::On(uint8_t command, Answer answer) {
  return Then([command, answer](Peer& p) {
    Message m;
    if (!p.ReadRequest(m)) return false;
    if (!m.IsSMB() || m.Command() != command) {
      p.failure = "expected command " + std::to_string(command) + ", got " + std::to_string(m.Command());
      return false;
    }
    // An answer may hold no replies, which leaves the client waiting, or several, which are sent
    // in order.
    for (const Bytes& reply : answer(m))
      if (!p.Send(kMessage, reply)) return false;
    return true;
  });
}

FakeServer& FakeServer::Logon(const NegotiateReply& negotiate) {
  Session();
  // Captured by value because the step runs later on another thread. The domain inside is copied
  // as a pointer, so its text must live until then.
  On(0x72, [negotiate](const Message& m) { return std::vector<Bytes>{Negotiate(m, negotiate)}; });
  On(0x73, [](const Message& m) { return std::vector<Bytes>{SessionSetup(m, 100, false)}; });
  // Dialect 0 gets the older TREE_CONNECT, whose two words are the buffer size 4096 and tid 1.
  if (negotiate.dialect == 0)
    return On(0x70, [](const Message& m) { return std::vector<Bytes>{Reply(m).Words({4096, 1}).Tid(1).Build()}; });
  return On(0x75, [](const Message& m) { return std::vector<Bytes>{TreeConnectX(m, 1, "IPC")}; });
}

FakeServer& FakeServer::ExpectClose() {
  return Then([](Peer& p) {
    if (p.WaitClosed()) return true;
    p.failure = "the client did not close the connection";
    return false;
  });
}

void FakeServer::Start() {
  thread_ = std::thread([this] {
    Peer peer(listener_, timeoutMs_);
    for (Step& step : steps_) {
      if (!step(peer)) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // An error from the constructor is kept, since it explains whatever the script failed at
    // afterwards.
    if (failure_.empty()) failure_ = peer.failure;
    requests_ = peer.requests;
    sessionRequests_ = peer.sessionRequests;
    // Set last, so a caller that sees it finds the results already stored.
    done_ = true;
  });
}

bool FakeServer::Finish(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Returns without joining, so a script that is still running is reported as false instead of
  // blocking the caller here.
  if (!done_) return false;
  if (thread_.joinable()) thread_.join();
  return true;
}

std::string FakeServer::Failure() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

std::vector<Message> FakeServer::Requests() {
  // Returns a copy made under the lock. Until the script has ended there is nothing in it.
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<Bytes> FakeServer::SessionRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessionRequests_;
}

}  // namespace fakeserver
