#include "server/ZnNetBIOSControllerTCPIP.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ZnLogStreams.h"
#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnOStream.h"
#include "foundation/ZnSysEncoding.h"
#include "server/ZnEngineHandOff.h"
#include "server/ZnNetBIOSCircuit.h"
#include "server/ZnNetBIOSNameServing.h"
#include "server/ZnServerProcess.h"
#include "server/ZnSession.h"
#include "server/ZnSessionLockHost.h"
#include "server/ZnShareProvider.h"
#include "server/ZnStatistics.h"
#include "shares/ZnLockManager.h"
#include "system/ZnUserDatabase.h"

int ZnNetBIOSControllerTCPIP::shutdownState = 0;
ZnNetBIOSControllerTCPIP::EngineCount* ZnNetBIOSControllerTCPIP::engineCount = nullptr;

namespace {

// The C library binds its own calls into itself lazily, in each process at
// the first call. Every engine reaches its call of realloc, and binding it
// there reads the libraries' symbol tables into the engine's memory; made
// once in the session manager, the call is inherited bound.
void BindLibraryRealloc() {
  char* text = nullptr;
  size_t size = 0;
  if (FILE* stream = open_memstream(&text, &size)) {
    std::fputc(' ', stream);
    // Closing a memory stream fits its buffer to the text with realloc.
    std::fclose(stream);
  }
  std::free(text);
}

const ZnUniString kSessionAddressKey("smbserver/netbios/ip/sharedinfo/sessaddressfile");

[[noreturn]] void ExitProcess(int status) {
  if (the_smbserver_process) the_smbserver_process->Exit(status, true, false);
  ZnUnixProcess::Exit(status);
  std::_Exit(status);
}

ZnByteBuffer FileSystemBytes(const ZnUniString& path) {
  return path.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
}

const char* AsPath(const ZnByteBuffer& bytes) { return reinterpret_cast<const char*>(bytes.Data()); }

// Replaces path with the bytes given: written to a fresh temporary file in
// the same directory, flushed and renamed, mode 0644.
bool ReplaceFile(const ZnByteBuffer& pathBytes, const void* data, size_t length) {
  const char* path = AsPath(pathBytes);
  if (!*path || std::strlen(path) + 8 > PATH_MAX) return false;
  char temporary[PATH_MAX];
  std::snprintf(temporary, sizeof temporary, "%s.XXXXXX", path);
  const int fd = mkostemp(temporary, O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (ok && done < length) {
    const ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary, path) == 0;
  if (!ok) unlink(temporary);
  return ok;
}

}  // namespace

ZnNetBIOSControllerTCPIP::ZnNetBIOSControllerTCPIP()
    : accessPatterns(10), requestTimeout(ZnNetBIOSCircuitTCPIP::kDefaultRequestTimeout) {
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/connectionmanager/accesses"), accessPatterns, 1,
                             INT_MAX)) {
    Log9452(ZnSMBConfig::lasterror);
    ExitProcess(10);
  }
}

ZnNetBIOSControllerTCPIP::~ZnNetBIOSControllerTCPIP() {
  if (parentWatch >= 0) close(parentWatch);
}

ZnCallback<ZnUnixProcess::child_info>* ZnNetBIOSControllerTCPIP::ShutdownChildDiedCallback() {
  if (!shutdownchilddiedCallback)
    shutdownchilddiedCallback = std::make_unique<ChildCallback>(this, &ZnNetBIOSControllerTCPIP::shutdownchilddiedCB);
  return shutdownchilddiedCallback.get();
}

int ZnNetBIOSControllerTCPIP::LoadRedirectPatterns() {
  redirectPatterns = std::make_unique<ZnDList<ZnUniString>>(10);
  return ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/connectionmanager/redirectpatterns"),
                               *redirectPatterns, 0, INT_MAX);
}

int ZnNetBIOSControllerTCPIP::RunConnectionManager() {
  if (!LoadRedirectPatterns()) {
    Log9432(ZnSMBConfig::lasterror);
    ExitProcess(10);
  }
  ZnDList<int> ports(2);
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/connectionmanager/port"), ports, 0, 65535, 1, 1))
    Log9430(ZnSMBConfig::lasterror);
  const unsigned int port = ports.Empty() ? 2001 : unsigned(*Member(0, ports));
  unsigned int retries = 30;
  ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/connectionmanager/retries"), retries, 0, 9999999);

  ZnInetAddr address;
  address.Port(port);
  switch (Serve(connectionManager, address, retries)) {
    case kServing: break;
    case kListenFailed: Log9400(listener.Error()); ExitProcess(10);
    default: Log1002(listener.Error(), address); ExitProcess(10);
  }
  ZnStartNetBIOSNameServingIP(*this);
  return EventLoop();
}

