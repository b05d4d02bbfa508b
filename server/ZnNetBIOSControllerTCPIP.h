#pragma once
// The NetBIOS session service over TCP and the process roles that serve it:
// the connection manager retargets clients to the session manager, which
// keeps one accepting session engine forked; engines serve the circuits.

#include <atomic>
#include <memory>
#include <vector>

#include "foundation/ZnCallback.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"
#include "server/ZnNetBIOSController.h"
#include "server/ZnStartupTable.h"
#include "system/ZnInetAddr.h"
#include "system/ZnSocket.h"
#include "system/ZnUnixProcess.h"

class ZnNetBIOSCircuitTCPIP;

class ZnNetBIOSControllerTCPIP : public ZnNetBIOSController {
 public:
  enum Role { connectionManager = 0, sessionManager = 1, sessionEngine = 2 };

  // Reads the access list; ends the process with status 10 when it cannot.
  ZnNetBIOSControllerTCPIP();
  ~ZnNetBIOSControllerTCPIP() override;

  int RunConnectionManager();
  int RunSessionManager();

  int Shutdown(shutdownMethod method, ZnNetBIOSCircuit* circuit) override;
  void ExitServer() override;
  void RestartServer(const ZnTimeVal& when) override;
  int EventLoop() override;
  void Remove(ZnNetBIOSCircuit* circuit) override;

  // The session manager's address from the session address file; port 0
  // while none is published. The file is read again whenever it changes.
  const ZnInetAddr& SessionAddress();
  void SetSessionAddress(const ZnInetAddr& address);
  // Empties the session address file, so that an address left by an
  // earlier run is never handed to clients.
  void ForgetSessionAddress();
  void BabySit();

  // What Serve reports; on failure the socket holds the error.
  enum ServeResult { kBindFailed = 0, kServing = 1, kListenFailed = 2, kAddressUnknown = 3 };
  // Binds and listens on address in the given role and registers the
  // accept callback. The Run operations use it; tests call it directly.
  int Serve(Role role, const ZnInetAddr& address, unsigned int retries);
  // The listening socket's address once bound.
  ZnInetAddr ListeningAddress();

  // Reads the redirect patterns; 0 with the lookup's error when it cannot.
  int LoadRedirectPatterns();
  ZnDList<ZnUniString>* GetRedirectPatterns() { return redirectPatterns.get(); }
  ZnDList<ZnUniString>& GetIPAccessControlPatterns() { return accessPatterns; }
  Role CurrentRole() const { return role; }
  bool Accepting() const { return accepting; }
  int ListenerDescriptor() const { return listener.FileDescriptor(); }
  unsigned int MaxConnects() const { return maxconnects; }
  void SetMaxConnects(unsigned int n) { maxconnects = n; }
  bool Restarting() const { return restarting; }
  long AcceptingEnginePid() const { return acceptingEnginePid; }
  // Engine: forked ahead for connections already waiting; it gives up
  // once it finds nothing to accept, and stops as soon as it is full.
  bool ExtraEngine() const { return extraEngine; }
  void SetExtraEngine(bool extra);
  // Session manager: the engines forked ahead that still accept.
  const std::vector<long>& ExtraEngines() const { return extraEngines; }
  // Connections that wait in the listening socket's accept queue; 0 where
  // the system does not say.
  unsigned int AcceptQueueLength() const;
  // How many engines to fork ahead: one more accepting engine for each
  // waiting connection beyond those accepting already, within the bound
  // of extra engines and leaving the last engine place to the primary.
  static unsigned int EnginesToForkAhead(unsigned int waiting, unsigned int accepting, unsigned int extras,
                                         unsigned int engines, unsigned int maxEngines);
  // Seconds a new connection may take to send its session request.
  unsigned int RequestTimeout() const { return requestTimeout; }

