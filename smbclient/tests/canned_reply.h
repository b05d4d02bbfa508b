#pragma once
// Canned SMB replies for the scripted server: words and bytes prepared
// before the request they answer, whose command, tid, pid, uid and mid they
// echo unless told otherwise.

#include <cstdint>
#include <vector>

#include "foundation/ZnEndian.h"

namespace canned_reply {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint32_t v) { ZnAppend(b, static_cast<uint16_t>(v)); }
inline void Put32(Bytes& b, uint32_t v) { ZnAppend(b, v); }
// A read past the message throws, failing the test rather than reading on.
inline uint16_t Get16(const Bytes& b, size_t at) { return ZnLEReader(b).At<uint16_t>(at).value(); }
inline uint32_t Get32(const Bytes& b, size_t at) { return ZnLEReader(b).At<uint32_t>(at).value(); }

// Field positions of an SMB message (no NetBIOS header).
constexpr size_t kCommand = 4, kTid = 24, kUid = 28, kMid = 30, kWordCount = 32, kWords = 33;

// The words of a request as 16-bit values.
inline uint16_t Word(const Bytes& msg, size_t i) { return Get16(msg, kWords + 2 * i); }
// The byte area of a message.
inline Bytes Area(const Bytes& msg) {
  const size_t at = kWords + 2 * size_t{msg[kWordCount]} + 2;
  return Bytes(msg.begin() + static_cast<long>(at), msg.end());
}

// A reply to request: same command, tid, pid, uid and mid, the response
// flag, the given words and bytes. Flags2 long names, and Unicode when asked.
struct Reply {
  Bytes words;
  Bytes data;
  uint8_t errclass = 0;
  uint16_t errcode = 0;
  bool unicode = false;
  int tid = -1;  // keep the request's
  int uid = -1;
  int mid = -1;
  int command = -1;
  uint8_t flags = 0x80;

  Bytes For(const Bytes& request) const {
    Bytes b = {0xFF, 'S', 'M', 'B'};
    b.push_back(command >= 0 ? static_cast<uint8_t>(command) : request[kCommand]);
    b.push_back(errclass);
    b.push_back(0);
    Put16(b, errcode);
    b.push_back(flags);
    Put16(b, unicode ? 0x8001 : 0x0001);
    b.insert(b.end(), 12, 0);
    Put16(b, tid >= 0 ? static_cast<uint32_t>(tid) : Get16(request, kTid));
    Put16(b, Get16(request, 26));
    Put16(b, uid >= 0 ? static_cast<uint32_t>(uid) : Get16(request, kUid));
    Put16(b, mid >= 0 ? static_cast<uint32_t>(mid) : Get16(request, kMid));
    b.push_back(static_cast<uint8_t>(words.size() / 2));
    b.insert(b.end(), words.begin(), words.end());
    Put16(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }
};

}  // namespace canned_reply
