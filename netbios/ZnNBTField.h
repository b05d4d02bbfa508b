#pragma once
// Field descriptors shared by the NetBIOS name-service and datagram records:
// encoded names (with the compression pointers RFC 1002 senders use), lists
// of sub-records read entry by entry, and checked length words.

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/ZnDList.h"
#include "system/ZnInetAddr.h"
#include "system/ZnMachine.h"
#include "wire/ZnSMBCRecord.h"

using ZnNBTName = ZnMachine;

namespace zn_nbt_detail {

inline constexpr uint32_t kEncodedNameSize = 34;
inline constexpr uint32_t kNameChars = 15;

bool SameName(const ZnNBTName& a, const ZnNBTName& b);

// The names decoded so far in the packet being read, by their offset, so a
// compression pointer can be resolved to a name that really precedes it.
class NameTable {
 public:
  explicit NameTable(const unsigned char* start);
  ~NameTable();
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  // The table of the packet being read on this thread, or null.
  static NameTable* Active();
  void Add(const unsigned char* at, const ZnNBTName& name);
  const ZnNBTName* Find(uint32_t offset) const;

 private:
  static constexpr uint32_t kMaxNames = 16;
  const unsigned char* start_;
  NameTable* previous_;
  uint32_t used_ = 0;
  uint32_t offsets_[kMaxNames] = {};
  ZnNBTName names_[kMaxNames];
};

// Writes the 34-byte first-level encoding of a name: no scope, no pointer.
void WriteName(const ZnNBTName& name, unsigned char*& cursor);
// Reads a name field; a pointer resolves only to the start of a name decoded
// earlier in the same packet.
bool ReadName(ZnNBTName& name, const unsigned char*& cursor, uint32_t& remaining);

// Keeps the first k entries of a list, dropping the rest.
template <class T>
void KeepFirst(ZnStructList<T>& list, uint32_t k) {
  if (list.Length() <= k) return;
  std::vector<T> kept;
  kept.reserve(k);
  ZnDListIterator<T> it(list);
  for (uint32_t i = 0; i < k && it++; ++i) kept.push_back(*it.Current());
  list.Flush();
  for (const T& e : kept) list.Insert(e);
}

// Reads n entries into a list: entries it holds are read again in place,
// further ones are appended as they parse, so nothing is sized from n.
// Afterwards the list holds exactly the entries this read produced.
template <class T, class Make, class ReadOne>
bool ReadList(ZnStructList<T>& list, uint32_t n, Make make, ReadOne read) {
  if (list.Length() > n) list.Flush();
  ZnDListIterator<T> it(list);
  uint32_t produced = 0;
  bool ok = true;
  while (produced < n) {
    if (!it++) {
      list.Insert(make());
      it++;
    }
    ++produced;
    if (!read(*it.Current())) {
      ok = false;
      break;
    }
  }
  KeepFirst(list, produced);
  list.SetValid(ok);
  return ok;
}

// Calls f on every entry of a list, in order.
template <class List, class F>
void ForEach(List& list, F f) {
  using T = std::remove_reference_t<decltype(*list[0])>;
  ZnDListIterator<T> it(list);
  while (it++) f(*it.Current());
}

// Reads a record without lists from scratch: every field back to its
// default first, so nothing of an earlier packet survives the read.
template <class R>
uint32_t ReadAfresh(R& r, const unsigned char*& cursor, uint32_t& remaining) {
  r = R();
  return r.ZnSMBCRecord<R>::Read(cursor, remaining);
}

// Entry access for the lists: records through their image, addresses as
// their four bytes.
template <class T>
uint32_t EntrySize(T& e) {
  return e.HowBig();
}
inline uint32_t EntrySize(ZnInetAddr&) { return 4; }
template <class T>
void EntryWrite(T& e, unsigned char*& cursor) {
  const uint32_t n = e.HowBig();
  if (n != 0) std::memcpy(cursor, e.Where(), n);
  cursor += n;
}
inline void EntryWrite(ZnInetAddr& e, unsigned char*& cursor) { e.Write(cursor); }

}  // namespace zn_nbt_detail

