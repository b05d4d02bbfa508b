/*
 * Writes a descriptor set as text, walking its set bits until NextOne gives a negative number.
 */
#include "system/ZnFDSet.h"

#include "foundation/ZnOStream.h"

ZnOStream& operator<<(ZnOStream& stream, const ZnFDSet& set) {
  stream << ZnUniString("[");
  ZnBitSetIter<unsigned long> it(set);
  bool first = true;
  for (int fd = it.NextOne(); fd >= 0; fd = it.NextOne()) {
    if (!first) stream << ZnUniString(",");
    stream << fd;
    first = false;
  }
  return stream << ZnUniString("]");
}