int ZnNetBIOSControllerTCPIP::RunSessionManager() {
  unsigned int connects = 2;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/sessionmanager/maxconnects"), connects, 1, 9999999)) {
    connects = 2;
    Log9450(ZnSMBConfig::lasterror);
  }
  maxconnects = connects;
  ZnDList<int> ports(2);
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/sessionmanager/port"), ports, 0, 65535, 1, 1))
    Log9444(ZnSMBConfig::lasterror);
  const unsigned int port = ports.Empty() ? 0 : unsigned(*Member(0, ports));
  unsigned int retries = 30;
  ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/sessionmanager/retries"), retries, 0, 9999999);
  unsigned int engines = kDefaultMaxEngines;
  if (ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/sessionmanager/maxengines"), engines, 1, 9999999))
    maxEngines = engines;
  // Connections that have not logged on are bounded below the engine limit,
  // so that silent ones can never take every engine.
  unsigned int startupTotal = ZnStartupTable::kDefaultTotal;
  ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/sessionmanager/maxstartups"), startupTotal, 0, 65535);
  unsigned int startupPerSource = ZnStartupTable::kDefaultPerSource;
  ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/sessionmanager/maxstartupspersource"), startupPerSource, 0,
                        65535);

  ZnInetAddr address;
  address.Port(port);
  switch (Serve(sessionManager, address, retries)) {
    case kServing: break;
    case kListenFailed: Log0016(listener.Error()); ExitProcess(10);
    case kAddressUnknown: Log0014(listener.Error()); ExitProcess(10);
    default: Log0012(listener.Error(), address); ExitProcess(10);
  }
  SetSessionAddress(ListeningAddress());
  // The session manager never accepts; its engines do.
  RemoveFileEvent(unsigned(listener.FileDescriptor()), true, true, acceptCallback.get());

  if (!sighupCallback) {
    sighupCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::sighupCB);
    if (the_smbserver_process) the_smbserver_process->CatchSignal(SIGHUP, sighupCallback.get());
  }
  if (!extradoneCallback) {
    extradoneCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::extradoneCB);
    if (the_smbserver_process) the_smbserver_process->CatchSignal(unsigned(ExtraDoneSignal()), extradoneCallback.get());
  }
  acceptingEnginePid = 0;
  // Made before the first engine, so that every engine shares it.
  startups = ZnStartupTable::Create(startupTotal, startupPerSource);
  // Helpers of engines that ended become this process's children.
  canHandOff = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  if (canHandOff && !engineCount) {
    void* shared = mmap(nullptr, sizeof(EngineCount), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) canHandOff = false;
    else engineCount = new (shared) EngineCount{};
  }
  if (canHandOff && ready[0] < 0 &&
      socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ready) != 0)
    canHandOff = false;
  if (canHandOff && enginePipe[0] < 0) {
    if (pipe2(enginePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      canHandOff = false;
    } else {
      enginePipeCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::enginepipeCB);
      AddFileEvent(unsigned(enginePipe[0]), true, false, enginePipeCallback.get());
    }
  }
  if (!adoptCallback) {
    adoptCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::adoptCB);
    if (the_smbserver_process) the_smbserver_process->CatchSignal(unsigned(AdoptSignal()), adoptCallback.get());
  }
  // What a holding engine may take within its descriptors: the rest is
  // for the files and the lock daemon.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    heldCap = unsigned(std::clamp<rlim_t>(files.rlim_cur > 128 ? files.rlim_cur - 64 : 64, 64, kMaxHeld));
  if (startups && !displacedCallback) {
    displacedCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::displacedCB);
    if (the_smbserver_process) the_smbserver_process->CatchSignal(SIGUSR2, displacedCallback.get());
  }
  ZnUserGroupDatabase::LoadSources();
  BindLibraryRealloc();
  // Before the first engine, so that a connection manager that is already
  // gone leaves no engine behind.
  WatchParent();
  BabySit();
  ForkSpares();
  if (role == sessionManager) WritePidFile();
  const int result = EventLoop();
  if (role == sessionManager) RemovePidFile();
  return result;
}

int ZnNetBIOSControllerTCPIP::Serve(Role serving, const ZnInetAddr& address, unsigned int retries) {
  role = serving;
  redirectMode = serving == connectionManager ? 1 : 0;
  unsigned int timeout = requestTimeout;
  if (ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/netsettings/requesttimeout"), timeout, 1, 999999999))
    requestTimeout = timeout;

  if (!listener.Bind(ZnSocketAddress(address), ZnSocket::Stream, true, retries, true)) return kBindFailed;
  ZnInetAddr bound;
  if (serving == sessionManager && !listener.LocalAddress(bound)) return kAddressUnknown;
  // Clients arrive in bursts (a room logging on at once, a program opening
  // several connections) faster than engines are forked to take them: a
  // short queue drops them, and they try again only a second or more later.
  unsigned int backlog = ZnSocket::MaxBacklog();
  unsigned int wanted = backlog;
  if (ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/netsettings/listenbacklog"), wanted, 1, 9999999) &&
      wanted < backlog)
    backlog = wanted;
  if (!listener.Listen(backlog)) return kListenFailed;
  // Engines share this socket: one that finds the connection taken by
  // another must not block in accept.
  listener.SetBlocking(false);
  addcb();
  if (serving == sessionEngine) accepting = true;
  return kServing;
}

ZnInetAddr ZnNetBIOSControllerTCPIP::ListeningAddress() {
  ZnInetAddr bound;
  listener.LocalAddress(bound);
  return bound;
}

void ZnNetBIOSControllerTCPIP::addcb() {
  if (!shutdownCallback) {
    shutdownCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::shutdownCB);
    if (the_smbserver_process) {
      the_smbserver_process->CatchSignal(SIGTERM, shutdownCallback.get());
      the_smbserver_process->CatchSignal(SIGABRT, shutdownCallback.get());
      the_smbserver_process->CatchSignal(SIGINT, shutdownCallback.get());
    }
  }
  if (!acceptCallback) acceptCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::acceptCB);
  if (!restartCallback) restartCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::restartCB);
  AddFileEvent(unsigned(listener.FileDescriptor()), true, false, acceptCallback.get());
}

void ZnNetBIOSControllerTCPIP::ArmKeepalive() {
  if (!keepaliveCallback)
    keepaliveCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::keepaliveCB);
  int interval = 300;
  ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/keepaliveinterval"), interval, 1, 999999999);
  keepaliveDue = Later(Now(), uint64_t(interval) * 1000);
  AddTimeoutEvent(keepaliveDue, keepaliveCallback.get());
  keepaliveArmed = true;
}

bool ZnNetBIOSControllerTCPIP::Full() const {
  return circuits.Length() >= (holding ? heldCap : maxconnects);
}

void ZnNetBIOSControllerTCPIP::acceptCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) {
  if (role == sessionEngine) {
    if (!keepaliveArmed) ArmKeepalive();
    if (Full()) {
      accepting = false;
      // The session manager and the next engine hold the socket, and the
      // connection waits in its queue for that engine.
      StopListening();
      BabySit();
      return;
    }
    // An engine may wait long for its connection: the new client is
    // answered from the profile as it stands (a stat when nothing changed).
    unsigned int serial = 0;
    if (!ZnSMBConfig::Serial(serial)) Log0110(ZnSMBConfig::lasterror);
  }
  // What waits is taken in a burst, so that the queue drains at accept
  // speed; an engine that serves its connections itself takes one.
  const unsigned int burst = role == sessionEngine && !holding ? 1 : 64;
  for (unsigned int taken = 0; taken < burst; ++taken) {
    if (taken > 0 && (listener.FileDescriptor() < 0 || (role == sessionEngine && (!accepting || Full())))) return;
    server_stats.Count(ZnSMBServerStats::kConnectionsAccepted);
    server_stats.Count(ZnSMBServerStats::kCircuitsInUse);
    auto* circuit = new ZnNetBIOSCircuitTCPIP(
        *this, redirectMode ? ZnNetBIOSCircuitTCPIP::redirectMode : ZnNetBIOSCircuitTCPIP::acceptMode);
    const ZnNetBIOSCircuitTCPIP::PassiveResult result = circuit->Passive(listener);
    if (result == ZnNetBIOSCircuitTCPIP::kAccepted) {
      circuits.Insert(circuit);
      if (role == sessionEngine && extraEngine) {
        acceptedSinceIdle = true;
        // Forked because connections wait: the next engine is asked for
        // now, not when one more connection finds this one full.
        if (Full()) StopAccepting();
      }
      continue;
    }
    if (result != ZnNetBIOSCircuitTCPIP::kRefused) server_stats.Count(ZnSMBServerStats::kConnectionsAccepted, -1);
    server_stats.Count(ZnSMBServerStats::kCircuitsInUse, -1);
    delete circuit;
    if (result == ZnNetBIOSCircuitTCPIP::kNothingPending) return;
  }
}

