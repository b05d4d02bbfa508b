#pragma once
// The WINS database as it leaves and enters the server: the dump written
// to "winsdbase", its reload at start-up, the merge of a partner's answer,
// and the growing interval between dumps.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "netbios/ZnWinsEntryTable.h"

class ZnPacket;
class ZnWINSDatabaseDump;

namespace ZnWINSStore {

// Every entry in list order.
void DumpOf(const ZnWINSEntryTable& table, ZnWINSDatabaseDump& dump);

// Adds the dynamic entries of a dump whose names the table does not hold
// yet; false when the dump does not parse. Stops at the cap.
bool Reload(ZnWINSEntryTable& table, const ZnPacket& bytes, uint32_t cap);

// Adds the entries of a partner's answer whose names the table does not
// hold yet: entries the partner holds as its own get it as their sync
// source, none lives longer than now + ttlBound, and no more than the cap
// are held. The partner's host name goes to partnerName. False when the
// answer does not parse.
bool Merge(ZnWINSEntryTable& table, const ZnByteBuffer& response, const ZnInetAddr& partner, const ZnTimeVal& now,
           uint32_t ttlBound, uint32_t cap, ZnUniString& partnerName);

// Minutes between dumps: the minimum first, growing by the increment up
// to the maximum.
class Interval {
 public:
  Interval(uint32_t min, uint32_t inc, uint32_t max) : next_(min), inc_(inc), max_(max < min ? min : max) {}
  // The wait before the next dump, and the step.
  uint32_t Next() {
    const uint32_t now = next_;
    next_ = next_ + inc_ > max_ ? max_ : next_ + inc_;
    return now;
  }

 private:
  uint32_t next_;
  uint32_t inc_;
  uint32_t max_;
};

}  // namespace ZnWINSStore
