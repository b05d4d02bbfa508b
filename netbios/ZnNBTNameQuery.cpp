/*
 * Runs one NetBIOS name query or node status request at a time over its own UDP socket, with
 * resends and a final time-out. Lookup and NodeStatus prepare the state through Initialise, then
 * Start sends the packet and puts a read callback and a timer on the event loop. The first
 * datagram that passes Accepts is stored and ends the query with true; running out of retries ends
 * it with false. The results are read from the stored answer afterwards and stay there until the
 * next query is initialised.
 */
#include "netbios/ZnNBTNameQuery.h"

#include <sys/random.h>

#include <memory>

#include "foundation/ZnSmbEncoding.h"
#include "netbios/ZnNBTField.h"
#include "system/ZnEventLoop.h"
#include "system/ZnInterface.h"

namespace {

constexpr uint16_t kNameServicePort = 137;
constexpr unsigned int kSocketBuffer = 32768;
// A whole UDP datagram: a cut one would parse as something it is not.
constexpr long kReceiveSize = 65536;

// Avoids the previous id, so a late answer to the last query does not match the new one. After
// four failed or repeated draws it falls back to previous + 1, which wraps from 65535 to 0.
uint16_t FreshTransactionId(uint16_t previous) {
  uint16_t id = 0;
  for (int tries = 0; tries < 4; ++tries) {
    if (getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id) && id != previous) return id;
  }
  return static_cast<uint16_t>(previous + 1);
}

// The asterisk and 14 zeros fill the 15 characters of a NetBIOS name; the type supplies the
// sixteenth byte.
ZnMachine WildcardName() {
  ZnUniString name("*");
  for (int i = 0; i < 14; ++i) name.Append(uint16_t{0});
  return ZnMachine(name, ZnMachine::kWorkstation);
}

bool IsWildcard(const ZnMachine& name) { return name.PaddedName().Length() > 0 && name.PaddedName().CharAt(0) == '*'; }

// An empty name counts as blank too, since the loop then finds nothing to object to.
bool IsBlank(const ZnMachine& machine) {
  const ZnUniString& name = machine.PaddedName();
  for (uint32_t i = 0; i < name.Length(); ++i) {
    if (name.CharAt(i) != ' ') return false;
  }
  return true;
}

// Calls f on the elements in turn until it returns false. The iterator takes a non-const list,
// hence the cast; f gets a reference it could write through, so it must treat elements of a const
// list as read-only.
template <class T>
void ForEach(const ZnDList<T>& list, auto&& f) {
  ZnDListIterator<T> it(const_cast<ZnDList<T>&>(list));
  while (it++) {
    if (!f(*it.Current())) return;
  }
}

}  // namespace

ZnNBTNSDatagram ZnNBTNameQueryRequest(uint16_t id, const ZnMachine& name, uint16_t qtype, bool recursion,
                                      bool broadcast) {
  ZnNBTNSDatagram p;
  p.trn_id(id);
  p.opcode(ZnNBTNSDatagram::kQuery);
  p.rd(recursion ? 1 : 0);
  p.b(broadcast ? 1 : 0);
  ZnNBTNSDatagramQuestion q;
  q.name(name);
  q.qtype(qtype);
  q.qclass(ZnNBTNSDatagramQuestion::kIN);
  ZnStructList<ZnNBTNSDatagramQuestion> questions;
  questions.Insert(q);
  p.questions(questions);
  p.SetCountsFromLists();
  return p;
}

