#pragma once
// A handler's name lookup that carries one value back with its outcome,
// telling the handler why it asked.

#include "netbios/ZnNBTNSManager.h"

template <class T>
class ZnQLNLookupWithData : public ZnQLNLookup {
 public:
  ZnQLNLookupWithData(ZnNameServerHandler* handler, const T& value) : ZnQLNLookup(handler), data(value) {}
  // A pointer value is not deleted with the lookup.
  T data;
};