void ZnNetBIOSControllerTCPIP::HandOffLater(ZnNetBIOSCircuitTCPIP* circuit) {
  handOffQueue.push_back(circuit);
  if (handOffArmed) return;
  if (!handOffCallback)
    handOffCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::handofflaterCB);
  // From the loop's top: the request that logged on has been answered,
  // and nothing of the circuit's is on the stack.
  handOffDue = Now();
  AddTimeoutEvent(handOffDue, handOffCallback.get());
  handOffArmed = true;
}

void ZnNetBIOSControllerTCPIP::ArmHandOffRetry() {
  if (handOffArmed) return;
  handOffDue = Later(Now(), kRetryMillis);
  AddTimeoutEvent(handOffDue, handOffCallback.get());
  handOffArmed = true;
}

void ZnNetBIOSControllerTCPIP::handofflaterCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  handOffArmed = false;
  if (dispatch == ZnEvent::Removed) return;
  std::vector<ZnNetBIOSCircuitTCPIP*> queue;
  queue.swap(handOffQueue);
  bool offerWanted = false;
  for (ZnNetBIOSCircuitTCPIP* circuit : queue) {
    // One that left meanwhile let its offer go as it left.
    if (!IsCircuit(circuit) || !circuit->AwaitsOwnEngine()) continue;
    if (circuit->RefusedAtLimit()) {
      circuit->EndRefused();
      continue;
    }
    if (HandOff(circuit)) continue;
    handOffQueue.push_back(circuit);
    if (circuit->CanMove() && circuit->HeldOffer() < 0) offerWanted = true;
  }
  // Woken by the next offer; tried again soon when a session is busy.
  if (offerWanted != watchingOffers && ready[1] >= 0) {
    if (!offeredCallback)
      offeredCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::offeredCB);
    if (offerWanted) AddFileEvent(unsigned(ready[1]), true, false, offeredCallback.get());
    else RemoveFileEvent(unsigned(ready[1]), true, false, offeredCallback.get());
    watchingOffers = offerWanted;
  }
  if (!offerWanted) toldWant = false;
  if (!handOffQueue.empty()) ArmHandOffRetry();
}

void ZnNetBIOSControllerTCPIP::offeredCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  if (dispatch == ZnEvent::Removed) return;
  if (handOffArmed) {
    handOffArmed = false;
    RemoveTimeoutEvent(handOffDue, handOffCallback.get());
  }
  handofflaterCB(nullptr, ZnEvent::Happened);
}

bool ZnNetBIOSControllerTCPIP::ClaimEngine(ZnNetBIOSCircuitTCPIP& circuit) {
  if (circuit.HeldOffer() >= 0) return true;
  const int offer = ready[1] >= 0 ? ZnEngineHandOff::TakeOffer(ready[1]) : -1;
  if (offer >= 0) {
    circuit.HoldOffer(offer);
    if (engineCount && engineCount->refused.load() > 0) EndRefusals();
    return true;
  }
  // None waits: one comes when there is room for it, or while engines
  // forked ahead are still to offer themselves.
  if (EnginesInUse() < maxEngines || (engineCount && engineCount->spares.load() > 0)) return true;
  // Or when a session without a password gives its engine up to a logon
  // with one.
  ZnSession* session = circuit.Session();
  if (!startups || !session || !session->LoggedOn() || session->GuestOnly()) return false;
  // The engine given up for it is on its way.
  if (circuit.DisplacedAGuest()) return true;
  const long quietest = startups->DisplaceQuietestEngine();
  if (quietest <= 0) return false;
  kill(pid_t(quietest), SIGUSR2);
  circuit.NoteDisplacedAGuest();
  return true;
}

bool ZnNetBIOSControllerTCPIP::HandOff(ZnNetBIOSCircuitTCPIP* circuit) {
  if (!circuit->CanMove()) return false;
  for (;;) {
    if (!ClaimEngine(*circuit)) {
      RefuseAtLimit(circuit->RemoteAddress());
      circuit->EndRefused();
      return true;
    }
    const int offer = circuit->HeldOffer();
    if (offer < 0) {
      const int64_t waited = (StartupClock() - circuit->AwaitsSince()) / 1'000'000;
      if (waited > int64_t(kSpareWaitMillis)) {
        ZnError why;
        ZnOSStream text;
        text << ZnUniString("no engine forked ahead came in ") << kSpareWaitMillis / 1000
             << ZnUniString(" seconds for ") << circuit->RemoteAddress().AsString(false);
        why.Set(text);
        Log9448(unsigned(getpid()), why);
        circuit->EndRefused();
        return true;
      }
      if (!toldWant) TellManager(0);
      toldWant = true;
      return false;
    }
    ZnEngineHandOff::Writer state;
    circuit->Save(state);
    const bool sent = ZnEngineHandOff::Send(offer, circuit->Socket().FileDescriptor(), state.Data());
    circuit->DropOffer();
    if (sent) {
      circuit->Moved();
      return true;
    }
    // That engine is gone: another offer, or another wait.
  }
}

void ZnNetBIOSControllerTCPIP::TellManager(long pid) {
  if (enginePipe[1] < 0) return;
  const int64_t name = pid;
  ssize_t n;
  do {
    n = write(enginePipe[1], &name, sizeof name);
  } while (n < 0 && errno == EINTR);
}

