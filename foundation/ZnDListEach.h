#pragma once
// Walking a ZnDList with a callable, for code that only reads the list.

#include "foundation/ZnDList.h"

// Calls f with each element, in order.
template <typename T, typename F>
void ForEachMember(const ZnDList<T>& list, F&& f) {
  ZnDListIterator<T> it(const_cast<ZnDList<T>&>(list));
  while (it++) f(*it.Current());
}
