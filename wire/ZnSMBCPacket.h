#pragma once
// The bases of the SMB wire records: a packed image that can be
// rebuilt (Pack), the containers of a message's parameter words and byte
// area, and the raw parameter or data block of a transaction.

#include <cstdint>

#include "foundation/ZnPacket.h"

class ZnSMBCPacket : public ZnPacket {
 public:
  ZnSMBCPacket() = default;
  ZnSMBCPacket(const ZnSMBCPacket&) = default;
  ZnSMBCPacket& operator=(const ZnSMBCPacket&) = default;
  virtual ~ZnSMBCPacket() = default;

  // Rebuilds the image from the fields; a plain container has none.
  virtual void Pack() {}
};

// The parameter words of a message (2 x word count bytes).
class ZnSMBCWords : public ZnSMBCPacket {};

// A raw parameter or data block of a transaction, with its offset within the
// data block that carries it once that offset has been computed.
class ZnSMBCTransPacket : public ZnSMBCPacket {
 public:
  uint32_t offset = 0;
  uint32_t offsetKnown = 0;
};