void ZnNetBIOSControllerTCPIP::RefuseAtLimit(const ZnInetAddr& client) {
  if (!engineCount || engineCount->refused.fetch_add(1) != 0) return;
  engineCount->refusedSince.store(StartupClock());
  ZnUniString text;
  {
    ZnOSStream stream(&text);
    stream << ZnUniString("the first, from ") << client.AsString(false)
           << ZnUniString("; those that follow are counted until an engine is free");
  }
  Log9456(maxEngines, text);
}

void ZnNetBIOSControllerTCPIP::EndRefusals() {
  if (!engineCount) return;
  const uint32_t refused = engineCount->refused.exchange(0);
  if (refused == 0) return;
  const int64_t since = engineCount->refusedSince.load();
  const int64_t seconds = (StartupClock() - since) / 1'000'000'000;
  ZnUniString text;
  {
    ZnOSStream stream(&text);
    stream << refused << ZnUniString(" in all, in ") << long(seconds < 0 ? 0 : seconds)
           << ZnUniString(" seconds; an engine is free again");
  }
  Log9456(maxEngines, text);
}

void ZnNetBIOSControllerTCPIP::CountEngines() {
  if (!engineCount || role != sessionManager || !the_smbserver_process) return;
  engineCount->engines.store(the_smbserver_process->NumberOfChildren());
  engineCount->spares.store(uint32_t(spares.size()));
}

unsigned int ZnNetBIOSControllerTCPIP::EnginesInUse() const {
  if (role == sessionManager) return the_smbserver_process ? the_smbserver_process->NumberOfChildren() : 0;
  return engineCount ? engineCount->engines.load() : 0;
}

void ZnNetBIOSControllerTCPIP::WarmUp() {
  const ZnShareProviders& providers = ZnShareProviders::Process();
  for (ZnConnectionProvider* provider : {providers.disk, providers.printer, providers.ipc})
    if (provider != nullptr) provider->ListShareNames();
  unsigned int port = 0;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/lock/port"), port, 1, 65535) || port == 0) return;
  // A daemon that does not answer yet is asked again by the first session.
  ZnLockManager* manager = ZnSessionLockHost::ProcessManager(*this);
  if (manager != nullptr && (manager->Flags() & ZnLockManager::UseDaemon) == 0) {
    delete the_lock_manager;
    the_lock_manager = nullptr;
  }
}

void ZnNetBIOSControllerTCPIP::OfferSelf() {
  if (!spare || ready[0] < 0) return;
  ownOffer = ZnEngineHandOff::Offer(ready[0]);
  if (ownOffer < 0) {
    // The channel is full for now, or descriptors ran short.
    if (!offerRetryCallback)
      offerRetryCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::offerretryCB);
    AddTimeoutEvent(Later(Now(), kRetryMillis), offerRetryCallback.get());
    return;
  }
  if (!offerCallback) offerCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::offerCB);
  AddFileEvent(unsigned(ownOffer), true, false, offerCallback.get());
}

void ZnNetBIOSControllerTCPIP::offerretryCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  if (dispatch == ZnEvent::Removed || ownOffer >= 0 || shutdownState != 0) return;
  OfferSelf();
}

void ZnNetBIOSControllerTCPIP::offerCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  if (dispatch == ZnEvent::Removed || ownOffer < 0) return;
  int connection = -1;
  std::vector<uint8_t> state;
  const ZnEngineHandOff::Received received = ZnEngineHandOff::Receive(ownOffer, connection, state);
  if (received == ZnEngineHandOff::kNotYet) return;
  RemoveFileEvent(unsigned(ownOffer), true, false, offerCallback.get());
  close(ownOffer);
  ownOffer = -1;
  if (received == ZnEngineHandOff::kWithdrawn) {
    // Its taker ended, or the connection did, before it was sent.
    if (shutdownState == 0) OfferSelf();
    return;
  }
  TakeConnection(connection, state);
}

void ZnNetBIOSControllerTCPIP::TakeConnection(int connection, const std::vector<uint8_t>& state) {
  spare = false;
  ++connectionsTaken;
  if (spareIdleArmed) {
    spareIdleArmed = false;
    RemoveTimeoutEvent(spareIdleDue, spareIdleCallback.get());
  }
  // The session manager forks the next engine ahead.
  TellManager(long(getpid()));
  server_stats.Count(ZnSMBServerStats::kCircuitsInUse);
  auto* circuit = new ZnNetBIOSCircuitTCPIP(*this, ZnNetBIOSCircuitTCPIP::acceptMode);
  ZnEngineHandOff::Reader in(state.data(), state.size());
  if (!circuit->Resume(connection, in)) {
    ZnError why;
    why.Set(ZnUniString("the state of a connection handed to this engine did not read whole"));
    Log9448(unsigned(getpid()), why);
    circuits.Insert(circuit);
    circuit->Shutdown(immediate);
    return;
  }
  circuits.Insert(circuit);
  if (!keepaliveArmed) ArmKeepalive();
  circuit->ServeInOwnEngine();
}

int ZnNetBIOSControllerTCPIP::AdoptSignal() { return SIGRTMIN + 3; }

void ZnNetBIOSControllerTCPIP::adoptCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) {}

void ZnNetBIOSControllerTCPIP::enginepipeCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  if (dispatch == ZnEvent::Removed || role != sessionManager || enginePipe[0] < 0) return;
  int64_t names[128];
  for (;;) {
    const ssize_t n = read(enginePipe[0], names, sizeof names);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Each name is written whole, so reads come in whole names.
    for (size_t i = 0; i < size_t(n) / sizeof names[0]; ++i) {
      const long pid = long(names[i]);
      spares.erase(std::remove(spares.begin(), spares.end(), pid < 0 ? -pid : pid), spares.end());
      // Negative: an engine whose connection ended waits for another.
      if (pid < 0 && the_smbserver_process && the_smbserver_process->Children().IsMember(-pid)) {
        spares.push_back(-pid);
        // An engine free again ends an episode of refusals.
        if (engineCount && engineCount->refused.load() > 0) EndRefusals();
      }
      if (pid == 0) spareWanted = true;
    }
    if (size_t(n) < sizeof names) break;
  }
  CountEngines();
  ForkSpares();
}

