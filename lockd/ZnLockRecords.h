#pragma once
// The two lock-daemon records: the request a session process sends (also the
// form of the daemon's ping) and the answer or notice the daemon sends.

#include "lockd/ZnLockProtocol.h"
#include "lockd/ZnLockRecord.h"

class ZnLockRequest : public ZnLockRecord<ZnLockRequestFields<ZnLockString, ZnLockRangeList>> {
 public:
  using ZnLockRecord::ZnLockRecord;
};

class ZnLockResponse : public ZnLockRecord<ZnLockResponseFields> {
 public:
  using ZnLockRecord::ZnLockRecord;
};

// A request as the daemon reads it: strings left inside the datagram.
using ZnLockRequestView = ZnLockRequestFields<ZnLockText, ZnLockRangeView>;
