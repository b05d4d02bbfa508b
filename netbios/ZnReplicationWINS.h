#pragma once
// The pull of one partner's WINS database: the request written into the
// partner's "RURURIR" pipe and its whole answer read back in pieces.

#include <cstdint>
#include <functional>

#include "foundation/ZnByteBuffer.h"
#include "netbios/ZnReplication.h"
#include "smbclient/ZnSMBCObjects.h"
#include "system/ZnInetAddr.h"

class ZnWINSReplication : public ZnReplication {
 public:
  // Told the outcome when a pull ends; the answer is in Response().
  using Done = std::function<void(ZnWINSReplication&, bool)>;

  // The largest piece read at once.
  static constexpr uint32_t kChunk = 4000;

  ZnWINSReplication(ZnEventLoopBase* loop, const ZnInetAddr& partner, uint32_t periodMinutes, uint32_t firstDelay,
                    Done done);
  ~ZnWINSReplication() override;

  Result Replicate(Result result, bool opened) override;
  ZnTimeVal Period() override { return ZnTimeVal(periodMinutes_ * 60, 0); }

  const ZnInetAddr& PartnerAddress() const { return partner; }
  const ZnByteBuffer& Response() const { return response; }
  ZnUniString OS() const { return ServerNativeOS(); }
  ZnUniString Lanman() const { return ServerNativeLanman(); }
  uint32_t Step() const { return step; }

  ZnInetAddr partner;
  ZnUniString partnerName;
  ZnTimeVal lastFailure;

 protected:
  // The pipe operations; a test stands in for a partner by replacing them.
  virtual Result OpenPipe();
  virtual Result WriteRequest(const ZnByteBuffer& request);
  virtual Result ReadPipe(uint32_t count, ZnByteBuffer& into);
  virtual Result ClosePipe();

 private:
  Result Fail(V::Reason reason);
  Result ReadMore();

  ZnSMBCFileObject pipe;
  ZnByteBuffer response;
  ZnByteBuffer chunk;
  uint32_t remaining = 0;
  uint32_t step = 0;
  uint32_t periodMinutes_;
  Done done_;
};