void ZnNetBIOSControllerTCPIP::ForkSpares() {
  if (role != sessionManager || !canHandOff || maxconnects != 1 || acceptingEnginePid < 0 || !the_smbserver_process)
    return;
  const size_t wanted = kSpareEngines + (spareWanted ? 1 : 0);
  spareWanted = false;
  while (spares.size() < wanted) {
    // The last place is the accepting engine's while it has none.
    if (EnginesInUse() + (acceptingEnginePid > 0 ? 0 : 1) >= maxEngines) return;
    if (!ForkEngine(kSpare) || role != sessionManager) return;
  }
}

void ZnNetBIOSControllerTCPIP::BabySit() {
  if (role == sessionEngine) {
    // Only the session manager that forked us, never whoever adopted us.
    if (managerPid > 1 && long(getppid()) == managerPid)
      kill(pid_t(managerPid), extraEngine ? ExtraDoneSignal() : SIGHUP);
    return;
  }
  if (role != sessionManager || acceptingEnginePid < 0 || !the_smbserver_process) return;
  if (EnginesInUse() >= maxEngines) {
    ZnError limit;
    ZnOSStream text;
    text << ZnUniString("the limit of ") << maxEngines << ZnUniString(" session engines is reached");
    limit.Set(text);
    Log9448(unsigned(getpid()), limit);
    return;
  }
  // The engine starts from this process's copy of the profile: bring it up
  // to date first (a stat when nothing changed), so that no engine serves
  // less than the newest profile that loaded anywhere.
  unsigned int serial = 0;
  if (!ZnSMBConfig::Serial(serial)) Log0110(ZnSMBConfig::lasterror);
  ForkEngine(kAccepting);
}

bool ZnNetBIOSControllerTCPIP::ForkEngine(EngineKind kind) {
  if (!enginedeadCallback)
    enginedeadCallback = std::make_unique<ChildCallback>(this, &ZnNetBIOSControllerTCPIP::enginedeadCB);
  managerPid = long(getpid());
  if (EnginesInUse() >= maxEngines) return false;
  long pid = 0;
  if (!the_smbserver_process->ServerFork(enginedeadCallback.get(), pid, ZnSMBServerProcess::sessionEngine)) {
    Log9448(unsigned(getpid()), the_smbserver_process->Error());
    return false;
  }
  if (pid == 0) {
    // Only the session manager reads what engines tell it.
    if (enginePipe[0] >= 0) {
      RemoveFileEvent(unsigned(enginePipe[0]), true, false, enginePipeCallback.get());
      close(enginePipe[0]);
      enginePipe[0] = -1;
    }
    role = sessionEngine;
    pidFileWritten = false;
    extraEngines.clear();
    spares.clear();
    WatchParent();
    if (kind == kSpare) {
      // Holds no port and takes no offer: it waits for a connection.
      accepting = false;
      holding = false;
      spare = true;
      StopListening();
      if (ready[1] >= 0) close(ready[1]);
      ready[1] = -1;
      WarmUp();
      OfferSelf();
      return true;
    }
    if (ready[0] >= 0) close(ready[0]);
    ready[0] = -1;
    accepting = true;
    // Several connections at once to one engine keep their old sharing.
    holding = canHandOff && maxconnects == 1;
    AddFileEvent(unsigned(listener.FileDescriptor()), true, false, acceptCallback.get());
    SetExtraEngine(kind == kExtra);
    return true;
  }
  switch (kind) {
    case kAccepting: acceptingEnginePid = pid; break;
    case kExtra: extraEngines.push_back(pid); break;
    case kSpare: spares.push_back(pid); break;
  }
  CountEngines();
  return true;
}

unsigned int ZnNetBIOSControllerTCPIP::EnginesToForkAhead(unsigned int waiting, unsigned int accepting,
                                                          unsigned int extras, unsigned int engines,
                                                          unsigned int maxEngines) {
  if (waiting <= accepting || extras >= kMaxExtraEngines || engines + 1 >= maxEngines) return 0;
  return std::min({waiting - accepting, kMaxExtraEngines - extras, maxEngines - engines - 1});
}

unsigned int ZnNetBIOSControllerTCPIP::AcceptQueueLength() const {
  const int fd = listener.FileDescriptor();
  if (fd < 0) return 0;
  // Of a listening socket, Linux reports the accept queue's length here.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state != TCP_LISTEN) return 0;
  return info.tcpi_unacked;
}

void ZnNetBIOSControllerTCPIP::ForkAhead() {
  if (role != sessionManager || acceptingEnginePid < 0 || !the_smbserver_process) return;
  const unsigned int accepting = (acceptingEnginePid > 0 ? 1 : 0) + unsigned(extraEngines.size());
  unsigned int more =
      EnginesToForkAhead(AcceptQueueLength(), accepting, unsigned(extraEngines.size()), EnginesInUse(), maxEngines);
  // A forked child leaves the loop as an engine.
  for (; more > 0 && role == sessionManager; --more) {
    if (!ForkEngine(kExtra)) return;
  }
}

void ZnNetBIOSControllerTCPIP::StopAccepting() {
  accepting = false;
  if (extraIdleArmed) {
    extraIdleArmed = false;
    RemoveTimeoutEvent(extraIdleDue, extraIdleCallback.get());
  }
  StopListening();
  BabySit();
  if (circuits.Empty()) {
    acceptingEnginePid = -1;
    StepShutdown();
  }
}

void ZnNetBIOSControllerTCPIP::SetExtraEngine(bool extra) {
  extraEngine = extra;
  if (extra && role == sessionEngine && accepting && !extraIdleArmed) ArmExtraIdle();
}

void ZnNetBIOSControllerTCPIP::ArmExtraIdle() {
  if (!extraIdleCallback)
    extraIdleCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::extraidleCB);
  acceptedSinceIdle = false;
  extraIdleDue = Later(Now(), kExtraIdleMillis);
  AddTimeoutEvent(extraIdleDue, extraIdleCallback.get());
  extraIdleArmed = true;
}

void ZnNetBIOSControllerTCPIP::extraidleCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  if (dispatch == ZnEvent::Removed) return;
  extraIdleArmed = false;
  if (role != sessionEngine || !accepting) return;
  if (acceptedSinceIdle) {
    ArmExtraIdle();
    return;
  }
  StopAccepting();
}