// A request for local port 137 becomes 0, which lets the system pick a free port. The interfaces
// are read only here, so later changes to them go unseen; if they can't be listed, broadcasts_
// stays empty and broadcast lookups return 0.
ZnNBTNameQuery::ZnNBTNameQuery(ZnEventLoopBase* loop, uint16_t localPort)
    : loop_(loop),
      localPort_(localPort == kNameServicePort ? 0 : localPort),
      answers_(2),
      broadcasts_(4),
      netmasks_(4),
      destinations_(4) {
  SetDefaults(0, ZnTimeVal(1, 0));
  ZnDList<ZnNetworkInterface>* interfaces = nullptr;
  if (!ZnGetNetworkInterfaces(false, interfaces) || interfaces == nullptr) return;
  ForEach(*interfaces, [this](const ZnNetworkInterface& i) {
    if (i.IsBroadcastValid() && i.IsUp() && !i.IsLoopback() && !i.IsPrivate()) {
      // These two lists are filled in pairs, because FromDestination uses the same index for a
      // broadcast address and its netmask.
      broadcasts_.Insert(i.Broadcast());
      netmasks_.Insert(i.Netmask());
    }
    return true;
  });
}

// A query still pending is dropped without a call to its user callback.
ZnNBTNameQuery::~ZnNBTNameQuery() { RemoveCallbacks(true, true); }

void ZnNBTNameQuery::SetDefaults(uint32_t retries, const ZnTimeVal& timeout) {
  defaultRetries_ = retries;
  defaultTimeout_ = timeout;
}

// An open descriptor is taken to mean a fully set up socket, so each failed step closes it again
// and the next call starts afresh.
int ZnNBTNameQuery::OpenSocket() {
  if (FileDescriptor() >= 0) return 1;
  ZnInetAddr any;
  any.AddressAny();
  any.Port(localPort_);
  if (!Bind(ZnSocketAddress(any), Datagram, false, 0, false)) return 0;
  // Non-blocking keeps a read from stalling the event loop, and the system refuses sends to a
  // broadcast address without the broadcast option.
  if (!SetBlocking(false) || !SetBroadcast(true)) {
    Close();
    return 0;
  }
  if (GetReceiveBufferSize() < kSocketBuffer && !SetReceiveBufferSize(kSocketBuffer)) {
    Close();
    return 0;
  }
  if (GetTransmitBufferSize() < kSocketBuffer && !SetTransmitBufferSize(kSocketBuffer)) {
    Close();
    return 0;
  }
  if (!ZnSocket::LocalAddress(local_)) {
    Close();
    return 0;
  }
  return 1;
}

// A zero timeout or a negative retry count selects the default; zero retries is a real value and
// means a single send.
int ZnNBTNameQuery::Initialise(int32_t retries, const ZnTimeVal& timeout) {
  if (!OpenSocket()) return 0;
  timeout_ = timeout == ZnTimeVal(0, 0) ? defaultTimeout_ : timeout;
  retriesLeft_ = retries < 0 ? static_cast<int32_t>(defaultRetries_) : retries;
  answers_.Flush();
  transactionId_ = FreshTransactionId(transactionId_);
  return 1;
}

// If the first send fails, this returns 0 with no operation set, and the callback is not called.
// The two calls with a null callback do not handle events: they register the read event and the
// timer.
int ZnNBTNameQuery::Start(const ZnNBTNSDatagram& request, const ZnDList<ZnInetAddr>& destinations,
                          ZnCallback<bool>* callback, uint32_t operation) {
  ZnNBTNSDatagram packed(request);
  ZnPacket image;
  image.data = ZnByteBuffer(packed.Where(), packed.HowBig());
  // A query that replaces a pending one ends the old one without a callback.
  RemoveCallbacks(true, true);
  operation_ = kNone;
  userCallback_ = nullptr;
  if (!SendRequest(image, destinations)) return 0;
  ReadCB(nullptr, ZnEvent::Happened);
  TimeoutCB(nullptr, ZnEvent::Happened);
  operation_ = operation;
  userCallback_ = callback;
  return 1;
}

