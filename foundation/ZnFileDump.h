#pragma once
// The container of the files through which processes hand state to each
// other: [length n][sequence][n bytes of one packed record], words in host order.

#include <cstdint>

#include "foundation/ZnUniString.h"

class ZnPacket;

class ZnFileDump {
 public:
  // Of this process; the next dump carries it, every header written advances it.
  static uint32_t sequence;

  explicit ZnFileDump(const ZnUniString& name) : name_(name) {}

  // Writes a temporary file beside the old one and renames it over it, so a
  // reader sees the old file or the new one whole.
  bool Dump(const void* data, uint32_t n);
  // Reads the record into packet's bytes (its valid flag is left alone); false
  // when the file is missing, damaged or was rewritten while it was read.
  bool Undump(ZnPacket& packet);

 private:
  ZnUniString name_;
};