int64_t ZnNetBIOSControllerTCPIP::StartupClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool ZnNetBIOSControllerTCPIP::AdmitStartup(const ZnInetAddr& client, ZnStartupTable::Place& place) {
  place = ZnStartupTable::Place{};
  if (role != sessionEngine || !startups) return true;
  const ZnStartupTable::Admission admission = startups->Admit(client.AsUint32(), long(getpid()), StartupClock());
  if (admission.refused != ZnStartupTable::kNotRefused) {
    // Only the address and the bounds, so that a flood from one address
    // repeats one line.
    ZnError limit;
    ZnOSStream text;
    if (admission.refused == ZnStartupTable::kAddressBound) {
      text << client.AsString(false) << ZnUniString(" holds ") << startups->PerSource()
           << ZnUniString(" connections that have not logged on, the limit for one client address");
    } else {
      text << ZnUniString("all ") << startups->Total()
           << ZnUniString(" places for connections that have not logged on are taken, and ") << client.AsString(false)
           << ZnUniString(" holds too many of them to take one from another client address");
    }
    limit.Set(text);
    Log9404(limit);
    return false;
  }
  place = admission.place;
  if (admission.displaced > 0) kill(pid_t(admission.displaced), SIGUSR2);
  return true;
}

void ZnNetBIOSControllerTCPIP::displacedCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  if (dispatch == ZnEvent::Removed || role != sessionEngine || !startups) return;
  ZnDList<ZnNetBIOSCircuit*> copy(circuits);
  ZnDListIterator<ZnNetBIOSCircuit*> it(copy);
  while (it++) {
    if (IsCircuit(*it.Current())) static_cast<ZnNetBIOSCircuitTCPIP*>(*it.Current())->DropIfDisplaced();
  }
}

void ZnNetBIOSControllerTCPIP::sighupCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) {
  if (role != sessionManager || acceptingEnginePid == -1 || !the_smbserver_process) return;
  ZnDVector<long> senders;
  // With senders missing, one of them may have been the accepting engine.
  const bool complete = the_smbserver_process->SignalSenders(SIGHUP, senders);
  bool byEngine = !complete;
  bool primaryFull = !complete;
  for (unsigned int i = 0; i < senders.Size(); ++i) {
    if (the_smbserver_process->Children().IsMember(senders[i])) byEngine = true;
    if (senders[i] == acceptingEnginePid) primaryFull = true;
  }
  // Anyone else's SIGHUP (log rotation habits send it) would leave an idle
  // engine behind that nothing ever ends.
  if (!byEngine) return;
  if (primaryFull || acceptingEnginePid == 0) {
    acceptingEnginePid = 0;
    BabySit();
  }
  ForkAhead();
}

void ZnNetBIOSControllerTCPIP::extradoneCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) {
  if (role != sessionManager || !the_smbserver_process) return;
  ZnDVector<long> senders;
  // Senders missing: any may have stopped, and one forked too many
  // gives up by itself.
  if (!the_smbserver_process->SignalSenders(unsigned(ExtraDoneSignal()), senders)) extraEngines.clear();
  for (unsigned int i = 0; i < senders.Size(); ++i)
    extraEngines.erase(std::remove(extraEngines.begin(), extraEngines.end(), senders[i]), extraEngines.end());
  ForkAhead();
}

int ZnNetBIOSControllerTCPIP::ExtraDoneSignal() { return SIGRTMIN + 2; }

void ZnNetBIOSControllerTCPIP::WatchParent() {
  StopWatchingParent();
  if (!the_smbserver_process) return;
  bool ended = false;
  parentWatch = the_smbserver_process->WatchParent(ended);
  if (ended) {
    ParentGone();
    return;
  }
  if (parentWatch >= 0) {
    if (!parentCallback)
      parentCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::parentdiedCB);
    AddFileEvent(unsigned(parentWatch), true, false, parentCallback.get());
    return;
  }
  if (!parentPollCallback)
    parentPollCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::parentpollCB);
  parentPollDue = Later(Now(), kParentPollMillis);
  AddTimeoutEvent(parentPollDue, parentPollCallback.get());
  parentPollArmed = true;
}

void ZnNetBIOSControllerTCPIP::StopWatchingParent() {
  if (parentWatch >= 0) {
    RemoveFileEvent(unsigned(parentWatch), true, false, parentCallback.get());
    close(parentWatch);
    parentWatch = -1;
  }
  if (parentPollArmed) {
    parentPollArmed = false;
    RemoveTimeoutEvent(parentPollDue, parentPollCallback.get());
  }
}

void ZnNetBIOSControllerTCPIP::parentdiedCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  if (dispatch == ZnEvent::Removed) return;
  ParentGone();
}

void ZnNetBIOSControllerTCPIP::parentpollCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  if (dispatch == ZnEvent::Removed) return;
  parentPollArmed = false;
  if (the_smbserver_process && the_smbserver_process->ParentEnded()) {
    ParentGone();
    return;
  }
  parentPollDue = Later(Now(), kParentPollMillis);
  AddTimeoutEvent(parentPollDue, parentPollCallback.get());
  parentPollArmed = true;
}

// The process ends through its own shutdown, with nobody left to step it
// further: what it holds is let go at once and its circuits get a bound.
void ZnNetBIOSControllerTCPIP::ParentGone() {
  StopWatchingParent();
  if (parentGone) return;
  parentGone = true;
  acceptingEnginePid = -1;
  accepting = false;
  StopListening();
  if (shutdownState == 0) StepShutdown();
  if (circuits.Empty()) return;
  if (!orphanCallback) orphanCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::orphangraceCB);
  AddTimeoutEvent(Later(Now(), kOrphanGraceMillis), orphanCallback.get());
}

void ZnNetBIOSControllerTCPIP::orphangraceCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  if (dispatch == ZnEvent::Removed) return;
  if (shutdownState == 1) StepShutdown();
}

void ZnNetBIOSControllerTCPIP::StopListening() {
  if (role == connectionManager) return;
  const int fd = listener.FileDescriptor();
  if (fd < 0) return;
  RemoveFileEvent(unsigned(fd), true, true, acceptCallback.get());
  listener.Close();
}

