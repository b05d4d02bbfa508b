/*
 * Tracks name-service queries from sending to their end, with each open transaction keyed by its
 * 16-bit id. A lookup opens a transaction through Outgoing, which arms a deadline on the event
 * loop, and then sends the packet carrying the new id. IncomingNS checks a received response
 * against the open transaction, and TimeoutCB ends one whose deadline passes; both reach the asker
 * through the same callback, which leads to QueryResult and then Result. The asker may cancel the
 * transaction or delete itself inside that callback, so the code around each dispatch works from
 * saved copies and looks the id up again afterwards.
 */
#include "netbios/ZnNBTNSManager.h"

#include <cerrno>

#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameServer.h"
#include "netbios/ZnNameServerHandler.h"
#include "system/ZnEventLoop.h"
#include "system/ZnInterface.h"
#include "system/ZnSocket.h"

namespace {

constexpr unsigned int kNameServicePort = 137;

using Timer = ZnSimpleCallback<ZnEvent::cbdispatch, ZnNBTNSRequest>;

}  // namespace

// --- ZnNBTNSRequest ---

ZnNBTNSRequest::ZnNBTNSRequest(ZnNBTNSManager* manager, const ZnTimeVal& deadline, ZnNBTNSCallback* callback,
                               uint8_t opcode, uint16_t transactionId, bool closeOnFirstAnswer, const ZnNBTNSPeer& peer)
    : manager(manager),
      deadline(deadline),
      callback(callback),
      opcode(opcode),
      transactionId(transactionId),
      closeOnFirstAnswer(closeOnFirstAnswer),
      peer(peer) {}

ZnNBTNSRequest::~ZnNBTNSRequest() { Disarm(); }

// Does nothing while a timer is already held, so one request has at most one timer on the loop.
void ZnNBTNSRequest::Arm() {
  if (timeoutCallback != nullptr) return;
  timeoutCallback = new Timer(this, &ZnNBTNSRequest::TimeoutCB);
  manager->Loop().AddTimeoutEvent(deadline, timeoutCallback);
}

void ZnNBTNSRequest::Disarm() {
  ZnCallback<ZnEvent::cbdispatch>* armed = timeoutCallback;
  if (armed == nullptr) return;
  // The loop tells the callback it was removed; TimeoutCB frees it then.
  if (!manager->Loop().RemoveTimeoutEvent(deadline, armed) && timeoutCallback == armed) {
    // The loop did not know the timer and TimeoutCB has not cleared the field, so nobody else will
    // free it.
    delete armed;
  }
  timeoutCallback = nullptr;
}

// The old timer is looked up by its old deadline, so Disarm has to run before the field is
// overwritten.
void ZnNBTNSRequest::Postpone(const ZnTimeVal& newDeadline) {
  Disarm();
  deadline = newDeadline;
  Arm();
}

// Runs both when the deadline passes and when the loop drops the timer, and frees the timer object
// in either case. The field is cleared first, so a later Disarm from the destructor finds nothing
// to remove or delete twice.
void ZnNBTNSRequest::TimeoutCB(ZnCallback<ZnEvent::cbdispatch>* fired, ZnEvent::cbdispatch event) {
  if (fired == timeoutCallback) timeoutCallback = nullptr;
  delete fired;
  if (event != ZnEvent::Happened) return;
  // The asker may delete itself in its callback: keep what is needed first.
  ZnNBTNSManager* owner = manager;
  const uint16_t id = transactionId;
  // Kept only to compare with what Find returns; it is not dereferenced after the dispatch, since
  // the request may be gone by then.
  ZnNBTNSRequest* self = this;
  // An earlier answer to a transaction that stays open leaves data pointing at a response that no
  // longer exists, so it is cleared before the deadline is reported.
  callback->data = nullptr;
  callback->Dispatch(false);
  // Cancelled from inside the callback already: nothing left to do.
  if (owner->Find(id) == self) owner->Cancel(id);
}

