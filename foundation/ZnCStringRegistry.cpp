// The reverse lookup converts, so it lives apart from the string code and
// links in the converters only where it is used.
#include "foundation/ZnCString.h"
#include "foundation/ZnUniString.h"

bool ZnCStringRegistry::WhatIs(unsigned int number, ZnUniString& name) {
  ZnByteBuffer bytes;
  if (!ZnAtomRegistry<ZnByteBuffer>::WhatIs(number, bytes)) return false;
  name = ZnUniString::CreateFrom(bytes, 0, 0);  // US-ASCII, no options
  return true;
}
