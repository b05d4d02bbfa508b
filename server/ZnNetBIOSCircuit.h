#pragma once
// One client connection carrying the NetBIOS session service of RFC 1002
// over TCP: session request and response, then session messages both ways.

#include <cstdint>
#include <list>
#include <memory>

#include "foundation/ZnCallback.h"
#include "foundation/ZnTimeVal.h"
#include "server/ZnEngineHandOff.h"
#include "server/ZnNetBIOSController.h"
#include "server/ZnStartupTable.h"
#include "smb/ZnNetBIOSMessage.h"
#include "system/ZnInetAddr.h"
#include "system/ZnMachine.h"
#include "system/ZnSocket.h"
#include "wire/ZnNBTSessionHeader.h"

class ZnSession;
class ZnNetBIOSControllerTCPIP;

class ZnNetBIOSCircuit {
 public:
  explicit ZnNetBIOSCircuit(ZnNetBIOSController& controller);
  ZnNetBIOSCircuit(const ZnNetBIOSCircuit&) = delete;
  ZnNetBIOSCircuit& operator=(const ZnNetBIOSCircuit&) = delete;

  // Queues a session message; the circuit owns it from then on.
  virtual void Send(ZnNetBIOSMessage* message) = 0;
  // The session has ended: it is destroyed and the member cleared.
  virtual void Remove(ZnSession* session);
  // The session has stopped waiting: requests held back for it may come.
  virtual void SessionReady() {}
  virtual void Shutdown(ZnNetBIOSController::shutdownMethod method) = 0;
  virtual ~ZnNetBIOSCircuit();

  ZnNetBIOSController& Controller() { return controller; }
  ZnSession* Session() { return session; }

 protected:
  ZnNetBIOSController& controller;
  ZnSession* session = nullptr;

 private:
  // A session that ended inside one of its own calls lives on until the
  // circuit goes, so that the call can return through it.
  std::unique_ptr<ZnSession> ended;
};

class ZnNetBIOSCircuitTCPIP : public ZnNetBIOSCircuit {
 public:
  enum Mode { acceptMode = 0, redirectMode = 1 };
  using nbttype = ZnNBTSessionHeader::Type;
  using enum ZnNBTSessionHeader::Type;
  enum upStreamState {
    awaitRedirectRequest = 0,
    awaitAcceptRequest = 1,
    sessionEstablished = 2,
    noMoreReading = 3,
  };
  enum downStreamState { downstreamOpen = 0, downstreamClosed = 1 };

  ZnNetBIOSCircuitTCPIP(ZnNetBIOSControllerTCPIP& controller, Mode mode);
  ~ZnNetBIOSCircuitTCPIP() override;

  // What Passive made of the pending connection.
  // kGone: the client had closed or reset the connection while it waited
  // in the queue; it was closed at once.
  enum PassiveResult { kRefused = 0, kAccepted = 1, kNothingPending = 2, kGone = 3 };
  // Accepts the pending connection. On kRefused the circuit has logged
  // and shut itself down; the caller destroys it.
  PassiveResult Passive(ZnSocket& listener);
  void Send(ZnNetBIOSMessage* message) override;
  void send(nbttype type, ZnNetBIOSMessage* message);
  void Remove(ZnSession* session) override;
  void Shutdown(ZnNetBIOSController::shutdownMethod method) override;

