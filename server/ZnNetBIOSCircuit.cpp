#include "server/ZnNetBIOSCircuit.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>
#include <cerrno>
#include <climits>
#include <cstring>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnEndian.h"
#include "foundation/ZnOStream.h"
#include "foundation/ZnWildcard.h"
#include "server/ZnNetBIOSControllerTCPIP.h"
#include "server/ZnSession.h"
#include "server/ZnStatistics.h"
#include "smb/ZnSMBError.h"
#include "system/ZnDNSCache.h"
#include "system/ZnIPAccess.h"
#include "wire/ZnSMBHeader.h"

namespace {

bool NeedsOwnEngine(const ZnNetBIOSMessage& message);
bool StartsWithLogon(const ZnNetBIOSMessage& message);
std::unique_ptr<ZnNetBIOSMessage> ResourceRefusal(const unsigned char* header);

}  // namespace

ZnNetBIOSCircuit::ZnNetBIOSCircuit(ZnNetBIOSController& controller) : controller(controller) {}

ZnNetBIOSCircuit::~ZnNetBIOSCircuit() { delete session; }

void ZnNetBIOSCircuit::Remove(ZnSession* ending) {
  if (!ending || ending != session) return;
  session = nullptr;
  ended.reset(ending);
}

ZnNetBIOSCircuitTCPIP::ZnNetBIOSCircuitTCPIP(ZnNetBIOSControllerTCPIP& controller, Mode mode)
    : ZnNetBIOSCircuit(controller),
      tcpController(controller),
      mode(mode),
      upstream(mode == redirectMode ? awaitRedirectRequest : awaitAcceptRequest) {}

ZnNetBIOSCircuitTCPIP::~ZnNetBIOSCircuitTCPIP() { Detach(); }

void ZnNetBIOSCircuitTCPIP::Detach() {
  if (detached) return;
  detached = true;
  DisarmRequestTimeout();
  DropOffer();
  const int fd = socket.FileDescriptor();
  if (readRegistered && fd >= 0) controller.RemoveFileEvent(unsigned(fd), true, false, readCallback.get());
  if (writeRegistered && fd >= 0) controller.RemoveFileEvent(unsigned(fd), false, true, writeCallback.get());
  readRegistered = writeRegistered = false;
  if (readCallback) controller.RemoveReadyWork(readCallback.get());
  LeaveStartups();
  writeQueue.clear();
  unsent = 0;
  reading.message.reset();
  reading.stage.reset();
  reading.stageStart = reading.stageEnd = 0;
  socket.Close();
}

ZnNetBIOSCircuitTCPIP::PassiveResult ZnNetBIOSCircuitTCPIP::Passive(ZnSocket& listener) {
  if (!socket.AcceptFrom(listener)) {
    // Another engine took the connection first.
    if (socket.ErrorErrno() == EAGAIN || socket.ErrorErrno() == EWOULDBLOCK) return kNothingPending;
    Log9404(socket.Error());
    Shutdown(ZnNetBIOSController::immediate);
    return kRefused;
  }
  // A client that gave up while its connection waited in the queue (a
  // storm of connects closed at once) costs no more than the accept.
  {
    char byte = 0;
    const ssize_t peeked = recv(socket.FileDescriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0 || (peeked < 0 && (errno == ECONNRESET || errno == ENOTCONN || errno == EPIPE))) {
      socket.Close();
      return kGone;
    }
  }
  if (!socket.SetBlocking(false)) {
    Log9410(socket.Error());
    Shutdown(ZnNetBIOSController::immediate);
    return kRefused;
  }
  if (!socket.RemoteAddress(remoteAddress)) {
    Log9406(socket.Error());
    Shutdown(ZnNetBIOSController::immediate);
    return kRefused;
  }
  if (!socket.LocalAddress(localAddress)) {
    Log9408(socket.Error());
    Shutdown(ZnNetBIOSController::immediate);
    return kRefused;
  }
  const ZnUniString local = localAddress.AsString(false);
  const ZnUniString remote = remoteAddress.AsString(false);
  if (!ZnIsIPAccessAllowed(localAddress, remoteAddress, tcpController.GetIPAccessControlPatterns())) {
    Log1050(local, remote);
    Shutdown(ZnNetBIOSController::immediate);
    return kRefused;
  }
  Log1051(local, remote);
  acceptedAt = ZnNetBIOSControllerTCPIP::StartupClock();
  if (!tcpController.AdmitStartup(remoteAddress, startup)) {
    Shutdown(ZnNetBIOSController::immediate);
    return kRefused;
  }

  readCallback = std::make_unique<Callback>(this, &ZnNetBIOSCircuitTCPIP::readavailCB);
  writeCallback = std::make_unique<Callback>(this, &ZnNetBIOSCircuitTCPIP::writeavailCB);
  EnterUpstream(upstream);

  int nodelay = 0;
  if (ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/netsettings/setnodelay"), nodelay, 0, 1) && nodelay)
    socket.SetDelay(true);
  // The sizes are lower bounds: an explicit SO_RCVBUF/SO_SNDBUF turns off
  // the kernel's autotuning, which grows the buffers far beyond them.
  unsigned int size = 4096;
  if (ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/netsettings/sndbufsize"), size, 0, 65535) &&
      size > socket.GetTransmitBufferSize())
    socket.SetTransmitBufferSize(size);
  size = 4096;
  if (ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/netsettings/rcvbufsize"), size, 0, 65535) &&
      size > socket.GetReceiveBufferSize())
    socket.SetReceiveBufferSize(size);

  ArmRequestTimeout();
  return kAccepted;
}

void ZnNetBIOSCircuitTCPIP::ArmRequestTimeout() {
  DisarmRequestTimeout();
  if (!timeoutCallback) timeoutCallback = std::make_unique<Callback>(this, &ZnNetBIOSCircuitTCPIP::requestTimeoutCB);
  timeoutDue = controller.Now() + ZnTimeVal(tcpController.RequestTimeout(), 0);
  controller.AddTimeoutEvent(timeoutDue, timeoutCallback.get());
  timeoutArmed = true;
}

void ZnNetBIOSCircuitTCPIP::DisarmRequestTimeout() {
  if (!timeoutArmed) return;
  timeoutArmed = false;
  controller.RemoveTimeoutEvent(timeoutDue, timeoutCallback.get());
}

void ZnNetBIOSCircuitTCPIP::requestTimeoutCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  if (dispatch == ZnEvent::Removed) return;
  timeoutArmed = false;
  switch (upstream) {
    case awaitRedirectRequest:
    case awaitAcceptRequest: Shutdown(ZnNetBIOSController::immediate); return;
    case sessionEstablished:
      // A connection that never logs on would hold its engine's place for
      // as long as the client cares to keep it open.
      if (session && session->LoggedOn()) return;
      Log9454(session ? socketprint() : remoteAddress.AsString(false), tcpController.RequestTimeout());
      Shutdown(ZnNetBIOSController::immediate);
      return;
    case noMoreReading: return;
  }
}

