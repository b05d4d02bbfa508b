#pragma once
// The process's source of random bytes and numbers: SMB challenges, fresh
// passwords and the NFS gateway's numbers. Every draw comes from the
// kernel's generator (getrandom), so forked processes never share a sequence.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"

class ZnRandom {
 public:
  // The seeding mode of the profile (0 time, 1 and 2 the memory device). It
  // is kept as a setting only; the memory device is never opened.
  static uint32_t memmode;

  // Start-up seeding; stores the mode. Returns 1.
  static int RndInitialise_Stage1(int mode);
  // Re-seeding in a forked engine; nothing is left to mix in. Returns 1.
  static int RndInitialise_Stage2(long long value);

  // count random bytes, each from 0 to 254 (0xFF never occurs).
  static ZnByteBuffer RndBuffer(uint32_t count);
  // Four such bytes, the first the most significant.
  static uint32_t RndNum();
};