  void readavailCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  void writeavailCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  // Closes a connection that has sent no session request in time, or has
  // not logged on in time after it.
  void requestTimeoutCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);

  // The client's trimmed NetBIOS name, a blank and its address while a
  // session exists; empty before.
  ZnUniString socketprint() const;

  // Drops the descriptor registrations and the timer and closes the socket;
  // the controller calls it when the circuit leaves its list.
  void Detach();

  // Closes a connection not logged on whose place among those went to a
  // newer one.
  void DropIfDisplaced();

  // Held by an engine that holds many connections until they log on: the
  // one that logged on waits, not reading, to move to an engine forked
  // ahead.
  bool AwaitsOwnEngine() const { return ownEnginePending; }
  // On the table's clock: when it began to wait.
  int64_t AwaitsSince() const { return ownEngineAskedAt; }
  // The offer of an engine forked ahead that this one will move to; the
  // circuit closes it when it ends first.
  void HoldOffer(int fd);
  int HeldOffer() const { return offer; }
  void DropOffer();
  // A guest served alone gave its engine up to this one's logon; once is
  // enough for one logon.
  bool DisplacedAGuest() const { return displacedAGuest; }
  void NoteDisplacedAGuest() { displacedAGuest = true; }
  // Nothing of its session runs or waits now.
  bool CanMove() const;
  // Its state, for the engine it moves to, and the circuit rebuilt from
  // that state there, on the connection's descriptor (which it owns from
  // then on, and closes when false).
  void Save(ZnEngineHandOff::Writer& out) const;
  bool Resume(int fd, ZnEngineHandOff::Reader& in);
  // In the engine it moved to: sends what was unsent and serves on from
  // where the engine it left stopped.
  void ServeInOwnEngine();
  // In the engine it left: another engine serves the connection on, so it
  // is let go here without a word to the client, a log line or a release.
  void Moved();
  // Every engine was taken when it needed one of its own: it is answered
  // ERRSRV/ERRnoresource and ends.
  bool RefusedAtLimit() const { return refusedAtLimit; }
  void EndRefused();

  upStreamState UpStream() const { return upstream; }
  downStreamState DownStream() const { return downstream; }
  size_t QueuedPackets() const { return writeQueue.size(); }
  const ZnInetAddr& RemoteAddress() const { return remoteAddress; }
  const ZnInetAddr& LocalAddress() const { return localAddress; }
  const ZnSocket& Socket() const { return socket; }

  // Seconds a new connection may take to send its session request, and
  // then to log on.
  static constexpr unsigned int kDefaultRequestTimeout = 60;

 private:
  using Callback = ZnSimpleCallback<ZnEvent::cbdispatch, ZnNetBIOSCircuitTCPIP>;

  struct ReadPacket {
    unsigned char header[ZnNBTSessionHeader::kSize] = {};
    uint32_t headerLeft = ZnNBTSessionHeader::kSize;
    uint32_t bodyLeft = 0;
    uint32_t length = 0;
    std::unique_ptr<ZnNetBIOSMessage> message;
    // One read takes a small message whole with its header, and whatever
    // follows it; the rest of a larger body is read into its message, by
    // the same read as the start of what follows it.
    static constexpr uint32_t kStageSize = 8192;
    std::unique_ptr<unsigned char[]> stage;
    uint32_t stageStart = 0;
    uint32_t stageEnd = 0;
  };
  struct WritePacket {
    uint64_t left = 0;
    uint64_t total = 0;
    unsigned char* start = nullptr;
    std::unique_ptr<ZnNetBIOSMessage> message;
    downStreamState downstream = downstreamOpen;
  };

  void EnterUpstream(upStreamState state);
  void CloseDownstream();
  // Frames the staged bytes into messages and hands each on, until they
  // run out or the circuit stops reading.
  void TakeStaged();
  // The end of file or the error of a read, as the framing stands.
  void ReadFailed(ZnFile::IOResult result);
  void HandlePacket(uint8_t type, std::unique_ptr<ZnNetBIOSMessage> message);
  void HandleSessionRequest(std::unique_ptr<ZnNetBIOSMessage> message);
  uint8_t acceptSession(ZnNetBIOSMessage& message, const ZnMachine& called, const ZnMachine& calling);
  uint8_t redirectSession(ZnNetBIOSMessage& message, const ZnMachine& called, const ZnMachine& calling);
  uint8_t Negative(ZnNetBIOSMessage& message, uint8_t code);
  // What the answering steps give when memory for the answer ran out.
  static constexpr uint8_t kNoAnswer = 0;
  // (Re)starts the request time-out from now.
  void ArmRequestTimeout();
  void DisarmRequestTimeout();
  void AbortNow();
  // Leaves the connections not logged on once the session has logged on,
  // and asks for an engine of its own where the engine holds many.
  void NoteLogon();
  // Stops reading and asks the controller for an engine of its own.
  void AskOwnEngine();
  void LeaveStartups();
  void StartReading();

  ZnNetBIOSControllerTCPIP& tcpController;
  Mode mode;
  std::unique_ptr<Callback> readCallback;
  std::unique_ptr<Callback> writeCallback;
  std::unique_ptr<Callback> timeoutCallback;
  bool readRegistered = false;
  bool writeRegistered = false;
  bool timeoutArmed = false;
  bool detached = false;
  ZnTimeVal timeoutDue;
  ZnSocket socket;
  upStreamState upstream;
  downStreamState downstream = downstreamOpen;
  ReadPacket reading;
  // A list, as an empty deque already holds half a kilobyte: an idle
  // connection costs its engine little.
  std::list<WritePacket> writeQueue;
  ZnInetAddr remoteAddress;
  ZnInetAddr localAddress;
  // Held among the connections not logged on, from the accept to the logon.
  ZnStartupTable::Place startup;
  // On the table's clock; requestAt is 0 until the session request.
  int64_t acceptedAt = 0;
  int64_t requestAt = 0;
  // A negotiate or core tree connect was heard already: a repeat is no
  // step toward a logon.
  bool negotiateHeard = false;
  bool treeConnectHeard = false;
  bool ownEnginePending = false;
  int64_t ownEngineAskedAt = 0;
  int offer = -1;
  bool refusedAtLimit = false;
  bool refusalSent = false;
  // A held guest's request that needs an engine, for that engine to serve.
  std::unique_ptr<ZnNetBIOSMessage> deferred;
  // Moved here from the engine that held it, and when a guest's request
  // was last noted on its place.
  bool movedIn = false;
  bool displacedAGuest = false;
  int64_t lastHeard = 0;
  // The logon's reply while no engine is sure to take the connection.
  std::unique_ptr<ZnNetBIOSMessage> heldReply;

 public:
  // Unsent replies past this hold the connection's requests back, unread
  // and unserved, until they drain below it: a client that sends and
  // never reads costs its engine no more than this and one request's
  // replies, as its socket's buffers are full by then.
  static constexpr uint64_t kMaxUnsentReplies = 256 * 1024;
  // And as many small ones, each costing about as much again as its bytes.
  static constexpr size_t kMaxUnsentPackets = 1024;
  // Requests a connection hands its session in one turn of the loop; the
  // rest wait, read, for its next turn, so that every connection the
  // engine serves is served in turn.
  static constexpr unsigned int kRequestsPerTurn = 1;
  void SessionReady() override;
  uint64_t UnsentBytes() const { return unsent; }

 private:
  // Reads what the socket has: into the staging buffer, or the rest of a
  // large body into its message; false when the read ended the circuit.
  bool ReadSome();
  bool WorkStaged() const;
  // The replies or the session hold requests back.
  bool RepliesBacklogged() const;
  bool HoldsBack() const;
  // After a turn: reads on, waits for its next turn, or for the replies
  // to drain or the session to take requests again.
  void ServeLater();
  void SetReading(bool wanted);

  // The bytes of the write queue not yet written.
  uint64_t unsent = 0;
};