void ZnNetBIOSCircuitTCPIP::NoteLogon() {
  if (ownEnginePending || refusedAtLimit || !session || !session->LoggedOn()) return;
  if (!tcpController.HoldsMany()) {
    // One that moved here without a password keeps its place.
    if (!movedIn || !session->GuestOnly()) LeaveStartups();
    return;
  }
  // A guest costs a place, not an engine, until it asks for more than its
  // logon and share connections, so that guests who hold no file never
  // take the engines of users with passwords.
  if (session->GuestOnly()) return;
  LeaveStartups();
  AskOwnEngine();
}

void ZnNetBIOSCircuitTCPIP::AskOwnEngine() {
  ownEnginePending = true;
  const int fd = socket.FileDescriptor();
  if (readRegistered && fd >= 0) controller.RemoveFileEvent(unsigned(fd), true, false, readCallback.get());
  readRegistered = false;
  DisarmRequestTimeout();
  ownEngineAskedAt = ZnNetBIOSControllerTCPIP::StartupClock();
  // Decided now, so that a logon that finds every engine taken is answered
  // with the refusal instead of its success.
  if (!tcpController.ClaimEngine(*this)) {
    refusedAtLimit = true;
    tcpController.RefuseAtLimit(remoteAddress);
  }
  tcpController.HandOffLater(this);
}

void ZnNetBIOSCircuitTCPIP::HoldOffer(int fd) {
  DropOffer();
  offer = fd;
}

void ZnNetBIOSCircuitTCPIP::DropOffer() {
  // The engine that offered itself sees it closed, and offers itself again.
  if (offer >= 0) close(offer);
  offer = -1;
}

bool ZnNetBIOSCircuitTCPIP::CanMove() const { return !detached && (!session || session->CanMove()); }

namespace {

constexpr uint32_t kCircuitMagic = 0x514C4E43;

}  // namespace

void ZnNetBIOSCircuitTCPIP::Save(ZnEngineHandOff::Writer& out) const {
  out.U32(kCircuitMagic);
  out.U64(uint64_t(acceptedAt));
  out.U64(uint64_t(requestAt));
  out.Bytes(reading.header, sizeof reading.header);
  out.U32(reading.headerLeft);
  out.U32(reading.bodyLeft);
  out.U32(reading.length);
  const bool body = reading.headerLeft == 0 && reading.message;
  out.U8(body ? 1 : 0);
  if (body) out.Bytes(reading.message->Data(), reading.length - reading.bodyLeft);
  const uint32_t staged = reading.stage ? reading.stageEnd - reading.stageStart : 0;
  out.Bytes(staged != 0 ? reading.stage.get() + reading.stageStart : nullptr, staged);
  out.U8(deferred ? 1 : 0);
  if (deferred) out.Bytes(deferred->Data(), deferred->Size());
  // The replies not yet written, as the bytes they are on the wire.
  std::vector<uint8_t> unsentBytes;
  for (const WritePacket& packet : writeQueue) {
    const unsigned char* from = packet.start + (packet.total - packet.left);
    unsentBytes.insert(unsentBytes.end(), from, from + packet.left);
  }
  if (heldReply) {
    ZnNBTSessionHeader::Pack(heldReply->Frame(), sessionMessage, heldReply->Size());
    const unsigned char* from = heldReply->Frame();
    unsentBytes.insert(unsentBytes.end(), from, from + ZnNBTSessionHeader::kSize + heldReply->Size());
  }
  out.Bytes(unsentBytes.data(), unsentBytes.size());
  out.U32(uint32_t(startup.index));
  out.U64(startup.token);
  out.U8(session ? 1 : 0);
  if (session) session->Save(out);
}