  // Engine: holds the connections it accepts, many at once, until each
  // logs on and moves to an engine of its own; a flood that never logs on
  // then costs descriptors and places, not processes and forks.
  bool HoldsMany() const { return holding; }
  // How many connections an engine holds at most.
  unsigned int HeldCap() const { return heldCap; }
  // Engine: forked ahead, with no connection, until a holding engine
  // hands it one.
  bool Spare() const { return spare; }
  // A held circuit that needs an engine of its own: takes the offer of an
  // engine forked ahead for it when one waits; false when none waits and
  // none can come, every engine place being taken.
  bool ClaimEngine(ZnNetBIOSCircuitTCPIP& circuit);
  // Moves a held circuit to an engine forked ahead once the loop is back
  // at its top; one that was refused an engine is ended there.
  void HandOffLater(ZnNetBIOSCircuitTCPIP* circuit);
  // A logon found every engine taken: the first of an episode is reported
  // at once, the others counted until an engine is free.
  void RefuseAtLimit(const ZnInetAddr& client);
  // A real-time signal that older versions' engines sent: caught and
  // ignored, so that one sent by hand does no harm.
  static int AdoptSignal();

  // The connections of every engine that have not logged on; nullptr
  // outside the session manager's processes or when unbounded.
  ZnStartupTable* Startups() const { return startups.get(); }
  // Gives a newly accepted connection a place among those not logged on;
  // false, with a report, when its address holds too many of them, and the
  // connection is to be closed. When every place is taken, the quietest
  // connection of the address holding the most loses its place to it.
  bool AdmitStartup(const ZnInetAddr& client, ZnStartupTable::Place& place);
  // The shared clock of the table, in nanoseconds.
  static int64_t StartupClock();

  void acceptCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  void keepaliveCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  void shutdownCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  void sighupCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  // Session manager: engines forked ahead stopped accepting.
  void extradoneCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  // What an engine forked ahead sends the session manager when it stops
  // accepting: a queued signal, so that none is lost when many come at
  // once, unlike SIGHUP, which is for the one accepting engine.
  static int ExtraDoneSignal();
  // In an engine: one of its connections not logged on lost its place.
  void displacedCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  void restartCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  void enginedeadCB(ZnCallback<ZnUnixProcess::child_info>* callback, ZnUnixProcess::child_info info);
  // The process that forked this one (the connection manager of a session
  // manager, the session manager of an engine) has ended.
  void parentdiedCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  void shutdownchilddiedCB(ZnCallback<ZnUnixProcess::child_info>* callback, ZnUnixProcess::child_info info);

  // The callback the daemon's fork of the session manager reports to.
  ZnCallback<ZnUnixProcess::child_info>* ShutdownChildDiedCallback();

  // 0 running, 1 shutting down gracefully, 2 immediately; one per process.
  static int shutdownState;

  // Defaults of the safeguards that the profile may override.
  static constexpr unsigned int kDefaultMaxEngines = 1024;
  // How long the circuits of a process whose parent has ended may finish
  // gracefully before they are dropped; nobody else will ever end them.
  static constexpr unsigned int kOrphanGraceMillis = 3000;
  // How often the parent is looked for where it cannot be watched.
  static constexpr unsigned int kParentPollMillis = 500;
  // Engines forked ahead at most beside the one that accepts on a quiet
  // server: each takes a waiting connection in parallel with the others.
  static constexpr unsigned int kMaxExtraEngines = 64;
  // How long an engine forked ahead waits for a connection before it
  // gives up: the burst that it was forked for is over.
  static constexpr unsigned int kExtraIdleMillis = 1000;
  // Connections one engine holds at most, within its descriptor limit.
  static constexpr unsigned int kMaxHeld = 2048;
  // Engines the session manager keeps forked ahead for connections that
  // log on, within the engine limit.
  static constexpr unsigned int kSpareEngines = 2;
  // How long a connection that logged on waits for an engine forked ahead
  // while there is room for one, before it is closed.
  static constexpr unsigned int kSpareWaitMillis = 10000;
  // How long an engine whose connection ended waits for another beyond
  // those the session manager keeps, and how many connections one engine
  // takes in turn before it ends.
  static constexpr unsigned int kSpareIdleMillis = 10000;
  static constexpr unsigned int kMaxConnectionsTaken = 256;
  // How soon an engine forked ahead offers itself again when the ready
  // channel is full, and a move whose session is busy is tried again.
  static constexpr unsigned int kRetryMillis = 20;
  // How often an engine with nothing left but helpers looks for their end.
  static constexpr unsigned int kLingerPollMillis = 200;

