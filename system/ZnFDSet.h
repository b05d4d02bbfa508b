#pragma once
// A set of descriptor numbers in the layout select() reads and writes.

#include "foundation/ZnBitSet.h"

class ZnOStream;

class ZnFDSet : public ZnBitSet<unsigned long> {
 public:
  // 16 bits give two words, descriptors 0 to 63.
  explicit ZnFDSet(unsigned int nbits = 16) : ZnBitSet<unsigned long>(nbits) {}
};

// "[3,7,70]"; an empty set writes "[]".
ZnOStream& operator<<(ZnOStream& stream, const ZnFDSet& set);
