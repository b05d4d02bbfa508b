#pragma once
// The name server's own outstanding name-service transactions (the queries
// and registrations it sends), matched with their answers by transaction id
// and ended by an answer, a deadline or a cancel; and the asker's side of one
// transaction, the lookups and the registrations built on it.

#include <cstdint>
#include <memory>

#include "foundation/ZnCallback.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnDictionary.h"
#include "foundation/ZnTimeVal.h"
#include "netbios/ZnNBTNSDatagram.h"
#include "netbios/ZnName.h"
#include "system/ZnInetAddr.h"

class ZnEventLoopBase;
class ZnNetworkInterface;
class ZnSocket;
class ZnNBTNSManager;
class ZnNameServer;
class ZnNameServerHandler;

// The loop that carries the deadlines and the clock they are measured on.
class ZnNBTNSClock {
 public:
  virtual ZnEventLoopBase& Loop() = 0;
  virtual ZnTimeVal Now() const = 0;
  virtual ~ZnNBTNSClock() = default;
};

// One answer as the asker sees it; lives only during the callback.
struct ZnNBTNSResponse {
  const ZnNBTNSDatagram* datagram = nullptr;
  ZnInetAddr sender;
  const ZnNetworkInterface* iface = nullptr;
  uint16_t transactionId = 0;
};

// Dispatched with true and the response as data for an answer, with false
// and null data at the deadline.
using ZnNBTNSCallback = ZnBaseCallbackWithData<bool, ZnNBTNSResponse*>;

// Where the answers of a transaction may come from: the one address asked,
// or, for a broadcast, the hosts of the subnet whose broadcast address it was.
struct ZnNBTNSPeer {
  ZnInetAddr address;
  bool broadcast = false;
};

class ZnNBTNSRequest {
 public:
  ZnNBTNSRequest(ZnNBTNSManager* manager, const ZnTimeVal& deadline, ZnNBTNSCallback* callback, uint8_t opcode,
                 uint16_t transactionId, bool closeOnFirstAnswer, const ZnNBTNSPeer& peer);
  // Disarms the deadline.
  ~ZnNBTNSRequest();
  ZnNBTNSRequest(const ZnNBTNSRequest&) = delete;
  ZnNBTNSRequest& operator=(const ZnNBTNSRequest&) = delete;

  void Postpone(const ZnTimeVal& deadline);
  void Arm();
  void Disarm();
  void TimeoutCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event);
  // Whether a response from sender, received on iface, may answer it.
  bool FromPeer(const ZnInetAddr& sender, const ZnNetworkInterface* iface) const;

  ZnNBTNSManager* manager;
  ZnTimeVal deadline;
  ZnNBTNSCallback* callback;
  uint8_t opcode;
  uint16_t transactionId;
  bool closeOnFirstAnswer;
  ZnNBTNSPeer peer;
  ZnCallback<ZnEvent::cbdispatch>* timeoutCallback = nullptr;
};

class ZnNBTNSManager {
 public:
  struct Request {
    uint16_t id = 0;
    ZnNBTNSRequest* request = nullptr;
    uint32_t HashValue() const { return id; }
    bool operator==(const Request& other) const { return id == other.id; }
  };

  explicit ZnNBTNSManager(ZnNBTNSClock& clock);
  // On the name server's loop and clock; the first id is lastId + 1.
  ZnNBTNSManager(ZnNameServer* server, uint16_t lastId);
  // Every open transaction is deleted and its deadline disarmed.
  ~ZnNBTNSManager();
  ZnNBTNSManager(const ZnNBTNSManager&) = delete;
  ZnNBTNSManager& operator=(const ZnNBTNSManager&) = delete;

  // Opens a transaction answered only from peer; 1, or 0 when every id is
  // taken.
  int Outgoing(ZnNBTNSCallback* callback, const ZnTimeVal& deadline, uint16_t& id, uint8_t opcode,
               bool closeOnFirstAnswer, const ZnNBTNSPeer& peer);
  // 1 when the packet answered one of the open transactions.
  uint32_t IncomingNS(const ZnNBTNSDatagram& packet, const ZnInetAddr& sender, const ZnNetworkInterface& iface);
  int Cancel(uint16_t id);
  int Postpone(uint16_t id, const ZnTimeVal& deadline);
  // Packs and sends once. True when it went out whole, or when the peer was
  // refused or down (nothing to retry for); it logs nothing.
  static bool SendDatagram(ZnNBTNSDatagram& packet, ZnSocket& socket, const ZnInetAddr& to);