// The name is kept in asked_ because Accepts compares it with the name in the answer.
int ZnNBTNameQuery::Lookup(const ZnMachine& machine, const ZnDList<ZnInetAddr>& addresses, ZnCallback<bool>* callback,
                           int32_t retries, const ZnTimeVal& timeout, bool broadcast) {
  if (!Initialise(retries, timeout)) return 0;
  if (addresses.Empty()) return 0;
  asked_ = machine;
  return Start(ZnNBTNameQueryRequest(transactionId_, machine, ZnNBTNSDatagramQuestion::kNB, true, broadcast), addresses,
               callback, kNameQuery);
}

// Sends to the machine's own address. A blank name is replaced by the wildcard, which asks the
// host for its names without knowing one.
int ZnNBTNameQuery::NodeStatus(const ZnMachine& machine, ZnCallback<bool>* callback, int32_t retries,
                               const ZnTimeVal& timeout, bool broadcast) {
  if (!Initialise(retries, timeout)) return 0;
  asked_ = IsBlank(machine) ? WildcardName() : ZnMachine(machine.PaddedName(), machine.Type());
  ZnDList<ZnInetAddr> to(1);
  to.Insert(machine.Address());
  return Start(ZnNBTNameQueryRequest(transactionId_, asked_, ZnNBTNSDatagramQuestion::kNBSTAT, false, broadcast), to,
               callback, kNodeStatus);
}

// The -1 and the zero time select the values set through SetDefaults.
int ZnNBTNameQuery::BroadcastLookup(const ZnMachine& machine, ZnStaticCallback<bool>* callback) {
  return Lookup(machine, broadcasts_, callback, -1, ZnTimeVal(0, 0), false);
}

int ZnNBTNameQuery::BroadcastLookup(const ZnMachine& machine, ZnCallback<bool>* callback, int32_t retries,
                                    const ZnTimeVal& timeout) {
  return Lookup(machine, broadcasts_, callback, retries, timeout, true);
}

// Keeps its own copy of packet and destinations for the resends. When the caller passes
// destinations_ itself, the copy is skipped, since flushing would empty the list about to be read.
int ZnNBTNameQuery::SendRequest(const ZnPacket& request, const ZnDList<ZnInetAddr>& destinations) {
  request_ = request;
  if (&destinations != &destinations_) {
    destinations_.Flush();
    ForEach(destinations, [this](const ZnInetAddr& a) {
      destinations_.Insert(a);
      return true;
    });
  }
  return SendRequest();
}

// Stops at the first destination that fails and returns 0, though earlier ones have already been
// sent the packet. The port is set on a copy, leaving the stored addresses alone.
int ZnNBTNameQuery::SendRequest() {
  if (FileDescriptor() < 0) return 0;
  int result = 1;
  ForEach(destinations_, [this, &result](const ZnInetAddr& a) {
    ZnInetAddr to(a);
    to.Port(kNameServicePort);
    long count = 0;
    if (WriteMessage(request_.data.Data(), request_.HowBig(), count, to) != ioComplete) {
      result = 0;
      return false;
    }
    return true;
  });
  return result;
}

// Also called from inside the callbacks it deletes, so a caller running in one must not touch that
// callback object afterwards.
void ZnNBTNameQuery::RemoveCallbacks(bool read, bool timer) {
  if (read && readCallback_ != nullptr) {
    if (FileDescriptor() >= 0)
      loop_->RemoveFileEvent(static_cast<unsigned int>(FileDescriptor()), true, false, readCallback_);
    // Goes through the member on purpose: if the loop reported the removal, ReadCB has already
    // freed the object and cleared the field, and deleting null does nothing.
    delete readCallback_;
    readCallback_ = nullptr;
  }
  if (timer && timerCallback_ != nullptr) {
    Callback* callback = timerCallback_;
    // Removing a listed timer dispatches it with Removed, which deletes it.
    if (timerListed_) {
      timerListed_ = false;
      loop_->RemoveTimeoutEvent(due_, callback);
    }
    // Still set when the timer was no longer listed, as after it fired; then it has to be freed
    // here.
    if (timerCallback_ == callback) {
      delete callback;
      timerCallback_ = nullptr;
    }
  }
}

