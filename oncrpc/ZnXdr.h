#pragma once
// The XDR (RFC 1014) field family of the record template: big-endian words,
// padded strings and opaques, fields present only for one value of a
// discriminant, optional-data lists and counted lists. Every read checks the
// bytes that remain before it takes them; nothing is sized from a wire count.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "foundation/ZnDList.h"
#include "foundation/ZnPacket.h"
#include "foundation/ZnRecord.h"
#include "foundation/ZnUniString.h"

// One unsigned 32-bit big-endian word.
template <auto M>
using ZnXdrWord = ZnNetScalar<M, 4>;

// The descriptor of an XDR member: a word for an unsigned member, else what
// ZnF picks (a nested record, or a member that reads and writes itself).
template <auto M>
using ZnX = std::conditional_t<std::is_unsigned_v<typename zn_record_detail::MemberPointer<decltype(M)>::Type>,
                               ZnXdrWord<M>, ZnF<M>>;

// A word written as V and required to be V on Read.
template <uint32_t V>
using ZnXdrConstWord = ZnNetConst<V, 4>;

// Fails the record unless the (already read) member holds one of Vs; packs
// nothing. Put it right after the discriminant it checks.
template <auto M, uint32_t... Vs>
struct ZnXdrOneOf : ZnNoBytes<> {
  template <class R>
  static bool Read(R& r, const unsigned char*&, uint32_t&, uint32_t) {
    return ((r.*M == Vs) || ...);
  }
};

// The arm of a discriminated union: the fields F are on the wire only while
// the member M holds V; they take part in equality whatever M holds.
template <auto M, uint32_t V, class... F>
struct ZnXdrCase {
  using Arm = ZnFields<F...>;
  static constexpr uint32_t kFixed = 0;
  static constexpr bool kPlain = Arm::kPlain;
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    return r.*M == V ? Arm::Size(r) : 0;
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    if (r.*M != V) return;
    const uint32_t n = Arm::Size(r);
    Arm::Write(r, cursor);
    cursor += n;
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    if (r.*M != V) return true;
    return Arm::Read(r, cursor, remaining);
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return Arm::Equal(a, b);
  }
};

// The fields of a result after its status: present only for status 0.
template <auto Status, class... F>
using ZnXdrIfOk = ZnXdrCase<Status, 0, F...>;

// A fixed-length opaque of N bytes held in a ZnPacket member: no length
// word, no padding. Read takes exactly N bytes; Pack writes what it holds.
template <auto M, uint32_t N>
struct ZnXdrFixedOpaque : ZnRestBlockField<M> {
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    return (r.*M).Read(cursor, remaining, N) != 0;
  }
};

// A padded variable-length opaque: the value's bytes, and the check that
// gives the wire form. Shared by the string and the byte buffer.
class ZnXdrOpaque {
 public:
  // Bytes of padding after n data bytes.
  static uint32_t Pad(uint32_t n) { return (4 - (n & 3)) & 3; }
  // Takes one length word, the bytes and the padding; nothing is consumed
  // when any of them is missing.
  static bool Take(const unsigned char*& cursor, uint32_t& remaining, const unsigned char*& bytes, uint32_t& n);
  static void Put(unsigned char*& cursor, const unsigned char* bytes, uint32_t n);
};

// XDR variable-length text: characters in ISO 8859-1, one byte each.
class ZnRPCString {
 public:
  ZnRPCString() = default;
  ZnRPCString(const ZnUniString& value) : value_(value) {}
  ZnRPCString(const char* text) : value_(text) {}

  const ZnUniString& Value() const { return value_; }
  void Value(const ZnUniString& value) { value_ = value; }

  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);
  void Write(unsigned char*& cursor) const;
  uint32_t HowBig() const;
  bool IsValid() const { return valid_ != 0; }

  bool operator==(const ZnRPCString& other) const { return value_ == other.value_; }

 private:
  ZnByteBuffer Bytes() const;

  ZnUniString value_;
  uint32_t valid_ = 1;
};