bool ZnNetBIOSCircuitTCPIP::Resume(int fd, ZnEngineHandOff::Reader& in) {
  socket.SetFileDescriptor(fd, true);
  if (!socket.SetBlocking(false) || !socket.RemoteAddress(remoteAddress) || !socket.LocalAddress(localAddress))
    return false;
  if (in.U32() != kCircuitMagic) return false;
  acceptedAt = int64_t(in.U64());
  requestAt = int64_t(in.U64());
  std::vector<uint8_t> raw;
  if (!in.Bytes(raw) || raw.size() != sizeof reading.header) return false;
  std::memcpy(reading.header, raw.data(), raw.size());
  reading.headerLeft = in.U32();
  reading.bodyLeft = in.U32();
  reading.length = in.U32();
  if (reading.headerLeft > ZnNBTSessionHeader::kSize || reading.length > ZnNetBIOSMessage::kMaxSize ||
      reading.bodyLeft > reading.length)
    return false;
  if (in.U8() != 0) {
    if (reading.headerLeft != 0 || !in.Bytes(raw) || raw.size() != reading.length - reading.bodyLeft) return false;
    reading.message = std::make_unique<ZnNetBIOSMessage>();
    if (!reading.message->Allocate(reading.length)) return false;
    if (!raw.empty()) std::memcpy(reading.message->Data(), raw.data(), raw.size());
  } else if (reading.headerLeft == 0) {
    return false;
  }
  if (!in.Bytes(raw) || raw.size() > ReadPacket::kStageSize) return false;
  if (!raw.empty()) {
    reading.stage = std::make_unique<unsigned char[]>(ReadPacket::kStageSize);
    std::memcpy(reading.stage.get(), raw.data(), raw.size());
    reading.stageEnd = uint32_t(raw.size());
  }
  if (in.U8() != 0) {
    if (!in.Bytes(raw) || raw.empty() || raw.size() > ZnNetBIOSMessage::kMaxSize) return false;
    deferred = std::make_unique<ZnNetBIOSMessage>();
    if (!deferred->Assign(raw.data(), uint32_t(raw.size()))) return false;
  }
  if (!in.Bytes(raw)) return false;
  if (!raw.empty()) {
    auto message = std::make_unique<ZnNetBIOSMessage>();
    if (!message->Assign(raw.data(), uint32_t(raw.size()))) return false;
    WritePacket packet;
    packet.left = packet.total = raw.size();
    packet.start = message->Data();
    packet.message = std::move(message);
    unsent += packet.total;
    writeQueue.push_back(std::move(packet));
  }
  ZnStartupTable::Place place;
  place.index = int(int32_t(in.U32()));
  place.token = in.U64();
  // Lost on the way when another connection took it meanwhile.
  ZnStartupTable* table = tcpController.Startups();
  if (place.Held() && table && table->Move(place, long(getpid()))) startup = place;
  if (in.U8() != 0) {
    session = ZnSession::Restore(in, *this);
    if (session == nullptr) return false;
  }
  if (!in.Ok() || !in.AtEnd()) return false;
  readCallback = std::make_unique<Callback>(this, &ZnNetBIOSCircuitTCPIP::readavailCB);
  writeCallback = std::make_unique<Callback>(this, &ZnNetBIOSCircuitTCPIP::writeavailCB);
  upstream = sessionEstablished;
  // One that has not logged on gets its time-out again here.
  if (!session || !session->LoggedOn()) ArmRequestTimeout();
  return true;
}

void ZnNetBIOSCircuitTCPIP::ServeInOwnEngine() {
  movedIn = true;
  if (!writeQueue.empty()) writeavailCB(nullptr, ZnEvent::Happened);
  if (detached) return;
  StartReading();
  // What was read ahead of the move is served here now.
  if (deferred) HandlePacket(sessionMessage, std::move(deferred));
  TakeStaged();
}

void ZnNetBIOSCircuitTCPIP::Moved() {
  if (detached) return;
  DropOffer();
  // Its place among those not logged on was given back, or moved with it.
  startup = ZnStartupTable::Place{};
  if (session) session->MovedAway();
  writeQueue.clear();
  unsent = 0;
  deferred.reset();
  heldReply.reset();
  tcpController.Remove(this);
}

void ZnNetBIOSCircuitTCPIP::EndRefused() {
  // The refusal answers the held logon reply, else the deferred request.
  auto whole = [](const std::unique_ptr<ZnNetBIOSMessage>& m) { return m && m->Size() >= ZnSMBHeader::kSize; };
  const ZnNetBIOSMessage* from = whole(heldReply) ? heldReply.get() : whole(deferred) ? deferred.get() : nullptr;
  if (from && !refusalSent) {
    refusalSent = true;
    if (std::unique_ptr<ZnNetBIOSMessage> refusal = ResourceRefusal(from->Data()))
      send(sessionMessage, refusal.release());
  }
  heldReply.reset();
  deferred.reset();
  Shutdown(ZnNetBIOSController::graceful);
}

void ZnNetBIOSCircuitTCPIP::StartReading() {
  const int fd = socket.FileDescriptor();
  if (detached || fd < 0 || !readCallback || readRegistered || upstream == noMoreReading) return;
  controller.AddFileEvent(unsigned(fd), true, false, readCallback.get());
  readRegistered = true;
}

void ZnNetBIOSCircuitTCPIP::LeaveStartups() {
  if (!startup.Held()) return;
  if (ZnStartupTable* table = tcpController.Startups()) table->Release(startup);
  startup = ZnStartupTable::Place{};
}