bool ZnNBTNSRequest::FromPeer(const ZnInetAddr& sender, const ZnNetworkInterface* iface) const {
  if (sender.AsUint32() == peer.address.AsUint32()) return true;
  if (!peer.broadcast || iface == nullptr) return false;
  // A broadcast reaches the hosts of one subnet; only they may answer it.
  if (iface->Broadcast().AsUint32() != peer.address.AsUint32()) return false;
  const uint32_t mask = iface->Netmask().AsUint32();
  return (sender.AsUint32() & mask) == (iface->Address().AsUint32() & mask);
}

// --- ZnNBTNSManager ---

namespace {

class ServerClock : public ZnNBTNSClock {
 public:
  explicit ServerClock(ZnNameServer* server) : server_(server) {}
  ZnEventLoopBase& Loop() override { return server_->Loop(); }
  ZnTimeVal Now() const override { return server_->Now(); }

 private:
  ZnNameServer* server_;
};

}  // namespace

ZnNBTNSManager::ZnNBTNSManager(ZnNBTNSClock& clock) : clock(&clock) {}

// ownClock_ is declared before clock in the class and so is initialised first; swapping the two
// declarations would make clock read an unset pointer.
ZnNBTNSManager::ZnNBTNSManager(ZnNameServer* server, uint16_t lastId)
    : ownClock_(std::make_unique<ServerClock>(server)), clock(ownClock_.get()), lastId(lastId) {}

// Deleting an entry would not delete the request it points to, so the requests go first. Their
// destructors still use the clock's loop, which outlives this body.
ZnNBTNSManager::~ZnNBTNSManager() {
  ZnDictionaryIterator<Request> it(requests);
  while (it++) delete it.Current()->request;
  requests.Flush(true);
}

// The probe needs only its id, because hashing and equality ignore the request pointer.
ZnNBTNSManager::Request* ZnNBTNSManager::Entry(uint16_t id) const {
  Request probe;
  probe.id = id;
  return requests.Find(probe);
}

ZnNBTNSRequest* ZnNBTNSManager::Find(uint16_t id) const {
  const Request* found = Entry(id);
  return found == nullptr ? nullptr : found->request;
}

// Tries ids upward from lastId + 1, wrapping from 65535 to 0, and skips those still open. With
// lastId 1000 and 1001 open, the new id is 1002. lastId itself is tried last, and if that is taken
// too the call returns 0 without changing anything.
int ZnNBTNSManager::Outgoing(ZnNBTNSCallback* callback, const ZnTimeVal& deadline, uint16_t& id, uint8_t opcode,
                             bool closeOnFirstAnswer, const ZnNBTNSPeer& peer) {
  uint16_t candidate = static_cast<uint16_t>(lastId + 1);
  while (Entry(candidate) != nullptr) {
    if (candidate == lastId) return 0;
    candidate = static_cast<uint16_t>(candidate + 1);
  }
  lastId = candidate;
  id = candidate;
  auto* entry = new Request;
  entry->id = candidate;
  entry->request = new ZnNBTNSRequest(this, deadline, callback, opcode, candidate, closeOnFirstAnswer, peer);
  requests.Insert(entry);
  entry->request->Arm();
  return 1;
}

// Returns 0 for a packet that fits no open transaction, leaving the state as it was. A match needs
// the id, the opcode and an accepted sender.
uint32_t ZnNBTNSManager::IncomingNS(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender,
                                    const ZnNetworkInterface& iface) {
  if (!packet.response() || packet.b()) return 0;
  ZnNBTNSRequest* request = Find(packet.trn_id());
  if (request == nullptr || request->opcode != packet.opcode()) return 0;
  if (!request->FromPeer(sender, &iface)) return 0;
  ZnNBTNSResponse response;
  response.datagram = &packet;
  response.sender = sender;
  response.iface = &iface;
  response.transactionId = packet.trn_id();
  const uint16_t id = request->transactionId;
  const bool close = request->closeOnFirstAnswer;
  // Stops the deadline from firing on a transaction whose answer is already being delivered. One
  // that stays open for more answers keeps its timer.
  if (close) request->Disarm();
  ZnNBTNSCallback* callback = request->callback;
  callback->data = &response;
  callback->Dispatch(true);
  // The asker may have cancelled (or replaced) it from inside the callback.
  if (close && Find(id) == request) Cancel(id);
  return 1;
}

