#pragma once
// Joins a request's header, parameter words and byte area into one SMB
// message (without the NetBIOS session header). A request whose words or
// data do not fit their count fields is refused, never truncated.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"
#include "wire/ZnSMBCHeader.h"

class ZnSMBClientEncode {
 public:
  static constexpr uint32_t kMaxWords = 255;
  static constexpr uint32_t kMaxData = 65535;

  ZnSMBClientEncode(ZnSMBCHeader& header, ZnSMBCWords& words, ZnSMBCPacket& data);

  // False when the request was refused; the message is then empty.
  bool IsValid() const { return valid_; }
  const ZnByteBuffer& Message() const { return message_; }
  const unsigned char* Data() const { return message_.Data(); }
  uint32_t Length() const { return message_.Length(); }

 private:
  ZnByteBuffer message_;
  bool valid_ = false;
};