namespace {

// Whole seconds from `since` to now, floored so that "within N seconds"
// stays true; coarse, so that a flood repeats one line.
unsigned int SecondsSince(int64_t since) {
  const int64_t held = ZnNetBIOSControllerTCPIP::StartupClock() - since;
  const int64_t seconds = held <= 0 ? 0 : held / 1'000'000'000;
  return unsigned(seconds > 999'999'999 ? 999'999'999 : seconds);
}

// Packets that bring a connection nearer its logon. An echo, a repeated
// negotiate or a request that needs a logon would let a flood look busy
// and push the quiet client out in its place.
bool StepTowardLogon(uint8_t type, const ZnNetBIOSMessage& message, bool& negotiateHeard, bool& treeConnectHeard) {
  if (type == ZnNBTSessionHeader::sessionRequest) return true;
  if (type != ZnNBTSessionHeader::sessionMessage) return false;
  if (message.Empty() || message.Size() <= ZnSMBHeader::kCommand ||
      !ZnSMBHeader::HasMagic(message.Data(), message.Size()))
    return false;
  bool* first = nullptr;
  switch (message.Data()[ZnSMBHeader::kCommand]) {
    case 0x73: return true;                        // SESSION_SETUP_ANDX, each leg
    case 0x72: first = &negotiateHeard; break;     // NEGOTIATE
    case 0x70: first = &treeConnectHeard; break;   // TREE_CONNECT, the core dialect's logon
    default: return false;
  }
  if (*first) return false;
  *first = true;
  return true;
}

// A logon or share connection at the head of an AndX chain.
bool StartsWithLogon(const ZnNetBIOSMessage& message) {
  const unsigned char* m = message.Data();
  const uint32_t size = message.Size();
  if (message.Empty() || size <= ZnSMBHeader::kSize || !ZnSMBHeader::HasMagic(m, size)) return false;
  const uint8_t command = m[ZnSMBHeader::kCommand];
  return command == 0x73 || command == 0x75;  // SESSION_SETUP_ANDX, TREE_CONNECT_ANDX
}

// Whether a held guest's request asks for more than a holding engine
// serves (negotiates, logons, share connections and their ends, echoes):
// anything else, an open file above all, is served by an engine of its own.
bool NeedsOwnEngine(const ZnNetBIOSMessage& message) {
  const unsigned char* m = message.Data();
  const uint32_t size = message.Size();
  if (message.Empty() || size <= ZnSMBHeader::kSize || !ZnSMBHeader::HasMagic(m, size)) return false;
  uint8_t command = m[ZnSMBHeader::kCommand];
  uint32_t at = ZnSMBHeader::kSize;
  // A chain longer than this is no client's; its engine can refuse it.
  for (int links = 0; links < 16; ++links) {
    switch (command) {
      case 0x2B:  // ECHO
      case 0x70:  // TREE_CONNECT
      case 0x71:  // TREE_DISCONNECT
      case 0x72:  // NEGOTIATE
        return false;
      case 0x73:  // SESSION_SETUP_ANDX
      case 0x74:  // LOGOFF_ANDX
      case 0x75:  // TREE_CONNECT_ANDX
        break;
      default: return true;
    }
    // A malformed block is the session's to refuse.
    if (uint64_t(at) + 5 > size || m[at] < 2) return false;
    command = m[at + 1];
    if (command == 0xFF) return false;
    const uint32_t next = ZnSMBHeader::Word(m, at + 3);
    if (next <= at || next >= size) return false;
    at = next;
  }
  return true;
}

// An answer of nothing but ERRSRV/ERRnoresource to the request or reply
// whose SMB header it is given; null when memory ran out.
std::unique_ptr<ZnNetBIOSMessage> ResourceRefusal(const unsigned char* header) {
  // The header, no words and no bytes.
  unsigned char r[ZnSMBHeader::kSize + 3] = {};
  std::memcpy(r, header, ZnSMBHeader::kSize);
  constexpr uint8_t kReply = 0x80;
  // Flags2 bit 0x4000, NT status codes: this is a DOS error.
  constexpr uint8_t kNTStatusHigh = 0x40;
  r[ZnSMBHeader::kFlags] |= kReply;
  r[ZnSMBHeader::kFlags2 + 1] &= uint8_t(~kNTStatusHigh);
  const uint32_t error = ZnSMBErr::ERRSRV_ERRnoresource;
  r[ZnSMBHeader::kErrorClass] = uint8_t(error);
  r[ZnSMBHeader::kErrorClass + 1] = 0;
  r[ZnSMBHeader::kErrorCode] = uint8_t(error >> 8);
  r[ZnSMBHeader::kErrorCode + 1] = uint8_t(error >> 16);
  auto refusal = std::make_unique<ZnNetBIOSMessage>();
  if (!refusal->Assign(r, sizeof r)) return nullptr;
  return refusal;
}

}  // namespace

