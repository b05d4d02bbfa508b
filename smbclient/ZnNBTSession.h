#pragma once
// The calling side of a NetBIOS session over TCP (RFC 1001/1002): connects,
// asks for the session, follows one retarget, keeps the session alive and
// carries whole session messages through a read and a write queue.

#include <cstdint>
#include <deque>
#include <vector>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnCallback.h"
#include "foundation/ZnTimeVal.h"
#include "system/ZnMachine.h"
#include "system/ZnSocket.h"
#include "wire/ZnNBTSessionHeader.h"

class ZnEventLoopBase;

class ZnNBTSession : public ZnSocket {
 public:
  // RFC 1002 session packet types.
  using packetType = ZnNBTSessionHeader::Type;
  using enum ZnNBTSessionHeader::Type;

  enum sessionState {
    NBTIdle = 0,
    NBTCallQueued = 1,
    NBTCallSent = 2,
    NBTRecallQueued = 3,
    NBTRecallSent = 4,
    NBTEstablished = 5,
  };

  // What the owner is told.
  enum cbdispatch {
    NBTEventEstablished = 0,
    NBTEventDisconnected = 1,
    NBTEventMessage = 2,
    NBTEventTimeout = 3,
  };

  static constexpr uint32_t kHeaderSize = ZnNBTSessionHeader::kSize;
  static constexpr uint32_t kMaxBody = ZnNBTSessionHeader::kMaxBody;
  static constexpr uint32_t kRequestBodySize = 68;
  static constexpr uint32_t kRetargetBodySize = 6;

  ZnNBTSession(ZnEventLoopBase* loop, ZnCallback<cbdispatch>* owner);
  ZnNBTSession(const ZnNBTSession&) = delete;
  ZnNBTSession& operator=(const ZnNBTSession&) = delete;
  ~ZnNBTSession() override;

  // 1 on success; 0 with Error() set.
  int Bind(const ZnMachine& calling);
  // 1 when the session request is queued and the connection under way.
  int Connect(const ZnMachine& called);

  // The body of the oldest complete packet, removed; empty when none waits.
  ZnByteBuffer ReadMessage();
  // The oldest complete packet's body without removing it; null when none.
  const unsigned char* PeekMessage(uint32_t& length) const;
  // Drops the oldest complete packet; false when none waits.
  bool DropMessage();

  // 0 unless established; else as SendMessage.
  int WriteMessage(const ZnByteBuffer& body);
  // 0 for a body over 131071 bytes (nothing queued); else the write result.
  int SendMessage(const ZnByteBuffer& body, packetType type);

  // ZnFile::IOResult values; ReadAvailable gives 1 while a packet is partial.
  int WriteAvailable();
  int ReadAvailable();

  int KeepAlive();
  void KeepAliveInterval(const ZnTimeVal& interval) { keepaliveInterval_ = interval; }

  // Ends the session without an event; returns 1.
  int Disconnect() { return _disconnect(false); }
  // Ends the session, telling the owner first when notify; returns 1.
  int _disconnect(bool notify);

  int State() const { return state_; }
  void AddEventCB(ZnCallback<cbdispatch>* owner) { owner_ = owner; }
  unsigned int WriteQueueLength() const { return static_cast<unsigned int>(writeQueue_.size()); }
  unsigned int ReadQueueLength() const;

  const ZnMachine& Calling() const { return calling_; }
  const ZnMachine& Called() const { return called_; }

  void AddReadCB();
  void RemoveReadCB();
  void AddWriteCB();
  void RemoveWriteCB();

  void Read_CB(ZnCallback<ZnEvent::cbdispatch>* cb, ZnEvent::cbdispatch value);
  void Write_CB(ZnCallback<ZnEvent::cbdispatch>* cb, ZnEvent::cbdispatch value);
  void Timeout_CB(ZnCallback<ZnEvent::cbdispatch>* cb, ZnEvent::cbdispatch value);
  void Keepalive_CB(ZnCallback<ZnEvent::cbdispatch>* cb, ZnEvent::cbdispatch value);

 protected:
  ZnEventLoopBase* nbtLoop_;

 private:
  using LoopCallback = ZnSimpleCallback<ZnEvent::cbdispatch, ZnNBTSession>;

  void Tell(cbdispatch event);
  int OpenSocket();
  void ClearQueues();
  void ArmConnectTimer();
  void CancelConnectTimer();
  void ArmKeepalive();
  void CancelKeepalive();
  void HandlePacket(unsigned char type, ZnByteBuffer& body);

  int state_ = NBTIdle;
  // Counts the ends of sessions, so an end inside the owner's callback is seen.
  uint32_t generation_ = 0;
  LoopCallback* readWatch_;
  LoopCallback* writeWatch_;
  LoopCallback* connectTimer_ = nullptr;
  LoopCallback* keepaliveTimer_ = nullptr;
  ZnCallback<cbdispatch>* owner_;
  ZnTimeVal connectTimeout_{10, 0};
  ZnTimeVal keepaliveInterval_{300, 0};
  ZnTimeVal connectDue_;
  ZnTimeVal keepaliveDue_;
  bool writeWatchOn_ = false;
  bool readWatchOn_ = false;
  ZnMachine calling_;
  ZnMachine called_;
  // An outgoing packet: its header apart, so the body goes out as the owner
  // built it, without a copy.
  struct Outgoing {
    unsigned char header[kHeaderSize];
    ZnByteBuffer body;
  };

  // Bodies of the complete session messages in arrival order.
  std::deque<ZnByteBuffer> readQueue_;
  // Bytes received and not yet taken as packets: inBuffer_[inStart_, inEnd_).
  // One read takes whatever the socket holds, so a header and its body
  // (and any packets behind them) cost one system call, not two each.
  std::vector<unsigned char> inBuffer_;
  uint32_t inStart_ = 0;
  uint32_t inEnd_ = 0;
  // Set while ReadAvailable runs: the destructor marks it, so that a packet
  // whose owner deletes the session ends the loop over buffered packets.
  bool* destroyed_ = nullptr;
  std::deque<Outgoing> writeQueue_;
  // Bytes of the first queued packet (header included) already written.
  uint32_t writeOffset_ = 0;
};