// Ends the transaction without telling the asker; a second cancel of the same id finds no entry
// and returns 0.
int ZnNBTNSManager::Cancel(uint16_t id) {
  Request* found = Entry(id);
  if (found == nullptr) return 0;
  requests.Remove(found);
  ZnNBTNSRequest* request = found->request;
  delete found;
  delete request;
  return 1;
}

int ZnNBTNSManager::Postpone(uint16_t id, const ZnTimeVal& deadline) {
  ZnNBTNSRequest* request = Find(id);
  if (request == nullptr) return 0;
  request->Postpone(deadline);
  return 1;
}

bool ZnNBTNSManager::SendDatagram(ZnNBTNSDatagram& packet, ZnSocket& socket, const ZnInetAddr& to) {
  packet.SetCountsFromLists();
  const unsigned char* image = packet.Where();
  const uint32_t size = packet.HowBig();
  if (image == nullptr || size == 0) return false;
  long count = 0;
  switch (socket.WriteMessage(image, static_cast<long>(size), count, to)) {
    case ZnFile::ioComplete: return true;
    // These two errors count as sent, so a lookup stays open and ends at its deadline instead of
    // failing at once.
    case ZnFile::ioError: return socket.ErrorErrno() == ECONNREFUSED || socket.ErrorErrno() == EHOSTDOWN;
    case ZnFile::ioPartial:
    case ZnFile::ioEOF: return false;
  }
  return false;
}

// --- ZnNBTQuery ---

class ZnNBTQuery::Answer : public ZnBaseCallbackWithData<bool, ZnNBTNSResponse*> {
 public:
  explicit Answer(ZnNBTQuery* query) : ZnBaseCallbackWithData<bool, ZnNBTNSResponse*>(nullptr), query_(query) {}
  // QueryResult can lead to the deletion of the query and of this object with it, so nothing may
  // follow the call.
  void Dispatch(bool ok) override { query_->QueryResult(ok, data); }

 private:
  ZnNBTQuery* query_;
};

ZnNBTQuery::ZnNBTQuery(ZnNBTNSManager* manager, ZnSocket* socket)
    : manager(manager), socket(socket), answerCallback(new Answer(this)) {}

ZnNBTQuery::~ZnNBTQuery() {
  if (outstanding != 0 && manager != nullptr) manager->Cancel(transactionId);
  // A transaction cancelled above, or never opened, holds the callback no more.
  if (manager != nullptr) {
    // Reached with outstanding already 0 when Result deletes the lookup while the manager still
    // holds the transaction. The callback is compared because the id may belong to another asker:
    // a query that never opened one holds 0, which is also a valid id after wrapping.
    ZnNBTNSRequest* request = manager->Find(transactionId);
    if (request != nullptr && request->callback == answerCallback) manager->Cancel(transactionId);
  }
  delete answerCallback;
}

// Lookup takes the destination, the accepted peer and the deadline from these fields, so they must
// be set before it is called.
void ZnNBTQuery::Configure(const ZnInetAddr& to, bool asBroadcast, const ZnTimeVal& interval) {
  destination = to;
  destination.Port(kNameServicePort);
  broadcast = asBroadcast;
  timeout = interval;
  configured = true;
}

ZnTimeVal ZnNBTQuery::Timeout() const { return manager->Now() + timeout; }

bool ZnNBTQuery::Transmit(ZnNBTNSDatagram& packet) {
  return socket != nullptr && ZnNBTNSManager::SendDatagram(packet, *socket, destination);
}

// --- ZnNBTLookup ---

ZnNBTLookup::~ZnNBTLookup() = default;