void ZnNetBIOSCircuitTCPIP::DropIfDisplaced() {
  ZnStartupTable* table = tcpController.Startups();
  if (detached || !startup.Held() || !table || table->Holds(startup)) return;
  startup = ZnStartupTable::Place{};
  // The address alone, as the refusals name it, and the whole seconds.
  const ZnUniString address = remoteAddress.AsString(false);
  ZnUniString cause;
  {
    ZnOSStream text(&cause);
    text << ZnUniString("its place went to a client address that holds fewer of the ") << table->Total()
         << ZnUniString(" connections that have not logged on");
  }
  if (session && session->LoggedOn() && movedIn) {
    ZnError error;
    ZnOSStream text;
    text << address << ZnUniString(" logged on as a guest or anonymously and was the quietest of the ")
         << ZnUniString("connections without a password served by an engine of their own, and every engine was ")
         << ZnUniString("taken when a logon with a password needed one");
    error.Set(text);
    Log9404(error);
  } else if (session && session->LoggedOn()) {
    // Only a guest or anonymous session that holds no file keeps its place
    // once logged on; telling it did not log on would send the reader
    // astray.
    ZnError error;
    ZnOSStream text;
    text << address << ZnUniString(" logged on as a guest or anonymously and had opened no file in the ")
         << SecondsSince(requestAt) << ZnUniString(" seconds since its session request, so it held a place among ")
         << ZnUniString("the connections that have not logged on; ") << cause;
    error.Set(text);
    Log9404(error);
  } else if (requestAt != 0) {
    Log9454(address + ZnUniString(" (") + cause + ZnUniString(")"), SecondsSince(requestAt));
  } else {
    ZnError error;
    ZnOSStream text;
    text << address << ZnUniString(" sent no session request in the ") << SecondsSince(acceptedAt)
         << ZnUniString(" seconds after it connected, and ") << cause;
    error.Set(text);
    Log9404(error);
  }
  Shutdown(ZnNetBIOSController::immediate);
}

void ZnNetBIOSCircuitTCPIP::EnterUpstream(upStreamState state) {
  upstream = state;
  if (state == noMoreReading) DisarmRequestTimeout();
  const int fd = socket.FileDescriptor();
  if (detached || fd < 0 || !readCallback) return;
  if (state == noMoreReading) {
    if (readRegistered) controller.RemoveFileEvent(unsigned(fd), true, false, readCallback.get());
    readRegistered = false;
    return;
  }
  if (!readRegistered) controller.AddFileEvent(unsigned(fd), true, false, readCallback.get());
  readRegistered = true;
}

void ZnNetBIOSCircuitTCPIP::CloseDownstream() {
  if (detached) return;
  if (!writeQueue.empty()) {
    writeQueue.back().downstream = downstreamClosed;
    return;
  }
  downstream = downstreamClosed;
  tcpController.Remove(this);
}

void ZnNetBIOSCircuitTCPIP::Shutdown(ZnNetBIOSController::shutdownMethod method) {
  if (detached) return;
  server_stats.Count(method == ZnNetBIOSController::graceful ? ZnSMBServerStats::kGracefulShutdowns
                                                             : ZnSMBServerStats::kImmediateShutdowns);
  if (method == ZnNetBIOSController::immediate) writeQueue.clear();
  EnterUpstream(noMoreReading);
  if (session) {
    session->Shutdown(method);
    return;
  }
  CloseDownstream();
}

void ZnNetBIOSCircuitTCPIP::Remove(ZnSession* ending) {
  ZnNetBIOSCircuit::Remove(ending);
  CloseDownstream();
}

ZnUniString ZnNetBIOSCircuitTCPIP::socketprint() const {
  if (!session) return ZnUniString();
  const ZnMachine& client = session->Client();
  return client.TrimmedName() + ZnUniString(" ") + client.Address().AsString(false);
}

void ZnNetBIOSCircuitTCPIP::readavailCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) {
  if (detached || ownEnginePending) return;
  // Its turn from the loop's list, or its descriptor: what was read before
  // is served first, and nothing is read while replies or the session
  // hold requests back.
  if (!WorkStaged() && !HoldsBack() && !ReadSome()) return;
  TakeStaged();
}

bool ZnNetBIOSCircuitTCPIP::ReadSome() {
  long count = 0;
  if (!reading.stage) reading.stage = std::make_unique<unsigned char[]>(ReadPacket::kStageSize);
  if (reading.headerLeft == 0 && reading.bodyLeft >= ReadPacket::kStageSize) {
    // The rest of the body, and the start of whatever follows it staged, in
    // one call: a stream of large writes costs a read a message.
    const uint32_t had = reading.length - reading.bodyLeft;
    const struct iovec parts[2] = {{reading.message->Data() + had, reading.bodyLeft},
                                   {reading.stage.get(), ReadPacket::kStageSize}};
    const ZnFile::IOResult result = socket.ReadVector(parts, 2, count);
    if (result == ZnFile::ioEOF || result == ZnFile::ioError) {
      ReadFailed(result);
      return false;
    }
    const uint32_t body = uint64_t(count) < reading.bodyLeft ? uint32_t(count) : reading.bodyLeft;
    server_stats.Count(ZnSMBServerStats::kBytesReceived, body);
    reading.bodyLeft -= body;
    reading.stageStart = 0;
    reading.stageEnd = uint32_t(count) - body;
    return true;
  }
  const ZnFile::IOResult result = socket.Read(reading.stage.get(), ReadPacket::kStageSize, count);
  if (result == ZnFile::ioEOF || result == ZnFile::ioError) {
    ReadFailed(result);
    return false;
  }
  reading.stageStart = 0;
  reading.stageEnd = uint32_t(count);
  return true;
}