// Clears the state before the call, so a new query started inside the callback is not wiped when
// the callback returns.
void ZnNBTNameQuery::Dispatch(bool outcome) {
  ZnCallback<bool>* callback = userCallback_;
  operation_ = kNone;
  userCallback_ = nullptr;
  if (callback != nullptr) callback->Dispatch(outcome);
}

bool ZnNBTNameQuery::FromDestination(const ZnInetAddr& sender) const {
  bool found = false;
  ForEach(destinations_, [&](const ZnInetAddr& to) {
    if (to.AsUint32() == sender.AsUint32()) found = true;
    return !found;
  });
  if (found || operation_ != kNameQuery) return found;
  // A broadcast reaches the hosts of its subnet; only they may answer it.
  ForEach(destinations_, [&](const ZnInetAddr& to) {
    for (unsigned int i = 0; i < broadcasts_.Length() && !found; ++i) {
      const ZnInetAddr* b = Member(i, broadcasts_);
      const ZnInetAddr* m = Member(i, netmasks_);
      if (b == nullptr || m == nullptr || b->AsUint32() != to.AsUint32()) continue;
      const uint32_t mask = m->AsUint32();
      found = (sender.AsUint32() & mask) == (b->AsUint32() & mask) && sender.AsUint32() != b->AsUint32();
    }
    return !found;
  });
  return found;
}

// Anything refused here leaves the query waiting. That includes negative answers, whose rcode is
// not 0, so a name reported as unknown ends in a time-out. Both the count field and the parsed
// list must show exactly one record.
bool ZnNBTNameQuery::Accepts(const ZnNBTNSDatagram& answer, const ZnInetAddr& sender) const {
  if (operation_ == kNone) return false;
  if (!answer.response() || answer.trn_id() != transactionId_ || answer.opcode() != ZnNBTNSDatagram::kQuery ||
      answer.rcode() != 0 || answer.ancount() != 1 || answer.answers().Length() != 1)
    return false;
  const ZnNBTNSDatagramResource* record = Member(0, answer.answers());
  if (record == nullptr) return false;
  const uint16_t type = operation_ == kNameQuery ? ZnNBTNSDatagramResource::kNB : ZnNBTNSDatagramResource::kNBSTAT;
  if (record->rrtype() != type) return false;
  // A wildcard status answer matches on the leading asterisk and the type alone, so differences in
  // the rest of the name do not matter.
  const bool sameName = zn_nbt_detail::SameName(record->name(), asked_) ||
                        (operation_ == kNodeStatus && IsWildcard(asked_) && IsWildcard(record->name()) &&
                         record->name().Type() == asked_.Type());
  if (!sameName) return false;
  return FromDestination(sender);
}

// Has three uses: Removed frees the callback, a null callback registers a new one, and anything
// else reads one datagram. An unreadable, malformed or unaccepted datagram is dropped and the
// query goes on.
void ZnNBTNameQuery::ReadCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event) {
  if (callback != nullptr && event == ZnEvent::Removed) {
    if (callback == readCallback_) readCallback_ = nullptr;
    delete callback;
    return;
  }
  if (callback == nullptr) {
    RemoveCallbacks(true, false);
    readCallback_ = new Callback(this, &ZnNBTNameQuery::ReadCB);
    loop_->AddFileEvent(static_cast<unsigned int>(FileDescriptor()), true, false, readCallback_);
    return;
  }
  static std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReceiveSize]);
  long count = 0;
  ZnInetAddr sender;
  const IOResult result = ReadMessage(buffer.get(), kReceiveSize, count, sender);
  if (result == ioError || count <= 0) return;
  // Rejected datagrams set this too, but an accepted one ends the reading, so by the time of
  // NodeStatusResults it names the host that answered.
  responder_ = sender;
  ZnNBTNSDatagram answer;
  const unsigned char* cursor = buffer.get();
  uint32_t remaining = static_cast<uint32_t>(count);
  if (!answer.Read(cursor, remaining) || !Accepts(answer, sender)) return;
  answers_.Insert(answer);
  // This deletes the callback now running, so only members and locals are used from here on.
  // Dispatch comes last because the user may start another query in it.
  RemoveCallbacks(true, true);
  Dispatch(true);
}