// An encoded name with the member that says whether it was read.
template <auto M, auto ReadFlag>
struct ZnNBTNameField {
  static constexpr uint32_t kFixed = 0;
  static constexpr bool kPlain = false;
  template <class R>
  static uint32_t Size(R&, uint32_t) {
    return zn_nbt_detail::kEncodedNameSize;
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    zn_nbt_detail::WriteName(r.*M, cursor);
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    const bool ok = zn_nbt_detail::ReadName(r.*M, cursor, remaining);
    r.*ReadFlag = ok ? 1 : 0;
    return ok;
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return zn_nbt_detail::SameName(a.*M, b.*M);
  }
};

// A 16-bit length word that must hold Value on read and is written as Value.
template <auto M, uint16_t Value>
struct ZnNBTExpect : ZnNetScalar<M, 2> {
  template <class R>
  static void Write(R&, unsigned char*& cursor, uint32_t) {
    zn_smbc_detail::Store<ZnByteOrder::network>(cursor, Value, 2);
    cursor += 2;
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t offset) {
    ZnNetScalar<M, 2>::Read(r, cursor, remaining, offset);
    return r.*M == Value;
  }
};

// A fixed-width 8-bit string field (ZnStructPaddedString); a free-length
// one is plain ZnF.
template <auto M, uint32_t N>
struct ZnNBTPaddedField : ZnRestBlockField<M> {
  static constexpr uint32_t kFixed = N;
  template <class R>
  static uint32_t Size(R&, uint32_t) {
    return N;
  }
};

// A list of sub-records whose entry count R::Count<Bit>() gives; a list the
// read reaches sets its bit in the record's reached-mask, so the record can
// empty the lists a read never reached.
template <auto M, uint32_t Bit>
struct ZnNBTListField : ZnMemberField<M> {
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    uint32_t size = 0;
    zn_nbt_detail::ForEach(r.*M, [&size](auto& e) { size += zn_nbt_detail::EntrySize(e); });
    return size;
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    zn_nbt_detail::ForEach(r.*M, [&cursor](auto& e) { zn_nbt_detail::EntryWrite(e, cursor); });
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    r.reached_ |= 1u << Bit;
    return zn_nbt_detail::ReadList(
        r.*M, r.template Count<Bit>(), [&r] { return r.template MakeEntry<Bit>(); },
        [&](auto& e) { return r.template ReadEntry<Bit>(e, cursor, remaining); });
  }
};

// A run of fixed-width fields used as one field.
template <class L>
struct ZnNBTBlock {
  static constexpr uint32_t kFixed = L::RunFrom(0);
  static_assert(kFixed != 0 && L::kPlain, "a block is a run of fixed fields");
  static constexpr bool kPlain = true;
  template <class R>
  static uint32_t Size(R&, uint32_t) {
    return kFixed;
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    L::Write(r, cursor);
    cursor += kFixed;
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    return L::Read(r, cursor, remaining);
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return L::Equal(a, b);
  }
};

// A record part whose layout follows fields read before it. S::Visit(r, f)
// calls f.template operator()<Fields>() with the layout that applies to r;
// S::All lists every member of every layout, for equality.
template <class S>
struct ZnNBTSwitch {
  static constexpr uint32_t kFixed = 0;
  static constexpr bool kPlain = false;
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    return S::Visit(r, [&r]<class L>() { return L::Size(r); });
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    cursor += S::Visit(r, [&r, cursor]<class L>() {
      L::Write(r, cursor);
      return L::Size(r);
    });
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    return S::Visit(r, [&]<class L>() { return L::Read(r, cursor, remaining); });
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return S::All::Equal(a, b);
  }
};

// A field derived from others at Pack time, left out of equality.
template <class D>
struct ZnNBTDerived : D {
  template <class R>
  static bool Equal(const R&, const R&) {
    return true;
  }
};

// An IPv4 address member (ZnInetAddr) in its 4-byte packet form.
template <auto M>
using ZnNBTAddrField = ZnAddrField<M>;

// A zero-terminated 16-bit string member (ZnStructUniStringT), read in the
// encoding the member holds.
template <auto M>
struct ZnNBTUniField : ZnRestBlockField<M> {
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    return (r.*M).Read(cursor, remaining, (r.*M).Encoding(), 0);
  }
};