bool ZnNetBIOSCircuitTCPIP::WorkStaged() const {
  // Bytes read and not framed, or a whole message not handed on.
  return reading.stageEnd > reading.stageStart || (reading.headerLeft == 0 && reading.bodyLeft == 0);
}

bool ZnNetBIOSCircuitTCPIP::RepliesBacklogged() const {
  return !writeQueue.empty() && (unsent > kMaxUnsentReplies || writeQueue.size() > kMaxUnsentPackets);
}

bool ZnNetBIOSCircuitTCPIP::HoldsBack() const { return RepliesBacklogged() || (session && session->Blocked()); }

void ZnNetBIOSCircuitTCPIP::TakeStaged() {
  unsigned int handed = 0;
  // The session's handling of a message may end the circuit: the loop
  // deletes it later, so the members stay readable until then.
  while (!detached && upstream != noMoreReading && !ownEnginePending) {
    const uint32_t staged = reading.stageEnd - reading.stageStart;
    const unsigned char* from = reading.stage ? reading.stage.get() + reading.stageStart : nullptr;
    if (reading.headerLeft > 0) {
      if (staged == 0) break;
      const uint32_t take = staged < reading.headerLeft ? staged : reading.headerLeft;
      std::memcpy(reading.header + (ZnNBTSessionHeader::kSize - reading.headerLeft), from, take);
      reading.stageStart += take;
      reading.headerLeft -= take;
      server_stats.Count(ZnSMBServerStats::kBytesReceived, take);
      if (reading.headerLeft > 0) break;
      server_stats.Count(ZnSMBServerStats::kPacketsReceived);
      // The same framing as the calling side's.
      reading.length = ZnNBTSessionHeader::BodyLength(reading.header);
      reading.bodyLeft = reading.length;
      reading.message = std::make_unique<ZnNetBIOSMessage>();
      if (!reading.message->Allocate(reading.length)) {
        Shutdown(ZnNetBIOSController::immediate);
        break;
      }
      continue;
    }
    if (reading.bodyLeft > 0) {
      if (staged == 0) break;
      const uint32_t take = staged < reading.bodyLeft ? staged : reading.bodyLeft;
      std::memcpy(reading.message->Data() + (reading.length - reading.bodyLeft), from, take);
      reading.stageStart += take;
      reading.bodyLeft -= take;
      server_stats.Count(ZnSMBServerStats::kBytesReceived, take);
      if (reading.bodyLeft > 0) break;
    }
    // A whole message waits, framed, for the circuit's next turn, or
    // until the replies drain or the session takes requests again.
    if (handed == kRequestsPerTurn || HoldsBack()) break;
    ++handed;
    const uint8_t type = reading.header[0];
    std::unique_ptr<ZnNetBIOSMessage> message = std::move(reading.message);
    reading.headerLeft = ZnNBTSessionHeader::kSize;
    reading.bodyLeft = 0;
    reading.length = 0;
    HandlePacket(type, std::move(message));
  }
  ServeLater();
}

void ZnNetBIOSCircuitTCPIP::ServeLater() {
  // The engine forked for it reads on from what is staged.
  if (ownEnginePending) return;
  if (detached || upstream == noMoreReading) {
    // What a circuit that stopped reading had staged is dropped, as the
    // socket's unread bytes would be.
    reading.stageStart = reading.stageEnd = 0;
    reading.stage.reset();
    if (readCallback) controller.RemoveReadyWork(readCallback.get());
    return;
  }
  // An idle connection keeps no buffer.
  if (reading.stageEnd == reading.stageStart) {
    reading.stageStart = reading.stageEnd = 0;
    reading.stage.reset();
  }
  const bool staged = WorkStaged();
  const bool heldBack = HoldsBack();
  SetReading(!staged && !heldBack);
  if (staged && !heldBack) controller.AddReadyWork(readCallback.get());
}

void ZnNetBIOSCircuitTCPIP::SetReading(bool wanted) {
  const int fd = socket.FileDescriptor();
  if (detached || fd < 0 || !readCallback || wanted == readRegistered || (wanted && upstream == noMoreReading)) return;
  if (wanted) controller.AddFileEvent(unsigned(fd), true, false, readCallback.get());
  else controller.RemoveFileEvent(unsigned(fd), true, false, readCallback.get());
  readRegistered = wanted;
}

void ZnNetBIOSCircuitTCPIP::SessionReady() {
  if (detached || ownEnginePending || upstream == noMoreReading) return;
  ServeLater();
}

void ZnNetBIOSCircuitTCPIP::ReadFailed(ZnFile::IOResult result) {
  const bool inHeader = reading.headerLeft > 0;
  const bool had = !inHeader || reading.headerLeft < ZnNBTSessionHeader::kSize;
  if (result == ZnFile::ioEOF) {
    if (!inHeader) {
      Log9418();
      Shutdown(ZnNetBIOSController::immediate);
      return;
    }
    // Between packets this is the client's ordinary close.
    if (had) Log9416();
    Shutdown(ZnNetBIOSController::graceful);
    return;
  }
  if (!inHeader) {
    Log9414(socket.Error(), socketprint());
  } else if (socket.ErrorErrno() != ECONNRESET || had) {
    Log9412(socket.Error(), socketprint());
  }
  Shutdown(ZnNetBIOSController::immediate);
}