// Has the same three uses as ReadCB. When the timer fires it either resends or gives up: with 2
// retries the packet goes out three times in all, and the query fails when the third time-out
// passes.
void ZnNBTNameQuery::TimeoutCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event) {
  if (callback != nullptr && event == ZnEvent::Removed) {
    if (callback == timerCallback_) timerCallback_ = nullptr;
    delete callback;
    return;
  }
  if (callback == nullptr) {
    RemoveCallbacks(false, true);
    timerCallback_ = new Callback(this, &ZnNBTNameQuery::TimeoutCB);
    due_.now();
    due_ = due_ + timeout_;
    timerListed_ = true;
    loop_->AddTimeoutEvent(due_, timerCallback_);
    return;
  }
  // The loop has already taken the timer off its list, so RemoveCallbacks must free it directly
  // instead of asking for its removal.
  timerListed_ = false;
  if (retriesLeft_-- <= 0) {
    RemoveCallbacks(true, true);
    Dispatch(false);
    return;
  }
  // A failed resend is not reported: the query still ends at its last time-out.
  SendRequest();
  // The same callback object is listed again under a new due time. due_ must keep that exact
  // value, because removal looks the timer up by it.
  due_.now();
  due_ = due_ + timeout_;
  timerListed_ = true;
  loop_->AddTimeoutEvent(due_, callback);
}

// Empties the caller's list first and returns 1 only if at least one address was found. The port
// is cleared, so the results are plain host addresses.
int ZnNBTNameQuery::LookupResults(ZnDList<ZnInetAddr>& addresses) const {
  addresses.Flush();
  ForEach(answers_, [&](const ZnNBTNSDatagram& answer) {
    const ZnNBTNSDatagramResource* record = Member(0, answer.answers());
    if (record == nullptr || record->rrtype() != ZnNBTNSDatagramResource::kNB) return true;
    ForEach(record->addresses(), [&](const ZnNBTNSDatagramAddress& entry) {
      ZnInetAddr address(entry.address());
      address.Port(0);
      addresses.Insert(address);
      return true;
    });
    return true;
  });
  return addresses.Empty() ? 0 : 1;
}

// Returns 1 once a node status record is found, even if it lists no names, and looks no further
// than that record.
int ZnNBTNameQuery::NodeStatusResults(ZnDList<ZnMachine>& machines) const {
  machines.Flush();
  int found = 0;
  ForEach(answers_, [&](const ZnNBTNSDatagram& answer) {
    const ZnNBTNSDatagramResource* record = Member(0, answer.answers());
    if (record == nullptr || record->rrtype() != ZnNBTNSDatagramResource::kNBSTAT) return true;
    found = 1;
    ForEach(record->nodelist(), [&](const ZnNBTNSDatagramNode& node) {
      const ZnCString& raw = node.name().Value();
      ZnMachine machine(
          ZnUniString::CreateFrom(raw.Data(), raw.Length(), ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt),
          static_cast<ZnMachine::nameType>(node.suffix()));
      // The listed nodes supply only names and suffixes here, so each machine gets the answering
      // host's address, with the NetBIOS session port 139.
      ZnInetAddr address(responder_);
      address.Port(139);
      machine.Name(address);
      machines.Insert(machine);
      return true;
    });
    return false;
  });
  return found;
}

// Points into answers_, so it must not be used after the next query is initialised.
const ZnNBTNSDatagram* ZnNBTNameQuery::Result() const { return Member(0, answers_); }
