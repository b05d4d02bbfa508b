#pragma once
// Registering one NetBIOS name through the name server's transactions:
// sent a fixed number of times, ending in one outcome; the forms that hand
// the outcome to a caller, or register again after every success.

#include <cstdint>
#include <memory>

#include "foundation/ZnCallback.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnTimeVal.h"
#include "netbios/ZnNBTNSManager.h"
#include "netbios/ZnName.h"

class ZnNameServerTimer;

class ZnNBTRegister : public ZnNBTQuery {
 public:
  // The time to live the request gives its addresses: two re-registration
  // periods, so one lost re-registration does not let the name lapse.
  static constexpr uint32_t kTimeToLive = 612000;

  ZnNBTRegister(ZnNBTNSManager* manager, ZnSocket* socket);
  ~ZnNBTRegister() override;

  // A broadcast registration is sent once more than retries.
  void Configure(const ZnInetAddr& to, bool asBroadcast, uint32_t retries, const ZnTimeVal& between);
  // The bytes of the first send; 0 when nothing could be sent (no outcome
  // follows then).
  uint32_t Register(const ZnName& registered, const ZnDList<ZnInetAddr>& with, bool asRefresh);
  // 8 refresh, 15 unicast with several addresses, else 5.
  uint8_t Opcode() const;
  uint32_t Send();
  void QueryResult(bool responded, ZnNBTNSResponse* response) override;
  void ResendCB();
  virtual void Result(bool ok) = 0;

  uint32_t tries = 0;
  ZnTimeVal interval;
  ZnName name;
  int32_t triesLeft = 0;
  ZnTimeVal resendDue;
  ZnDList<ZnInetAddr> addresses{2};
  bool refresh = false;
  // When the tries ran out: 1 broadcast, 2 unicast.
  int32_t status = 0;
  uint16_t requestId = 0;

 private:
  std::unique_ptr<ZnNameServerTimer> resend_;
};

// Hands the outcome to the caller's callback once.
class ZnNBTRegisterWithCallback : public ZnNBTRegister {
 public:
  using ZnNBTRegister::ZnNBTRegister;
  uint32_t Register(const ZnName& registered, const ZnDList<ZnInetAddr>& with, ZnCallback<bool>* caller,
                    bool asRefresh);
  void Result(bool ok) override;

  ZnCallback<bool>* callback = nullptr;
};

// Registers again refreshPeriod after every success, until a failure.
class ZnNBTRefreshWithCallback : public ZnNBTRegister {
 public:
  ZnNBTRefreshWithCallback(ZnNBTNSManager* manager, ZnSocket* socket);
  ~ZnNBTRefreshWithCallback() override;
  uint32_t Register(const ZnName& registered, const ZnDList<ZnInetAddr>& with, ZnCallback<bool>* caller);
  void Result(bool ok) override;
  void _Result(bool ok);
  void RefreshCB();

  ZnCallback<bool>* callback = nullptr;
  ZnTimeVal refreshDue;
  ZnTimeVal refreshPeriod{306000, 0};

 private:
  std::unique_ptr<ZnNameServerTimer> refreshTimer_;
};

// A registration a handler started; its outcome goes to the handler's
// NameRegisterResult.
class ZnQLNRegister : public ZnNBTRefreshWithCallback {
 public:
  explicit ZnQLNRegister(ZnNameServerHandler* handler);
  uint32_t Register(const ZnName& registered, const ZnDList<ZnInetAddr>& with);
  void Result(bool ok) override;

  ZnNameServerHandler* handler;
};