  ZnNBTNSRequest* Find(uint16_t id) const;
  Request* Entry(uint16_t id) const;
  uint32_t Open() const { return requests.Length(); }
  ZnTimeVal Now() const { return clock->Now(); }
  ZnEventLoopBase& Loop() { return clock->Loop(); }

 private:
  std::unique_ptr<ZnNBTNSClock> ownClock_;

 public:
  ZnNBTNSClock* clock;
  ZnDictionary<Request> requests{4};
  uint16_t lastId = 1000;
};

// One outstanding transaction seen from the asker's side. Destroying it
// cancels its transaction, so no answer reaches a deleted asker.
class ZnNBTQuery {
 public:
  ZnNBTQuery(ZnNBTNSManager* manager, ZnSocket* socket);
  virtual ~ZnNBTQuery();
  ZnNBTQuery(const ZnNBTQuery&) = delete;
  ZnNBTQuery& operator=(const ZnNBTQuery&) = delete;

  // The destination always on port 137.
  void Configure(const ZnInetAddr& destination, bool broadcast, const ZnTimeVal& timeout);
  uint16_t TransID() const { return transactionId; }
  ZnTimeVal Timeout() const;
  ZnNBTNSPeer Peer() const { return ZnNBTNSPeer{destination, broadcast}; }

  virtual void QueryResult(bool ok, ZnNBTNSResponse* response) = 0;
  // Sends the packet once to the destination, as SendDatagram does.
  virtual bool Transmit(ZnNBTNSDatagram& packet);

  ZnNBTNSManager* manager;
  ZnSocket* socket;
  ZnInetAddr destination;
  ZnTimeVal timeout;
  bool broadcast = false;
  bool configured = false;
  uint32_t outstanding = 0;
  uint16_t transactionId = 0;

 protected:
  using AnswerCallback = ZnBaseCallbackWithData<bool, ZnNBTNSResponse*>;
  AnswerCallback* answerCallback;

 private:
  class Answer;
};

// A name query that collects the addresses of its answers: the first answer
// decides, or, with collectAll, every answer until the deadline unless a
// unique one comes first.
class ZnNBTLookup : public ZnNBTQuery {
 public:
  using ZnNBTQuery::ZnNBTQuery;
  ~ZnNBTLookup() override;

  // The result of the send; 0 when no transaction could be opened.
  int Lookup(const ZnName& name, bool collectAll);
  const ZnInetAddr& Dest() const { return destination; }
  const ZnName& Name() const { return name; }
  const ZnDList<ZnInetAddr>& Addresses() const { return addresses; }

  void QueryResult(bool ok, ZnNBTNSResponse* response) override;
  // May delete the lookup.
  virtual void Result(bool ok) = 0;

  bool collectAll = false;
  ZnName name;
  ZnDList<ZnInetAddr> addresses{4};
};

// A lookup a handler started; its outcome goes to the handler's
// NameLookupResult.
class ZnQLNLookup : public ZnNBTLookup {
 public:
  explicit ZnQLNLookup(ZnNameServerHandler* handler);
  void Result(bool ok) override;
  const ZnDList<ZnInetAddr>& LookupResults() const { return addresses; }

  ZnNameServerHandler* handler;
};

// The WINS server's check that a registered owner still holds its name:
// one unicast query to the owner, answered to WINSLookupResult with the
// registration that caused it.
class ZnWINSLookup : public ZnQLNLookup {
 public:
  ZnWINSLookup(ZnNameServerHandler* handler, const ZnNBTNSDatagram& registration, const ZnInetAddr& registrant);
  // Asks owner for name, waiting the configured WINS query timeout.
  int Lookup(const ZnName& name, const ZnInetAddr& owner);
  void Result(bool ok) override;
  const ZnNBTNSDatagram& Datagram() const { return datagram; }
  const ZnInetAddr& IPAddress() const { return registrant; }

  ZnNBTNSDatagram datagram;
  ZnInetAddr registrant;
};

// A broadcast query for an exchange name on the subnet of address.
class ZnExchangeLookup : public ZnQLNLookup {
 public:
  using ZnQLNLookup::ZnQLNLookup;
  int Lookup(const ZnInetAddr& address, const ZnName& exchangeName);
};
