/*
 * Finds the servers that check passwords for the authentication-server method and chooses among
 * them. LocateAll resolves each configured name through LookupAuthServer, which tries WINS,
 * broadcast and then DNS, and collects the results in authserverlist; FindFirstServer may reorder
 * that list, and LookForAServer and AuthserverCycle pick from it. Queries are asynchronous but
 * waited for in a private event loop, whose exit code carries the outcome. The callbacks share
 * their state through statics, so one lookup must finish before the next starts.
 */
#include "server/ZnAuthServer.h"

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "netbios/ZnNBTNameQuery.h"
#include "server/ZnAuthentication.h"
#include "system/ZnDNSCache.h"
#include "system/ZnEventLoop.h"

// Serves two purposes: during a lookup it is the candidate that the callbacks fill in, afterwards
// the server in use. authservername goes with it and must change together with it.
ZnMachine ZnAuthServer::authserver;
ZnUniString ZnAuthServer::authservername;
// Order matters: the head is the default server, and cycling follows the list.
// AddToAuthMachineList keeps addresses unique.
ZnDList<ZnAuthServer::AuthMachine> ZnAuthServer::authserverlist(5);
ZnUniString ZnAuthServer::authservernamelist;
// The head of the list as LocateAll left it, to which AuthserverCycle wraps round when cyclemode
// is not 1.
ZnMachine ZnAuthServer::firstserver;
ZnUniString ZnAuthServer::firstservername;
// Empty until AuthserverCycle starts a round, then the name at which that round is over.
ZnUniString ZnAuthServer::endcycle;
// query and eventloop exist between StartLoop and EndLoop and are null otherwise.
ZnNBTNameQuery* ZnAuthServer::query = nullptr;
ZnEventLoop* ZnAuthServer::eventloop = nullptr;

