#pragma once
// What the server's trans2 information-level records build on: the NT time
// and the level field descriptors shared with the client.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/ZnStructUniString.h"
#include "foundation/ZnTimeVal.h"
#include "smb/ZnSMBRecords.h"
#include "smbclient/ZnSMBCLevelFields.h"

// An NT time: 100-nanosecond units since 1601-01-01 00:00 UTC.
class SMB_TIME_DCE {
public:
  static constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
  static constexpr uint64_t kPerSecond = 10000000ULL;

  constexpr SMB_TIME_DCE() = default;
  explicit SMB_TIME_DCE(const ZnTimeVal& t)
      : value_(uint64_t{t.Seconds()} * kPerSecond + uint64_t{t.Micro()} * 10 + kUnixEpoch) {}
  static SMB_TIME_DCE FromSeconds(uint32_t seconds) { return SMB_TIME_DCE(ZnTimeVal(seconds, 0)); }
  static SMB_TIME_DCE Now() {
    ZnTimeVal t;
    t.now();
    return SMB_TIME_DCE(t);
  }
  static constexpr SMB_TIME_DCE Raw(uint64_t value) {
    SMB_TIME_DCE t;
    t.value_ = value;
    return t;
  }
  constexpr uint64_t Value() const { return value_; }
  // The Unix time: 0 for anything before 1970, the last 32-bit second for
  // anything beyond it.
  ZnTimeVal AsTimeVal() const {
    if (value_ < kUnixEpoch) return ZnTimeVal();
    const uint64_t units = value_ - kUnixEpoch;
    const uint64_t seconds = units / kPerSecond;
    if (seconds > UINT32_MAX) return ZnTimeVal(UINT32_MAX, 0);
    return ZnTimeVal(static_cast<uint32_t>(seconds), static_cast<uint32_t>((units / 10) % 1000000));
  }
  constexpr bool operator==(const SMB_TIME_DCE&) const = default;

private:
  uint64_t value_ = 0;
};