void ZnNetBIOSControllerTCPIP::enginedeadCB(ZnCallback<ZnUnixProcess::child_info>*, ZnUnixProcess::child_info info) {
  if (info.exitStatus == 42) {
    if (!restarting) {
      restarting = true;
      ExitServer();
    }
    return;
  }
  if (role != sessionManager) return;
  CountEngines();
  if (engineCount && engineCount->refused.load() > 0 && EnginesInUse() < maxEngines) EndRefusals();
  // An engine that ended without letting go of its places.
  if (startups) startups->ReleaseProcess(info.pid);
  // What a dead engine held in the lock daemon is freed now, not when the
  // daemon's pings find it gone. One that ended by itself gave it back.
  if (info.signal != 0 || info.exitStatus != 0) {
    unsigned int lockPort = 0;
    ZnSMBConfig::GetValue(ZnUniString("smbserver/lock/port"), lockPort, 1, 65535);
    ZnLockManager::TellProcessEnded(lockPort);
  }
  extraEngines.erase(std::remove(extraEngines.begin(), extraEngines.end(), info.pid), extraEngines.end());
  spares.erase(std::remove(spares.begin(), spares.end(), info.pid), spares.end());
  CountEngines();
  if (acceptingEnginePid == -1) return;
  // The accepting engine is replaced; so is a missing one (after a failed
  // fork or at the engine limit) once any engine has ended.
  if (info.pid == acceptingEnginePid || acceptingEnginePid == 0) {
    acceptingEnginePid = 0;
    BabySit();
  }
  // Room under the engine limit may have been what connections waited for.
  ForkAhead();
  ForkSpares();
}

void ZnNetBIOSControllerTCPIP::shutdownchilddiedCB(ZnCallback<ZnUnixProcess::child_info>*,
                                                   ZnUnixProcess::child_info info) {
  if (info.exitStatus == 42) restarting = true;
  // A session manager that was killed could not take its pid file along,
  // and its id may soon name another process.
  ForgetPidFile(info.pid);
  ZnStopNetBIOSNameServingIP(*this, false);
}

void ZnNetBIOSControllerTCPIP::restartCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  if (dispatch == ZnEvent::Removed) return;
  restarting = true;
  ExitServer();
}

void ZnNetBIOSControllerTCPIP::keepaliveCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  if (dispatch == ZnEvent::Removed) return;
  keepaliveArmed = false;
  FlushLogStreams();
  ZnDList<ZnNetBIOSCircuit*> copy(circuits);
  ZnDListIterator<ZnNetBIOSCircuit*> it(copy);
  while (it++) {
    auto* circuit = static_cast<ZnNetBIOSCircuitTCPIP*>(*it.Current());
    if (!IsCircuit(circuit)) continue;
    auto* keepalive = new ZnNetBIOSMessage;
    keepalive->Allocate(0);
    circuit->send(ZnNetBIOSCircuitTCPIP::sessionKeepalive, keepalive);
  }
  if (!circuits.Empty()) ArmKeepalive();
}

void ZnNetBIOSControllerTCPIP::shutdownCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) {
  acceptingEnginePid = -1;
  StepShutdown();
}

void ZnNetBIOSControllerTCPIP::StepShutdown() {
  // No engine is forked and none accepts once shutting down.
  StopListening();
  switch (shutdownState) {
    case 0:
      shutdownState = 1;
      Shutdown(graceful, nullptr);
      return;
    case 1:
      shutdownState = 2;
      Shutdown(immediate, nullptr);
      return;
    default: Log9440(); ExitProcess(10);
  }
}

int ZnNetBIOSControllerTCPIP::Shutdown(shutdownMethod method, ZnNetBIOSCircuit* circuit) {
  if (circuit) {
    if (IsCircuit(circuit)) circuit->Shutdown(method);
    return 1;
  }
  ZnDList<ZnNetBIOSCircuit*> copy(circuits);
  ZnDListIterator<ZnNetBIOSCircuit*> it(copy);
  while (it++) {
    if (IsCircuit(*it.Current())) (*it.Current())->Shutdown(method);
  }
  return 1;
}

void ZnNetBIOSControllerTCPIP::ExitServer() {
  shutdownState = 1;
  // No engine is forked for a session manager on its way out.
  if (role == sessionManager) acceptingEnginePid = -1;
  StopListening();
  Shutdown(graceful, nullptr);
}

void ZnNetBIOSControllerTCPIP::RestartServer(const ZnTimeVal& when) {
  if (!restartCallback) restartCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::restartCB);
  AddTimeoutEvent(when, restartCallback.get());
}

void ZnNetBIOSControllerTCPIP::Remove(ZnNetBIOSCircuit* circuit) {
  if (!IsCircuit(circuit)) return;
  circuits.Remove(circuit);
  auto* tcp = static_cast<ZnNetBIOSCircuitTCPIP*>(circuit);
  handOffQueue.erase(std::remove(handOffQueue.begin(), handOffQueue.end(), tcp), handOffQueue.end());
  server_stats.Count(ZnSMBServerStats::kCircuitsInUse, -1);
  tcp->Detach();
  Retire(circuit);
  if (role != sessionEngine || accepting || !circuits.Empty()) return;
  // Forking an engine costs more than the connection it serves: one that
  // is idle and whole takes the next connection that logs on.
  if (connectionsTaken > 0 && connectionsTaken < kMaxConnectionsTaken && shutdownState == 0 && !parentGone &&
      ready[0] >= 0 && the_smbserver_process && the_smbserver_process->NumberOfChildren() == 0) {
    spare = true;
    TellManager(-long(getpid()));
    OfferSelf();
    ArmSpareIdle();
    return;
  }
  EndWhenChildrenDone();
}

void ZnNetBIOSControllerTCPIP::ArmSpareIdle() {
  if (!spareIdleCallback)
    spareIdleCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::spareidleCB);
  spareIdleDue = Later(Now(), kSpareIdleMillis);
  AddTimeoutEvent(spareIdleDue, spareIdleCallback.get());
  spareIdleArmed = true;
}

void ZnNetBIOSControllerTCPIP::spareidleCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  spareIdleArmed = false;
  if (dispatch == ZnEvent::Removed || !spare || shutdownState != 0) return;
  // Beyond those the session manager keeps, an engine that waited long
  // enough ends.
  if (!engineCount || engineCount->spares.load() <= kSpareEngines) {
    ArmSpareIdle();
    return;
  }
  spare = false;
  if (ownOffer >= 0) {
    RemoveFileEvent(unsigned(ownOffer), true, false, offerCallback.get());
    close(ownOffer);
    ownOffer = -1;
  }
  TellManager(long(getpid()));
  EndWhenChildrenDone();
}