// XDR variable-length opaque data; the bytes are shared, never copied.
class ZnRPCByteBuffer {
 public:
  ZnRPCByteBuffer() = default;
  ZnRPCByteBuffer(const ZnByteBuffer& value) : value_(value) {}

  const ZnByteBuffer& Value() const { return value_; }
  void Value(const ZnByteBuffer& value) { value_ = value; }

  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);
  void Write(unsigned char*& cursor) const;
  uint32_t HowBig() const { return 4 + value_.Length() + ZnXdrOpaque::Pad(value_.Length()); }
  bool IsValid() const { return valid_ != 0; }

  bool operator==(const ZnRPCByteBuffer& other) const { return value_ == other.value_; }

 private:
  ZnByteBuffer value_;
  uint32_t valid_ = 1;
};

// The list of element records with their images one after the other, as the
// record lists of this family keep them.
template <class T>
class ZnXdrElements : public ZnStructList<T> {
 public:
  uint32_t ElementsSize() {
    uint32_t n = 0;
    ZnDListIterator<T> it(*this);
    while (it++) n += it.Current()->HowBig();
    return n;
  }
  // Writes each element's image, with the word `flag` before each when asked.
  void WriteElements(unsigned char*& cursor, bool flagged) {
    ZnDListIterator<T> it(*this);
    while (it++) {
      if (flagged) {
        zn_record_detail::Store<ZnByteOrder::network>(cursor, 1, 4);
        cursor += 4;
      }
      T& e = *it.Current();
      const uint32_t n = e.HowBig();
      if (n != 0) std::memcpy(cursor, e.Where(), n);
      cursor += n;
    }
  }
  // Appends one element read from the cursor; false when it does not decode.
  bool ReadElement(const unsigned char*& cursor, uint32_t& remaining) {
    T e;
    if (!e.Read(cursor, remaining)) return false;
    this->Insert(e);
    return true;
  }
};

// The XDR optional-data list (RFC 1014 linked list): before every element
// the word 1, after the last the word 0. An element that does not decode
// makes the whole list invalid, as does a missing flag.
template <class T>
class ZnNFSList : public ZnXdrElements<T> {
 public:
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining) {
    this->SetValid(false);
    for (;;) {
      if (remaining < 4) return 0;
      const uint32_t flag = static_cast<uint32_t>(zn_record_detail::Load<ZnByteOrder::network>(cursor, 4));
      cursor += 4;
      remaining -= 4;
      if (flag == 0) break;
      if (!this->ReadElement(cursor, remaining)) return 0;
    }
    this->SetValid(true);
    return 1;
  }
  void Write(unsigned char*& cursor) {
    this->WriteElements(cursor, true);
    zn_record_detail::Store<ZnByteOrder::network>(cursor, 0, 4);
    cursor += 4;
  }
  uint32_t HowBig() { return 4 * this->Length() + this->ElementsSize() + 4; }
};

// A counted list: a word held in the member Count (read from the wire, and
// written as it stands), then the elements of the list member M. Reading
// takes exactly that many elements, each only when its bytes are there.
template <auto Count, auto M>
struct ZnXdrCountedList {
  static constexpr uint32_t kFixed = 0;
  static constexpr bool kPlain = false;
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    return 4 + (r.*M).ElementsSize();
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    zn_record_detail::Store<ZnByteOrder::network>(cursor, r.*Count, 4);
    cursor += 4;
    (r.*M).WriteElements(cursor, false);
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    if (remaining < 4) return false;
    r.*Count = static_cast<uint32_t>(zn_record_detail::Load<ZnByteOrder::network>(cursor, 4));
    cursor += 4;
    remaining -= 4;
    for (uint32_t i = 0; i < r.*Count; ++i) {
      if (!(r.*M).ReadElement(cursor, remaining)) return false;
    }
    return true;
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return a.*Count == b.*Count && a.*M == b.*M;
  }
};

// An XDR record: the template over the plain record base. The image is a
// function of the fields alone, so a copy shares it.
template <class Derived>
using ZnXdrRecord = ZnRecord<Derived, ZnRecordPacket, true>;