void ZnNetBIOSCircuitTCPIP::HandlePacket(uint8_t type, std::unique_ptr<ZnNetBIOSMessage> message) {
  if (startup.Held() && message && StepTowardLogon(type, *message, negotiateHeard, treeConnectHeard)) {
    if (ZnStartupTable* table = tcpController.Startups())
      table->Heard(startup, ZnNetBIOSControllerTCPIP::StartupClock());
  } else if (movedIn && startup.Held()) {
    // A guest served alone is as quiet as its last request, noted once a
    // second at most.
    const int64_t now = ZnNetBIOSControllerTCPIP::StartupClock();
    ZnStartupTable* table = tcpController.Startups();
    if (table && now - lastHeard >= 1'000'000'000) {
      lastHeard = now;
      table->Heard(startup, now);
    }
  }
  switch (upstream) {
    case awaitRedirectRequest:
    case awaitAcceptRequest:
      server_stats.Count(ZnSMBServerStats::kPendingRequests);
      if (type == sessionRequest && message->Size() > 0) {
        HandleSessionRequest(std::move(message));
        return;
      }
      if (type == sessionRequest) Log9420();
      else Log1004(int(type));
      Shutdown(ZnNetBIOSController::immediate);
      return;
    case sessionEstablished: {
      if (type == sessionKeepalive) return;
      if (type != sessionMessage) {
        Log1010(int(type));
        Shutdown(ZnNetBIOSController::immediate);
        return;
      }
      if (message->Size() == 0) {
        Log9442();
        Shutdown(ZnNetBIOSController::immediate);
        return;
      }
      // A held guest that asks for more than a holding engine serves is
      // served by an engine of its own, from this request on; so is a logon
      // that carries such a request in its chain, whole, so that no file is
      // ever opened by an engine that will not close it.
      if (session && tcpController.HoldsMany() &&
          (session->LoggedOn() ? session->GuestOnly() : StartsWithLogon(*message)) && NeedsOwnEngine(*message)) {
        // Its place goes with it: a session without a password stays
        // bounded by its address, and gives way to one with a password.
        deferred = std::move(message);
        AskOwnEngine();
        return;
      }
      const uint32_t length = message->Size();
      const bool smb1 = ZnSession::IsSMB1Message(message.get());
      ZnNetBIOSMessage* handed = message.release();
      if (session && session->Request(handed, nullptr)) {
        NoteLogon();
        return;
      }
      Log9446(length, remoteAddress.AsString(false));
      delete handed;
      // A client that opens with SMB2 or anything else but SMB1 would
      // otherwise wait out its own time-out for an answer that never comes.
      if (!smb1) Shutdown(ZnNetBIOSController::immediate);
      return;
    }
    case noMoreReading: return;
  }
}

void ZnNetBIOSCircuitTCPIP::HandleSessionRequest(std::unique_ptr<ZnNetBIOSMessage> message) {
  const unsigned char* cursor = message->Data();
  unsigned int remaining = message->Size();
  ZnMachine called;
  ZnMachine calling;
  if (!called.DecodeRFC883(cursor, remaining) || !calling.DecodeRFC883(cursor, remaining)) {
    Log1006();
    return;
  }
  ZnInetAddr remote = remoteAddress;
  ZnInetAddr local = localAddress;
  calling.Name(remote);
  called.Name(local);

  uint8_t answer;
  if (upstream == awaitAcceptRequest) {
    answer = acceptSession(*message, called, calling);
    if (answer == positiveResponse) {
      requestAt = ZnNetBIOSControllerTCPIP::StartupClock();
      EnterUpstream(sessionEstablished);
      // The logon gets the whole time-out from the session request on.
      ArmRequestTimeout();
    }
  } else {
    EnterUpstream(noMoreReading);
    answer = redirectSession(*message, called, calling);
  }
  if (answer == kNoAnswer) {
    Shutdown(ZnNetBIOSController::immediate);
    return;
  }
  send(nbttype(answer), message.release());
  if (answer == positiveResponse || answer == retargetResponse) {
    server_stats.Count(ZnSMBServerStats::kSessionsEstablished);
    server_stats.Count(ZnSMBServerStats::kPendingRequests, -1);
  }
  if (answer != positiveResponse) CloseDownstream();
}

uint8_t ZnNetBIOSCircuitTCPIP::acceptSession(ZnNetBIOSMessage& message, const ZnMachine& called,
                                             const ZnMachine& calling) {
  if (!message.Realloc(0, 0)) return kNoAnswer;
  session = new ZnSession(new ZnMachine(calling), new ZnMachine(called), *this);
  return positiveResponse;
}

uint8_t ZnNetBIOSCircuitTCPIP::Negative(ZnNetBIOSMessage& message, uint8_t code) {
  if (!message.Realloc(1, 0)) return kNoAnswer;
  message.Data()[0] = code;
  return negativeResponse;
}