void ZnNetBIOSControllerTCPIP::EndWhenChildrenDone() {
  // A print job handed to a helper is not waited for: ending the engine
  // now would end the helper with it, and the job.
  if (shutdownState == 0 && the_smbserver_process && the_smbserver_process->NumberOfChildren() > 0) {
    if (lingerArmed) return;
    if (!lingerCallback) lingerCallback = std::make_unique<EventCallback>(this, &ZnNetBIOSControllerTCPIP::lingerCB);
    lingerDue = Later(Now(), kLingerPollMillis);
    AddTimeoutEvent(lingerDue, lingerCallback.get());
    lingerArmed = true;
    return;
  }
  acceptingEnginePid = -1;
  StepShutdown();
}

void ZnNetBIOSControllerTCPIP::lingerCB(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch dispatch) {
  lingerArmed = false;
  if (dispatch == ZnEvent::Removed || shutdownState != 0 || accepting || !circuits.Empty()) return;
  EndWhenChildrenDone();
}

int ZnNetBIOSControllerTCPIP::EventLoop() {
  ZnUnixProcess::LoopSignals signals;
  server_stats.ItsTime(nullptr, ZnEvent::Happened, this);
  for (;;) {
    Bury();
    if (shutdownState != 0 && circuits.Empty()) break;
    if (the_smbserver_process && the_smbserver_process->ProcessSignals()) continue;
    if (Turn() == kTurnDone) continue;
    ZnUnixError failure;
    FailedWaitError(failure);
    Log9402(failure);
    ExitProcess(10);
  }
  ZnStopNetBIOSNameServingIP(*this, restarting);
  StopServerStats();
  signals.End();
  Bury();
  if (the_smbserver_process) the_smbserver_process->Infanticide(true);
  return restarting ? 42 : 0;
}

ZnUniString ZnNetBIOSControllerTCPIP::SessionAddressPath() const {
  ZnUniString path;
  if (!ZnSMBConfig::GetValue(kSessionAddressKey, path)) return ZnUniString();
  return path;
}

void ZnNetBIOSControllerTCPIP::SetSessionAddress(const ZnInetAddr& address) {
  const ZnUniString path = SessionAddressPath();
  if (!path.Length()) return;
  const ZnByteBuffer host = address.AsString(false).AsEncoding(ZnSysEncoding::inetaddr, ZnSysEncoding::inetaddropt);
  char text[256];
  const int n = std::snprintf(text, sizeof text, "%.*s:%u", int(host.Length()),
                              reinterpret_cast<const char*>(host.Data()), address.GetPort());
  if (n <= 0 || size_t(n) >= sizeof text) return;
  // The text and its terminating zero byte.
  ReplaceFile(FileSystemBytes(path), text, size_t(n) + 1);
}

void ZnNetBIOSControllerTCPIP::ForgetSessionAddress() {
  sessionAddress = ZnInetAddr();
  sessionStamp = Stamp();
  const ZnUniString path = SessionAddressPath();
  if (path.Length()) ReplaceFile(FileSystemBytes(path), "", 0);
}

const ZnInetAddr& ZnNetBIOSControllerTCPIP::SessionAddress() {
  const ZnUniString path = SessionAddressPath();
  const ZnByteBuffer bytes = FileSystemBytes(path);
  const int fd = path.Length() ? open(AsPath(bytes), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  Stamp now;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    now.valid = true;
    now.inode = uint64_t(st.st_ino);
    now.seconds = int64_t(st.st_mtim.tv_sec);
    now.nanoseconds = int64_t(st.st_mtim.tv_nsec);
    now.size = int64_t(st.st_size);
  }
  if (sessionAddress.GetPort() != 0 && now == sessionStamp) {
    if (fd >= 0) close(fd);
    return sessionAddress;
  }
  // Changed or never read: what the file says now, or nothing.
  sessionStamp = now;
  sessionAddress = ZnInetAddr();
  if (!now.valid) {
    if (fd >= 0) close(fd);
    return sessionAddress;
  }
  unsigned char buffer[200];
  ssize_t got = 0;
  for (;;) {
    got = read(fd, buffer, sizeof buffer);
    if (got >= 0 || errno != EINTR) break;
  }
  close(fd);
  if (got < 3) return sessionAddress;
  const void* zero = std::memchr(buffer, 0, size_t(got));
  if (!zero) return sessionAddress;
  ZnByteBuffer textBytes;
  textBytes.SetLength(uint32_t(static_cast<const unsigned char*>(zero) - buffer));
  if (textBytes.Length()) std::memcpy(textBytes.WritableData(), buffer, textBytes.Length());
  const ZnUniString text = ZnUniString::CreateFrom(textBytes, kLatin1, 0);
  const uint32_t colon = text.SearchFrom(0, uint16_t(':'));
  if (colon == 0xFFFFFFFF) return sessionAddress;
  ZnInetAddr parsed;
  if (!parsed.FromString(text.SubString(0, colon), false)) return sessionAddress;
  parsed.Port(text.SubString(colon + 1, 0xFFFFFFFF).AsUint32());
  sessionAddress = parsed;
  return sessionAddress;
}

ZnUniString ZnNetBIOSControllerTCPIP::PidFilePath() const {
  const ZnUniString& profile = ZnSMBConfig::configfile;
  const uint32_t slash = profile.SearchReverseFrom(profile.Length(), ZnUniString("/"));
  const ZnUniString directory = slash == 0xFFFFFFFF ? ZnUniString(".") : profile.SubString(0, slash);
  return directory + ZnUniString("/qlnd.pid");
}

void ZnNetBIOSControllerTCPIP::WritePidFile() {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%u\n", unsigned(getpid()));
  pidFileWritten = ReplaceFile(FileSystemBytes(PidFilePath()), text, size_t(n));
}

void ZnNetBIOSControllerTCPIP::ForgetPidFile(long pid) {
  const ZnByteBuffer path = FileSystemBytes(PidFilePath());
  const int fd = open(AsPath(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char text[32];
  ssize_t got;
  do {
    got = read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got <= 0) return;
  text[got] = 0;
  char expected[32];
  std::snprintf(expected, sizeof expected, "%u\n", unsigned(pid));
  // A new daemon's file stays.
  if (std::strcmp(text, expected) == 0) unlink(AsPath(path));
}

void ZnNetBIOSControllerTCPIP::RemovePidFile() {
  if (!pidFileWritten) return;
  unlink(AsPath(FileSystemBytes(PidFilePath())));
  pidFileWritten = false;
}