// The transaction is opened before the packet is built because the packet needs its id. If the
// send fails, the transaction is cancelled and 0 returned, with no call to Result.
int ZnNBTLookup::Lookup(const ZnName& asked, bool all) {
  name = asked;
  collectAll = all;
  addresses.Flush();
  uint16_t id = 0;
  if (!manager->Outgoing(answerCallback, Timeout(), id, ZnNBTNSDatagram::kQuery, !collectAll, Peer())) return 0;
  transactionId = id;
  ZnNBTNSDatagram p;
  p.trn_id(id);
  p.opcode(ZnNBTNSDatagram::kQuery);
  p.rd(1);
  p.b(broadcast ? 1 : 0);
  ZnNBTNSDatagramQuestion q;
  q.name(ZnMachine(name.PaddedName(), name.Type()));
  q.qtype(ZnNBTNSDatagramQuestion::kNB);
  q.qclass(ZnNBTNSDatagramQuestion::kIN);
  ZnStructList<ZnNBTNSDatagramQuestion> questions;
  questions.Insert(q);
  p.questions(questions);
  const bool sent = Transmit(p);
  if (sent) {
    outstanding = 1;
  } else {
    manager->Cancel(id);
    outstanding = 0;
  }
  return sent ? 1 : 0;
}

void ZnNBTLookup::QueryResult(bool ok, ZnNBTNSResponse* response) {
  bool positive = false;
  bool unique = false;
  if (ok && response != nullptr && response->datagram != nullptr) {
    const ZnNBTNSDatagram& answer = *response->datagram;
    positive = answer.rcode() == 0 && !answer.b();
    const ZnNBTNSDatagramResource* record = Member(0, answer.answers());
    if (positive && record != nullptr) {
      ZnDListIterator<ZnNBTNSDatagramAddress> it(
          const_cast<ZnStructList<ZnNBTNSDatagramAddress>&>(record->addresses()));
      while (it++) {
        const ZnInetAddr address(static_cast<unsigned int>(it.Current()->address()));
        if (!addresses.IsMember(address)) addresses.Insert(address);
        if (it.Current()->group() == 0) unique = true;
      }
    }
  }
  if (!ok) {
    outstanding = 0;
    Result(!addresses.Empty());
    return;
  }
  if (!collectAll) {
    outstanding = 0;
    Result(positive);
    return;
  }
  if (!positive || !unique) return;
  // The manager keeps a collectAll transaction open after an answer, so it is closed here, before
  // Result may delete this object.
  manager->Cancel(transactionId);
  outstanding = 0;
  Result(true);
}

// --- the handler-bound lookups ---

ZnQLNLookup::ZnQLNLookup(ZnNameServerHandler* handler)
    : ZnNBTLookup(&handler->NBTNSManager(), &handler->Socket()), handler(handler) {}

void ZnQLNLookup::Result(bool ok) { handler->NameLookupResult(ok, *this); }

ZnWINSLookup::ZnWINSLookup(ZnNameServerHandler* handler, const ZnNBTNSDatagram& registration,
                           const ZnInetAddr& registrant)
    : ZnQLNLookup(handler), datagram(registration), registrant(registrant) {}

int ZnWINSLookup::Lookup(const ZnName& asked, const ZnInetAddr& owner) {
  const uint32_t ms = handler->Config().wins_server_querytimeout;
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
  Configure(owner, false, ZnTimeVal(ms / 1000, (ms % 1000) * 1000));
  return ZnNBTLookup::Lookup(asked, false);
}

void ZnWINSLookup::Result(bool ok) { handler->WINSLookupResult(ok, *this); }

// Answers from other hosts pass FromPeer only if address is the broadcast address of the interface
// they arrive on.
int ZnExchangeLookup::Lookup(const ZnInetAddr& address, const ZnName& exchangeName) {
  Configure(address, true, ZnTimeVal(2, 0));
  return ZnNBTLookup::Lookup(exchangeName, true);
}
