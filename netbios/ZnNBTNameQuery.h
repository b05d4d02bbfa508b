#pragma once
// A NetBIOS name-service client of its own (RFC 1001/1002) for code outside
// the name server: name queries and node-status requests on a private UDP
// socket, resent on a timer, ending with exactly one callback per query.

#include <cstdint>

#include "foundation/ZnCallback.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnPacket.h"
#include "foundation/ZnTimeVal.h"
#include "netbios/ZnNBTNSDatagram.h"
#include "system/ZnInetAddr.h"
#include "system/ZnMachine.h"
#include "system/ZnSocket.h"

class ZnEventLoopBase;

class ZnNBTNameQuery : public ZnSocket {
 public:
  enum : uint32_t { kNone = 0, kNameQuery = 1, kNodeStatus = 2 };

  // The socket is bound at the first query. Port 137 belongs to the name
  // server and is never bound here: beside a running one the bind fails, and
  // with address reuse it would steal the server's unicast packets; 137 is
  // taken as 0, an ephemeral port.
  explicit ZnNBTNameQuery(ZnEventLoopBase* loop, uint16_t localPort = 0);
  ~ZnNBTNameQuery() override;
  ZnNBTNameQuery(const ZnNBTNameQuery&) = delete;
  ZnNBTNameQuery& operator=(const ZnNBTNameQuery&) = delete;

  // Used by a query that passes a negative retry count or a zero timeout.
  void SetDefaults(uint32_t retries, const ZnTimeVal& timeout);

  // Truth values are 1 and 0. On 0 the callback is never called; on 1 it is
  // called exactly once: true when an answer was accepted, false after the
  // last time-out, unless a new query replaces this one first (then never).
  // With retries r and timeout t the request goes out r + 1 times, t apart.
  int Lookup(const ZnMachine& machine, const ZnDList<ZnInetAddr>& addresses, ZnCallback<bool>* callback,
             int32_t retries, const ZnTimeVal& timeout, bool broadcast);
  // To the machine's address; an all-blank name asks for the "*" name.
  int NodeStatus(const ZnMachine& machine, ZnCallback<bool>* callback, int32_t retries, const ZnTimeVal& timeout,
                 bool broadcast);
  // A Lookup to the broadcast addresses: defaults and the B flag clear.
  int BroadcastLookup(const ZnMachine& machine, ZnStaticCallback<bool>* callback);
  // A Lookup to the broadcast addresses with the B flag set.
  int BroadcastLookup(const ZnMachine& machine, ZnCallback<bool>* callback, int32_t retries, const ZnTimeVal& timeout);

  // Empties addresses, then adds every address of the accepted NB answer
  // (port 0). 1 when at least one was added.
  int LookupResults(ZnDList<ZnInetAddr>& addresses) const;
  // Empties machines, then adds each name of the accepted node-status answer
  // with its type and the responder's address on port 139. 1 when such an
  // answer exists, even one without names.
  int NodeStatusResults(ZnDList<ZnMachine>& machines) const;
  // The accepted answer, or null.
  const ZnNBTNSDatagram* Result() const;
  const ZnDList<ZnNBTNSDatagram>& Results() const { return answers_; }

  // The broadcast addresses of the host's up, broadcast-capable, non-loopback
  // interfaces, in interface order; may be passed to Lookup.
  const ZnDList<ZnInetAddr>& BroadcastAddresses() const { return broadcasts_; }
  // The sender of the last datagram read.
  const ZnInetAddr& Responder() const { return responder_; }
  uint32_t Operation() const { return operation_; }
  uint16_t TransactionId() const { return transactionId_; }
  // The bound local address (port 0 before the first query).
  const ZnInetAddr& LocalAddress() const { return local_; }

  // Prepares a query: binds the socket when needed, settles the retries and
  // timeout, empties the answers and draws a fresh transaction id.
  int Initialise(int32_t retries, const ZnTimeVal& timeout);
  // Sends the request to every destination on port 137; 0 at the first
  // write that does not complete. Neither form arms callbacks.
  int SendRequest();
  int SendRequest(const ZnPacket& request, const ZnDList<ZnInetAddr>& destinations);
  void RemoveCallbacks(bool read, bool timer);
  // Clears the pending query, then dispatches its callback with outcome.
  void Dispatch(bool outcome);

  // Event-loop entries; a null callback (re)registers them.
  void ReadCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event);
  void TimeoutCB(ZnCallback<ZnEvent::cbdispatch>* callback, ZnEvent::cbdispatch event);

  // Whether a datagram from sender answers the pending query: a response
  // with its transaction id, opcode 0, RCODE 0 and exactly one answer record
  // of the asked type for the asked name, from an address the request went
  // to (or, for a name query, a host on the subnet of a broadcast address
  // it went to).
  bool Accepts(const ZnNBTNSDatagram& answer, const ZnInetAddr& sender) const;

 private:
  using Callback = ZnSimpleCallback<ZnEvent::cbdispatch, ZnNBTNameQuery>;

  int OpenSocket();
  int Start(const ZnNBTNSDatagram& request, const ZnDList<ZnInetAddr>& destinations, ZnCallback<bool>* callback,
            uint32_t operation);
  bool FromDestination(const ZnInetAddr& sender) const;

  ZnEventLoopBase* loop_;
  uint16_t localPort_;
  Callback* readCallback_ = nullptr;
  Callback* timerCallback_ = nullptr;
  ZnTimeVal timeout_;
  ZnTimeVal due_;
  // The timer is in the loop's list (it leaves it just before it fires).
  bool timerListed_ = false;
  uint32_t defaultRetries_ = 0;
  ZnTimeVal defaultTimeout_{1, 0};
  ZnDList<ZnNBTNSDatagram> answers_;
  ZnInetAddr responder_;
  ZnCallback<bool>* userCallback_ = nullptr;
  uint32_t operation_ = kNone;
  ZnDList<ZnInetAddr> broadcasts_;
  // The netmask of each broadcast address, in the same order.
  ZnDList<ZnInetAddr> netmasks_;
  uint16_t transactionId_ = 0;
  int32_t retriesLeft_ = 0;
  ZnDList<ZnInetAddr> destinations_;
  ZnPacket request_;
  ZnMachine asked_;
  ZnInetAddr local_;
};

// One name query (qtype kNB) or node-status request (kNBSTAT) for name.
ZnNBTNSDatagram ZnNBTNameQueryRequest(uint16_t id, const ZnMachine& name, uint16_t qtype, bool recursion,
                                      bool broadcast);
