/*
 * Lets tests state inputs and expected results as std strings and vectors: U and L build the
 * configuration's types, and S and V turn results back for comparison.
 */
#pragma once
// Conversions between the configuration's strings and lists and std types.

#include <string>
#include <vector>

#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"

// Passes through c_str, so anything after an embedded NUL is dropped.
inline ZnUniString U(const std::string& text) { return ZnUniString(text.c_str()); }

inline std::string S(const ZnUniString& text) {
  ZnByteBuffer bytes = text.AsEncoding(46, 0);
  // The explicit length keeps NUL bytes in the result.
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
}

inline std::vector<std::string> V(ZnDList<ZnUniString>& list) {
  std::vector<std::string> out;
  ZnDListIterator<ZnUniString> it(list);
  while (it++) out.push_back(S(*it.Current()));
  return out;
}

inline std::vector<int> V(ZnDList<int>& list) {
  std::vector<int> out;
  ZnDListIterator<int> it(list);
  while (it++) out.push_back(*it.Current());
  return out;
}

inline ZnDList<ZnUniString> L(const std::vector<std::string>& items) {
  ZnDList<ZnUniString> list(10);
  for (const std::string& item : items) list.Insert(U(item));
  return list;
}