namespace {

constexpr unsigned int kSessionPort = 139;

// Answers of the last name query still waiting for their node-status probe.
ZnDList<ZnInetAddr> pending(4);

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. A missing or
// out-of-range setting gives 400 ms.
ZnTimeVal LookupDelay() {
  int ms = 400;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/authentication/server/lookupdelay"), ms, 100, 9999))
    ms = 400;
  return ZnTimeVal(static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1000);
}

uint32_t LookupRetries() {
  int retries = 0;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/authentication/server/lookupretries"), retries, 0, 999))
    retries = 0;
  return static_cast<uint32_t>(retries);
}

// The configured WINS servers' first addresses, when the WINS client is on.
ZnDList<ZnInetAddr> WinsServers() {
  ZnDList<ZnInetAddr> out(4);
  int run = 0;
  // An empty result makes LookupAuthServer skip its WINS stage.
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/naming/wins/client/run"), run, 0, 1) || run != 1)
    return out;
  ZnDList<ZnUniString> names(4);
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/netbios/ip/naming/wins/client/servers"), names, 0, 999)) return out;
  ZnDListIterator<ZnUniString> it(names);
  while (it++) {
    ZnDList<ZnInetAddr> found(2);
    // A server name that does not resolve is left out without failing the others.
    if (ZnDNS::GetAddressList(*it.Current(), found, false) == ZnDNSCache::kFound && !found.Empty())
      out.Insert(*Member(0, found));
  }
  return out;
}

// Works on a copy, so the caller's address keeps its own port.
ZnInetAddr SessionAddress(const ZnInetAddr& address) {
  ZnInetAddr a(address);
  a.Port(kSessionPort);
  return a;
}

// Anything other than digits and dots is rejected before parsing, so a host name is never taken
// for an address.
bool IsDottedAddress(const ZnUniString& name, ZnInetAddr& address) {
  for (uint32_t i = 0; i < name.Length(); ++i) {
    const uint16_t c = name.CharAt(i);
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return address.FromString(name, false);
}

// "files.example.org" gives "files"; a name without a dot comes back whole.
ZnUniString FirstLabel(const ZnUniString& name) {
  for (uint32_t i = 0; i < name.Length(); ++i) {
    if (name.CharAt(i) == '.') return name.SubString(0, i);
  }
  return name;
}

// The name every SMB server answers to on the session port (RFC 1001
// callers that know only an address use it).
ZnUniString AnyServer() { return ZnUniString("*SMBSERVER"); }

// What to call a server whose own name could not be learnt: a configured
// address has no name to fall back on, since its first label ("192") names
// nobody; a host name's first label is its likely NetBIOS name.
ZnUniString UnlearntName(const ZnUniString& configured) {
  ZnInetAddr unused;
  return IsDottedAddress(configured, unused) ? AnyServer() : FirstLabel(configured);
}

bool StartsWith(const ZnUniString& text, const ZnUniString& prefix) {
  return text.Length() >= prefix.Length() && text.SubString(0, prefix.Length()) == prefix;
}

}  // namespace

bool ZnAuthServer::StartLoop() {
  // Calling this again keeps the running loop and query. After EndLoop a new pair is built, and
  // the retry and delay settings are read afresh.
  if (eventloop != nullptr) return true;
  eventloop = new ZnEventLoop(nullptr);
  query = new ZnNBTNameQuery(eventloop, 0);
  query->SetDefaults(LookupRetries(), LookupDelay());
  return true;
}

void ZnAuthServer::EndLoop() {
  // The query was built on the event loop, so it goes first. Clearing both pointers makes a second
  // call harmless and lets StartLoop build them again.
  delete query;
  query = nullptr;
  delete eventloop;
  eventloop = nullptr;
}

// Returns 1 if at least one server was recorded, and then makes the first one current. A name
// configured twice appears twice in authservernamelist but is looked up once.
int ZnAuthServer::LocateAll(const ZnDList<ZnUniString>& names) {
  authserverlist.Flush();
  authservernamelist = ZnUniString();
  ZnDList<ZnUniString> seen(4);
  ZnDListIterator<ZnUniString> it(const_cast<ZnDList<ZnUniString>&>(names));
  while (it++) {
    const ZnUniString& name = *it.Current();
    // Log texts put the list straight before their next word.
    authservernamelist = authservernamelist + name + ZnUniString(", ");
    if (seen.IsMember(name)) continue;
    seen.Insert(name);
    authservername = name;
    // A new machine instead of a rename drops the address of the previous name; LookupAuthServer
    // does nothing when the address is already set.
    authserver = ZnMachine(FirstLabel(name), ZnMachine::kInternetGroup);
    LookupAuthServer();
  }
  if (authserverlist.Empty()) return 0;
  const AuthMachine* first = Member(0, authserverlist);
  firstserver = first->machine;
  firstservername = first->name;
  // The lookups leave the last candidate in authserver, so the first server is put back.
  authserver = firstserver;
  authservername = firstservername;
  return 1;
}

// Resolves authservername and adds what it finds to authserverlist; there is no return value, so
// callers look at the list. Each path past the first check ends in EndLoop.
void ZnAuthServer::LookupAuthServer() {
  if (ZnAuthentication::authmethod != ZnAuthentication::kAuthServer || authserver.Address().AsUint32() != 0) return;
  StartLoop();
  pending.Flush();

  // A configured address is the server itself: no other host may answer for it.
  ZnInetAddr direct;
  if (IsDottedAddress(authservername, direct)) {
    authserver = ZnMachine(ZnUniString(""), ZnMachine::kServer);
    ZnInetAddr at = SessionAddress(direct);
    authserver.Name(at);
    ZnMachine probe(ZnUniString(""), ZnMachine::kWorkstation);
    probe.Name(at);
    // An accepted request hands the callback over, and the callback deletes itself when it runs.
    // If the request is refused it must be deleted here. The handler is then called directly as if
    // unanswered, so the configured address is still recorded, under the name *SMBSERVER.
    auto* cb = new ZnStaticCallback<bool>(&LookupAuthServerNSCB);
    if (query->NodeStatus(probe, cb, -1, ZnTimeVal(0, 0), false)) {
      eventloop->EnterEventLoop();
    } else {
      delete cb;
      LookupAuthServerNSCB(nullptr, false);
    }
    EndLoop();
    return;
  }

  // Stages: WINS servers, then broadcast; each asks type 0x1C, then 0x20.
  const ZnDList<ZnInetAddr> wins = WinsServers();
  for (int stage = 0; stage < 2; ++stage) {
    const ZnDList<ZnInetAddr>& to = stage == 0 ? wins : query->BroadcastAddresses();
    if (to.Empty()) continue;
    // The WINS stage may have left the type at 0x20, so each stage starts again from 0x1C.
    authserver.NameType(ZnMachine::kInternetGroup);
    for (int type = 0; type < 2; ++type) {
      auto* cb = new ZnStaticCallback<bool>(&LookupAuthServerCB);
      if (!query->Lookup(authserver, to, cb, -1, ZnTimeVal(0, 0), false)) {
        delete cb;
        // A query that could not be sent ends this stage, not the whole lookup.
        break;
      }
      // 0: found and recorded; 1: unanswered (the callback moved 0x1C to 0x20).
      if (eventloop->EnterEventLoop() == 0) {
        EndLoop();
        return;
      }
    }
  }

  // DNS stage.
  ZnDList<ZnInetAddr> found(2);
  // DNS gives an address but no NetBIOS name, so a node-status probe asks the host for it. If the
  // probe goes unanswered, the server is recorded under the first label of its configured name.
  if (ZnDNS::GetAddressList(authservername, found, false) == ZnDNSCache::kFound && !found.Empty()) {
    ZnInetAddr at = SessionAddress(*Member(0, found));
    authserver.Name(at);
    authserver.NameType(ZnMachine::kServer);
    ZnMachine probe(ZnUniString(""), ZnMachine::kWorkstation);
    probe.Name(at);
    auto* cb = new ZnStaticCallback<bool>(&LookupAuthServerNSCB);
    if (query != nullptr && query->NodeStatus(probe, cb, -1, ZnTimeVal(0, 0), false)) {
      eventloop->EnterEventLoop();
    } else {
      delete cb;
      ZnInetAddr none(at);
      none.Port(0);
      authserver.Name(none);
    }
  }
  EndLoop();
}

// Ends the wait with 0 once a server is recorded and with 1 to make LookupAuthServer try the next
// type or stage.
void ZnAuthServer::LookupAuthServerCB(ZnCallback<bool>* callback, bool answered) {
  delete callback;
  if (!answered) {
    if (authserver.Type() == ZnMachine::kInternetGroup) {
      authserver.NameType(ZnMachine::kServer);
      eventloop->ExitEventLoop(1);
      return;
    }
    eventloop->ExitEventLoop(1);
    return;
  }
  if (!query->LookupResults(pending)) {
    eventloop->ExitEventLoop(1);
    return;
  }
  // Copied before the removal, because Member points at the element inside the list.
  const ZnInetAddr first = SessionAddress(*Member(0, pending));
  pending.Remove(*Member(0, pending));
  ZnInetAddr at(first);
  authserver.Name(at);
  // A 0x1C answer lists addresses of a group without saying which machine is which, so each one is
  // probed for its name. A 0x20 answer already belongs to the named server and is recorded
  // directly.
  if (authserver.Type() == ZnMachine::kInternetGroup) {
    ZnMachine probe(ZnUniString(""), ZnMachine::kWorkstation);
    probe.Name(at);
    auto* cb = new ZnStaticCallback<bool>(&LookupAuthServerNSCB);
    // Returns with the loop still running; LookupAuthServerNSCB ends it after the last probe.
    if (query->NodeStatus(probe, cb, -1, ZnTimeVal(0, 0), false)) return;
    delete cb;
  }
  AddToAuthMachineList();
  eventloop->ExitEventLoop(0);
}

// Records the probed address whether or not the host answered, then probes the next pending one.
// The loop ends when no probe is outstanding, so a single wait in LookupAuthServer covers the
// whole group.
void ZnAuthServer::LookupAuthServerNSCB(ZnCallback<bool>* callback, bool answered) {
  delete callback;
  if (!answered) {
    authserver.Name(UnlearntName(authservername), ZnMachine::kServer);
    AddToAuthMachineList();
  } else {
    ZnDList<ZnMachine> names(8);
    query->NodeStatusResults(names);
    const ZnMachine* server = nullptr;
    const ZnMachine* domain = nullptr;
    ZnDListIterator<ZnMachine> it(names);
    // Takes the first name of each type and stops once it has both; a server name is preferred to
    // a group name.
    while (it++ && (server == nullptr || domain == nullptr)) {
      if (server == nullptr && it.Current()->Type() == ZnMachine::kServer) server = it.Current();
      if (domain == nullptr && it.Current()->Type() == ZnMachine::kInternetGroup) domain = it.Current();
    }
    const ZnUniString configured = authservername;
    if (server != nullptr) {
      authserver = *server;
      AddToAuthMachineList();
    } else if (domain != nullptr) {
      authserver = *domain;
      // AddToAuthMachineList takes the entry's name from authservername, so the name is changed
      // for that call and then restored for the next probe. A server configured as "corp" is
      // listed as "corp1", which still starts with "corp" for the prefix test in FindFirstServer.
      authservername = configured + ZnUniString("1");
      AddToAuthMachineList();
      authservername = configured;
    } else {
      authserver.Name(UnlearntName(authservername), ZnMachine::kServer);
      AddToAuthMachineList();
    }
  }
  if (NextNodeStatus()) return;
  if (eventloop != nullptr) eventloop->ExitEventLoop(0);
}

// True means that a probe is under way and the loop must go on. An address whose probe cannot be
// sent is dropped and the next one tried.
bool ZnAuthServer::NextNodeStatus() {
  while (!pending.Empty() && query != nullptr) {
    ZnInetAddr at = SessionAddress(*Member(0, pending));
    pending.Remove(*Member(0, pending));
    // The answer does not carry the candidate along, so authserver must hold the probed address
    // before the request goes out.
    authserver.Name(at);
    ZnMachine probe(ZnUniString(""), ZnMachine::kWorkstation);
    probe.Name(at);
    auto* cb = new ZnStaticCallback<bool>(&LookupAuthServerNSCB);
    if (query->NodeStatus(probe, cb, -1, ZnTimeVal(0, 0), false)) return true;
    delete cb;
  }
  return false;
}

void ZnAuthServer::AddToAuthMachineList() {
  ZnDListIterator<AuthMachine> it(authserverlist);
  while (it++) {
    // The first entry for an address stays: two configured names that lead to the same host give
    // one entry, under the earlier name.
    if (it.Current()->machine.Address() == authserver.Address()) return;
  }
  AuthMachine entry;
  entry.name = authservername;
  entry.machine = authserver;
  authserverlist.Insert(entry);
}

// Asks the leading servers that came from the same configured name and moves the first to answer
// to the front. The run stops at the first name without the head's prefix: for "corp", "corp",
// "corp1", "backup" the first three are asked.
void ZnAuthServer::FindFirstServer() {
  if (authserverlist.Empty()) return;
  const ZnUniString head = Member(0, authserverlist)->name;
  ZnDList<ZnInetAddr> to(4);
  ZnDListIterator<AuthMachine> it(authserverlist);
  while (it++ && StartsWith(it.Current()->name, head)) to.Insert(it.Current()->machine.Address());
  // With a single server there is nothing to choose.
  if (to.Length() < 2) return;
  StartLoop();
  ZnMachine group(FirstLabel(head), ZnMachine::kInternetGroup);
  auto* cb = new ZnStaticCallback<bool>(&LookupAuthServerFFCB);
  if (query->Lookup(group, to, cb, -1, ZnTimeVal(0, 0), false)) {
    eventloop->EnterEventLoop();
  } else {
    delete cb;
  }
  EndLoop();
}

void ZnAuthServer::LookupAuthServerFFCB(ZnCallback<bool>* callback, bool answered) {
  delete callback;
  if (answered) {
    const ZnUniString who = query->Responder().AsString(false);
    ZnDListIterator<AuthMachine> it(authserverlist);
    while (it++) {
      if (it.Current()->machine.Address().AsString(false) == who) {
        // Copied because the flush below destroys the element that the iterator points at. For the
        // same reason the loop must break after the list is rebuilt. If B answers, A, B, C becomes
        // B, A, C.
        const AuthMachine chosen = *it.Current();
        ZnDList<AuthMachine> reordered(5);
        reordered.Insert(chosen);
        ZnDListIterator<AuthMachine> rest(authserverlist);
        while (rest++) {
          if (!(*rest.Current() == chosen)) reordered.Insert(*rest.Current());
        }
        authserverlist.Flush();
        ZnDListIterator<AuthMachine> copy(reordered);
        while (copy++) authserverlist.Insert(*copy.Current());
        break;
      }
    }
  }
  // Ends the wait with or without an answer; without one the list keeps its order.
  eventloop->ExitEventLoop(0);
}

// Takes the first listed server that answers a name query, asking each at its own address up to
// twice. Returns 1 with authserver and authservername set, or 0 with both unchanged.
int ZnAuthServer::LookForAServer() {
  EndLoop();
  StartLoop();
  int found = 0;
  ZnDListIterator<AuthMachine> it(authserverlist);
  while (found == 0 && it++) {
    const AuthMachine& entry = *it.Current();
    // No name service answers for the generic name: the connection itself
    // tells whether the server is there.
    if (entry.machine.TrimmedName() == AnyServer()) {
      authserver = entry.machine;
      authservername = entry.name;
      found = 1;
      break;
    }
    ZnDList<ZnInetAddr> to(1);
    to.Insert(entry.machine.Address());
    for (int attempt = 0; attempt < 2 && found == 0; ++attempt) {
      auto* cb = new ZnStaticCallback<bool>(&LookForAServerCB);
      const int sent = attempt == 0 ? query->Lookup(entry.machine, to, cb, -1, ZnTimeVal(0, 0), false)
                                    : query->Lookup(entry.machine, to, cb, -1, ZnTimeVal(0, 0), true);
      if (!sent) {
        delete cb;
        // A query that could not be sent uses up one of the two attempts.
        continue;
      }
      if (eventloop->EnterEventLoop() == 0) {
        authserver = entry.machine;
        authservername = entry.name;
        found = 1;
      }
    }
  }
  EndLoop();
  return found;
}

void ZnAuthServer::LookForAServerCB(ZnCallback<bool>* callback, bool answered) {
  delete callback;
  eventloop->ExitEventLoop(answered ? 0 : 1);
}

// Moves to the next server and returns 0 when the round is over. With cyclemode 1 a round starts
// at the head of the list and stops after the last entry. Otherwise it starts after the current
// server and wraps: with A, B, C, firstserver A and B current, the calls choose C, then A, then B,
// and the last returns 0 because B is where the round began.
int ZnAuthServer::AuthserverCycle() {
  const ZnUniString previous = authservername;
  authservername = ZnUniString();
  if (endcycle.Length() == 0 && ZnAuthentication::cyclemode == 1) {
    // Here endcycle merely marks the round as started, so that later calls step through the list
    // instead of going back to its head.
    endcycle = ZnUniString("endoflist");
    const AuthMachine* first = Member(0, authserverlist);
    if (first == nullptr) return 0;
    authserver = first->machine;
    authservername = first->name;
    return authservername == endcycle ? 0 : 1;
  }
  bool next = false;
  bool found = false;
  ZnDListIterator<AuthMachine> it(authserverlist);
  while (it++) {
    if (next) {
      authserver = it.Current()->machine;
      authservername = it.Current()->name;
      found = true;
      break;
    }
    // The entry after the first one with the previous name is taken on the next pass; if the
    // previous server was last, found stays false.
    if (it.Current()->name == previous) next = true;
  }
  if (endcycle.Length() == 0) endcycle = previous;
  if (!found) {
    // The list is used up and authservername stays empty, as cleared above, while authserver keeps
    // the last machine.
    if (ZnAuthentication::cyclemode == 1) return 0;
    authserver = firstserver;
    authservername = firstservername;
  }
  return authservername == endcycle ? 0 : 1;
}
