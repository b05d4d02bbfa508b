/*
 * Gives handlers neutral defaults and short routes to the server's shared objects, and ties loop
 * timeouts and descriptor reads to the lifetime of their owner. Each registration class passes the
 * loop a callback object it owns, whose Dispatch runs the stored action only on ZnEvent::Happened.
 * The destructors withdraw what is still registered before that callback is freed.
 */
#include "netbios/ZnNameServerHandler.h"

#include "foundation/ZnCallback.h"
#include "netbios/ZnNameServer.h"
#include "system/ZnEventLoop.h"

uint32_t ZnNameServerHandler::IncomingNS(const ZnNBTNSDatagram&, const ZnInetAddr&, const ZnNetworkInterface&) {
  return 0;
}

uint32_t ZnNameServerHandler::IncomingDG(const ZnNBTDatagram&, const ZnNamingBrowsePacket&, const ZnInetAddr&,
                                         const ZnNetworkInterface&) {
  return 0;
}

void ZnNameServerHandler::Dump(ZnOStream&) {}
void ZnNameServerHandler::NameLookupResult(bool, ZnQLNLookup&) {}
void ZnNameServerHandler::WINSLookupResult(bool, ZnWINSLookup&) {}
void ZnNameServerHandler::NameRegisterResult(bool, ZnQLNRegister&) {}

// The accessors dereference server unchecked, so they need a handler built with a non-null server.
ZnEventLoopBase& ZnNameServerHandler::Circuit() const { return server->Loop(); }
ZnSocket& ZnNameServerHandler::Socket() const { return server->nsSocket; }
ZnNameConfig& ZnNameServerHandler::Config() const { return server->Config(); }
ZnNBTNSManager& ZnNameServerHandler::NBTNSManager() const { return server->NBTNSManager(); }
ZnTimeVal ZnNameServerHandler::Now() const { return server->Now(); }

class ZnNameServerTimer::Callback : public ZnCallback<ZnEvent::cbdispatch> {
 public:
  explicit Callback(ZnNameServerTimer& timer) : timer_(timer) {}
  void Dispatch(ZnEvent::cbdispatch event) override {
    if (event == ZnEvent::Happened) timer_.Fired();
  }

 private:
  ZnNameServerTimer& timer_;
};

ZnNameServerTimer::ZnNameServerTimer(ZnEventLoopBase& loop, std::function<void()> action)
    : loop_(loop), action_(std::move(action)), callback_(std::make_unique<Callback>(*this)) {}

ZnNameServerTimer::~ZnNameServerTimer() { Disarm(); }

void ZnNameServerTimer::Arm(const ZnTimeVal& due) {
  // Must come before due_ changes, because removal passes the old due time along with the
  // callback.
  Disarm();
  due_ = due;
  armed_ = true;
  loop_.AddTimeoutEvent(due_, callback_.get());
}

void ZnNameServerTimer::Disarm() {
  if (!armed_) return;
  armed_ = false;
  loop_.RemoveTimeoutEvent(due_, callback_.get());
}

// Clearing armed_ after the action instead would hide a timeout the action had just armed, and the
// destructor would then leave it in the loop.
void ZnNameServerTimer::Fired() {
  // The loop has dropped the timeout; the action may arm it again.
  armed_ = false;
  if (action_) action_();
}

class ZnNameServerReadEvent::Callback : public ZnCallback<ZnEvent::cbdispatch> {
 public:
  explicit Callback(ZnNameServerReadEvent& event) : event_(event) {}
  void Dispatch(ZnEvent::cbdispatch event) override {
    if (event == ZnEvent::Happened && event_.action_) event_.action_();
  }

 private:
  ZnNameServerReadEvent& event_;
};

ZnNameServerReadEvent::ZnNameServerReadEvent(ZnEventLoopBase& loop, int descriptor, std::function<void()> action)
    : loop_(loop), descriptor_(descriptor), action_(std::move(action)), callback_(std::make_unique<Callback>(*this)) {
  // Descriptor 0 is accepted; a negative one, or a zero result from AddFileEvent, leaves
  // registered_ false and the destructor with nothing to remove.
  if (descriptor_ >= 0)
    registered_ = loop_.AddFileEvent(static_cast<unsigned int>(descriptor_), true, false, callback_.get()) != 0;
}

ZnNameServerReadEvent::~ZnNameServerReadEvent() {
  if (registered_) loop_.RemoveFileEvent(static_cast<unsigned int>(descriptor_), true, false, callback_.get());
}