  // Watches the parent process from this process's loop; the session
  // manager and every engine do, and a parent found ended already is
  // acted on at once.
  void WatchParent();

 private:
  using EventCallback = ZnSimpleCallback<ZnEvent::cbdispatch, ZnNetBIOSControllerTCPIP>;
  using ChildCallback = ZnSimpleCallback<ZnUnixProcess::child_info, ZnNetBIOSControllerTCPIP>;

  void addcb();
  void ArmKeepalive();
  void StepShutdown();
  // Closes the listening socket of a process that will accept no more, so
  // that it never holds the port for nothing.
  void StopListening();
  void StopWatchingParent();
  // Engine: accepts no more and tells the session manager; one with no
  // circuit ends.
  void StopAccepting();
  // Session manager: forks an engine; false when it could not. The child
  // returns true with the role of an engine.
  enum EngineKind { kAccepting, kExtra, kSpare };
  bool ForkEngine(EngineKind kind);
  // Session manager: forks engines ahead while connections wait.
  void ForkAhead();
  // Whether the accepting engine can take no more connections.
  bool Full() const;
  void handofflaterCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  // Holding engine: moves the circuit to an engine forked ahead; false
  // while it must wait (for an offer, or for its session to be idle).
  bool HandOff(ZnNetBIOSCircuitTCPIP* circuit);
  void ArmHandOffRetry();
  // Holding engine: an engine forked ahead offered itself.
  void offeredCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  // Engine forked ahead, while it waits: what a logon's first requests
  // would otherwise wait for (the lock daemon's status, the configured
  // share names).
  void WarmUp();
  // Engine forked ahead: offers itself, and takes what is sent on the offer.
  void OfferSelf();
  void offerCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  void offerretryCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  void TakeConnection(int connection, const std::vector<uint8_t>& state);
  void ArmSpareIdle();
  void spareidleCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  // To the session manager over the engine pipe: an engine forked ahead
  // was taken or ends (its pid), waits again (its pid negated), or a
  // holding engine found none waiting (0).
  void TellManager(long pid);
  // Session manager: keeps kSpareEngines engines forked ahead.
  void ForkSpares();
  // Session manager: what engines and holding engines say.
  void enginepipeCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  void adoptCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  // The engines that exist: the session manager's children, or in an
  // engine what the session manager last counted.
  unsigned int EnginesInUse() const;
  // Ends an episode of refusals at the engine limit with its count.
  void EndRefusals();
  // Engine that accepts no more and has no connection left: ends once the
  // helpers it started have.
  void EndWhenChildrenDone();
  void lingerCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  void ArmExtraIdle();
  void extraidleCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  void ParentGone();
  void orphangraceCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  void parentpollCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch dispatch);
  ZnUniString SessionAddressPath() const;
  ZnUniString PidFilePath() const;
  void WritePidFile();
  void RemovePidFile();
  // Removes qlnd.pid when it still names pid.
  void ForgetPidFile(long pid);

  ZnInetAddr sessionAddress;
  // What identified the session address file when it was last read.
  struct Stamp {
    bool valid = false;
    uint64_t inode = 0;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    int64_t size = 0;
    bool operator==(const Stamp&) const = default;
  } sessionStamp;
  Role role = connectionManager;
  int redirectMode = 0;
  ZnSocket listener;
  std::unique_ptr<EventCallback> acceptCallback;
  std::unique_ptr<EventCallback> restartCallback;
  std::unique_ptr<EventCallback> keepaliveCallback;
  bool keepaliveArmed = false;
  ZnTimeVal keepaliveDue;
  std::unique_ptr<EventCallback> shutdownCallback;
  std::unique_ptr<ChildCallback> enginedeadCallback;
  std::unique_ptr<ChildCallback> shutdownchilddiedCallback;
  std::unique_ptr<EventCallback> sighupCallback;
  std::unique_ptr<EventCallback> extradoneCallback;
  std::unique_ptr<EventCallback> displacedCallback;
  std::unique_ptr<ZnStartupTable> startups;
  // The parent's process descriptor and its registration, or the timer
  // that looks for the parent where there are no process descriptors.
  int parentWatch = -1;
  std::unique_ptr<EventCallback> parentCallback;
  std::unique_ptr<EventCallback> parentPollCallback;
  bool parentPollArmed = false;
  ZnTimeVal parentPollDue;
  std::unique_ptr<EventCallback> orphanCallback;
  bool parentGone = false;
  std::unique_ptr<ZnDList<ZnUniString>> redirectPatterns;
  ZnDList<ZnUniString> accessPatterns;
  long acceptingEnginePid = 0;
  std::vector<long> extraEngines;
  bool extraEngine = false;
  // An engine forked ahead: whether it accepted since its idle timer was
  // armed.
  bool acceptedSinceIdle = false;
  std::unique_ptr<EventCallback> extraIdleCallback;
  bool extraIdleArmed = false;
  ZnTimeVal extraIdleDue;
  unsigned int maxconnects = 2;
  bool accepting = false;
  bool restarting = false;
  unsigned int requestTimeout;
  unsigned int maxEngines = kDefaultMaxEngines;
  // The session manager, which an engine tells when it is full.
  long managerPid = 0;
  bool holding = false;
  // Holding engines move connections to engines forked ahead (and the
  // session manager is a subreaper, for the helpers of engines that end),
  // so that they can hold many connections.
  bool canHandOff = false;
  unsigned int heldCap = kMaxHeld;
  bool spare = false;
  // Circuits waiting to move, the timer that tries them again, and whether
  // this holding engine watches the ready channel for offers.
  std::vector<ZnNetBIOSCircuitTCPIP*> handOffQueue;
  std::unique_ptr<EventCallback> handOffCallback;
  bool handOffArmed = false;
  ZnTimeVal handOffDue;
  std::unique_ptr<EventCallback> offeredCallback;
  bool watchingOffers = false;
  bool toldWant = false;
  // Engine forked ahead: its end of the offer it posted.
  int ownOffer = -1;
  unsigned int connectionsTaken = 0;
  std::unique_ptr<EventCallback> spareIdleCallback;
  bool spareIdleArmed = false;
  ZnTimeVal spareIdleDue;
  std::unique_ptr<EventCallback> offerCallback;
  std::unique_ptr<EventCallback> offerRetryCallback;
  // Session manager: the engines forked ahead not yet taken, and one more
  // asked for by a holding engine that found none.
  std::vector<long> spares;
  bool spareWanted = false;
  std::unique_ptr<EventCallback> adoptCallback;
  std::unique_ptr<EventCallback> lingerCallback;
  bool lingerArmed = false;
  ZnTimeVal lingerDue;
  // Shared by the session manager and its engines: the engines that exist
  // and those forked ahead, so that holding engines know when no engine
  // can come, and the logons
  // refused at the limit since an episode began.
  struct EngineCount {
    std::atomic<uint32_t> engines;
    // Engines forked ahead that no engine reported taken yet.
    std::atomic<uint32_t> spares;
    std::atomic<uint32_t> refused;
    std::atomic<int64_t> refusedSince;
  };
  static EngineCount* engineCount;
  void CountEngines();
  // Engines forked ahead post their offers on ready[0]; holding engines
  // take them from ready[1]. Engines tell the session manager on the
  // engine pipe (a pid of 8 bytes each).
  int ready[2] = {-1, -1};
  int enginePipe[2] = {-1, -1};
  std::unique_ptr<EventCallback> enginePipeCallback;
  bool pidFileWritten = false;
};
