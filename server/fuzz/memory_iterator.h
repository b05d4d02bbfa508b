#pragma once
// A record-file iterator (one of ZnAuthentication's, which read from their
// `stream`) over bytes in memory, so a fuzzer needs no file.

#include <cstdio>
#include <vector>

#include "foundation/ZnUniString.h"

template <class Iterator>
class ZnMemoryIterator : public Iterator {
 public:
  explicit ZnMemoryIterator(std::vector<unsigned char>& bytes) : Iterator(ZnUniString("<memory>")) {
    this->stream = fmemopen(bytes.data(), bytes.size(), "r");
  }
  bool Open() const { return this->stream != nullptr; }
};