uint8_t ZnNetBIOSCircuitTCPIP::redirectSession(ZnNetBIOSMessage& message, const ZnMachine& called,
                                               const ZnMachine& calling) {
  ZnUniString host("*");
  uint32_t port = 0;
  const ZnUniString calledName = called.TrimmedName();
  const ZnUniString callingName = calling.TrimmedName();
  if (ZnDList<ZnUniString>* patterns = tcpController.GetRedirectPatterns()) {
    const ZnUniString none;
    ZnDListIterator<ZnUniString> it(*patterns);
    while (it++) {
      ZnDList<ZnUniString> fields(4);
      Split(*it.Current(), fields, ':');
      if (fields.Length() != 4) {
        Log9434(*it.Current());
        continue;
      }
      if (!ZnWildcardMatch(*Member(0, fields), calledName, false, 0, '?', '*', none, 0, 0) ||
          !ZnWildcardMatch(*Member(1, fields), callingName, false, 0, '?', '*', none, 0, 0))
        continue;
      host = *Member(2, fields);
      port = Member(3, fields)->AsUint32();
      break;
    }
  }
  if (host == ZnUniString("*")) host = ZnUniString();
  // A port that does not fit the response is as invalid as none.
  if ((host.Length() && (port < 1 || port > 65535)) || port > 65535) {
    Log9428(calling, called, host, int(port > INT_MAX ? INT_MAX : port));
    return Negative(message, 0x83);
  }
  const ZnInetAddr manager = tcpController.SessionAddress();
  if (manager.GetPort() == 0) {
    Log9422();
    return Negative(message, 0x83);
  }

  ZnInetAddr target;
  if (host.Length()) {
    ZnDList<ZnInetAddr> addresses(5);
    const int failure = ZnDNS::GetAddressList(host, addresses, false);
    if (failure != 0 || addresses.Empty()) {
      ZnError error;
      error.Set(ZnUniString(failure ? hstrerror(failure) : "no address"));
      Log1008(called, calling, host, error);
      return Negative(message, 0x81);
    }
    target = *Member(0, addresses);
  } else {
    target = manager.AsUint32() != 0 ? manager : called.Address();
  }
  if (!message.Realloc(6, 6)) return kNoAnswer;
  unsigned char* body = message.Data();
  target.Write(body);
  const uint32_t to = port ? port : manager.GetPort();
  ZnStore<ZnByteOrder::network>(body, static_cast<uint16_t>(to));
  return retargetResponse;
}

void ZnNetBIOSCircuitTCPIP::Send(ZnNetBIOSMessage* message) {
  // A logon answered later, as a pass-through one is, ends here.
  NoteLogon();
  // The logon that found every engine taken is answered with the refusal.
  if (refusedAtLimit && !refusalSent && message && message->Size() >= ZnSMBHeader::kSize) {
    refusalSent = true;
    std::unique_ptr<ZnNetBIOSMessage> logon(message);
    message = ResourceRefusal(logon->Data()).release();
  } else if (ownEnginePending && offer < 0 && !heldReply && message) {
    // Until an engine is sure: the engine it moves to sends it, or it
    // becomes the refusal.
    heldReply.reset(message);
    return;
  }
  send(sessionMessage, message);
}

void ZnNetBIOSCircuitTCPIP::send(nbttype type, ZnNetBIOSMessage* message) {
  std::unique_ptr<ZnNetBIOSMessage> owned(message);
  if (detached || !owned) return;
  // A length the header cannot carry would corrupt the stream.
  if (owned->Empty() || owned->Size() > ZnNetBIOSMessage::kMaxSize) {
    Shutdown(ZnNetBIOSController::immediate);
    return;
  }
  unsigned char* start = owned->Frame();
  const uint32_t length = owned->Size();
  ZnNBTSessionHeader::Pack(start, type, length);
  WritePacket packet;
  packet.left = packet.total = uint64_t(length) + ZnNBTSessionHeader::kSize;
  packet.start = start;
  packet.message = std::move(owned);
  packet.downstream = downstream;
  unsent += packet.total;
  writeQueue.push_back(std::move(packet));
  server_stats.Count(ZnSMBServerStats::kMessagesSent);
  writeavailCB(nullptr, ZnEvent::Happened);
}

void ZnNetBIOSCircuitTCPIP::writeavailCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) {
  const bool heldBack = RepliesBacklogged();
  while (!detached && !writeQueue.empty()) {
    WritePacket& packet = writeQueue.front();
    long count = 0;
    const uint64_t done = packet.total - packet.left;
    switch (socket.Write(packet.start + done, long(packet.left), count)) {
      case ZnFile::ioPartial:
        server_stats.Count(ZnSMBServerStats::kBytesSent, count);
        packet.left -= uint64_t(count);
        unsent -= uint64_t(count);
        if (!writeRegistered)
          controller.AddFileEvent(unsigned(socket.FileDescriptor()), false, true, writeCallback.get());
        writeRegistered = true;
        // Requests held back for the replies come again once these drain.
        if (heldBack && !RepliesBacklogged()) ServeLater();
        return;
      case ZnFile::ioError:
        Log9426(socket.Error(), socketprint());
        Shutdown(ZnNetBIOSController::immediate);
        return;
      case ZnFile::ioEOF:
        Log9424();
        Shutdown(ZnNetBIOSController::immediate);
        return;
      case ZnFile::ioComplete: break;
    }
    server_stats.Count(ZnSMBServerStats::kBytesSent, int64_t(packet.left));
    unsent -= packet.left;
    downstream = packet.downstream;
    writeQueue.pop_front();
    if (downstream == downstreamClosed) {
      tcpController.Remove(this);
      return;
    }
    if (!writeQueue.empty()) server_stats.Count(ZnSMBServerStats::kMessagesSent);
  }
  if (detached) return;
  unsent = 0;
  if (heldBack) ServeLater();
  if (!writeRegistered) return;
  controller.RemoveFileEvent(unsigned(socket.FileDescriptor()), false, true, writeCallback.get());
  writeRegistered = false;
}
