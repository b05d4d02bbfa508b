#pragma once
// The one pattern of every wire and dump record, written once: a record is a
// class whose fields are listed in a Layout of field descriptors, and the
// template derives the packed image, Pack, Where, HowBig, Read, IsValid and
// operator== from that list, with the valid and out-of-date (dirty) flags.
//
// A record reads like this:
//
//   class ZnOpenWords : public ZnRecord<ZnOpenWords> {
//     ZNREC_SCALAR(uint16_t, fid)
//     ZNREC_MEMBER(ZnFileAttributes, attribs)
//     ZNREC_SCALAR(uint32_t, modtime)
//   public:
//     ZNREC_READERS(ZnOpenWords)
//     using Layout = ZnFields<ZnF<&ZnOpenWords::fid_>, ZnF<&ZnOpenWords::attribs_>, ...>;
//   };
//
// Field descriptors (a descriptor is any type with the static members below,
// so a record family may add its own):
//   kFixed              bytes when the field has a fixed width, else 0
//   kPlain              the field is a scalar, bits, reserved or constant
//   Size(r, offset)     bytes the field writes at that offset of the image
//   Write(r, cursor, offset)
//   Read(r, cursor, remaining, offset)  false when the record must fail; a
//                       fixed field is only read after its run was checked
//   Equal(a, b)
// ZnF<&R::m> picks the descriptor from the member's type: an unsigned integer
// (little-endian), a nested record, a wire string (a type a family marks with
// ZnIsWireString), or a ZnPacket data block that takes the rest. ZnReserved,
// ZnConstWord, ZnCountedBlock, ZnCountedString and ZnBitWord cover the rest,
// ZnNoBytes, ZnRunBreak, ZnRefuse and ZnUnwired the fields of no bytes;
// ZnSelfChecked makes a fixed field check its own width. Scalars and bit
// fields take a byte order (ZnByteOrder); the ZnNet... aliases are the
// network-order forms.

#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "foundation/ZnEndian.h"
#include "foundation/ZnPacket.h"

// The base of a record: a packed image that can be rebuilt.
class ZnRecordPacket : public ZnPacket {
 public:
  ZnRecordPacket() = default;
  ZnRecordPacket(const ZnRecordPacket&) = default;
  ZnRecordPacket& operator=(const ZnRecordPacket&) = default;
  virtual ~ZnRecordPacket() = default;

  virtual void Pack() {}
};

// A string type that is placed by its offset and read in its own codeset
// (HowBig(offset), Write(cursor, offset), Read(cursor, remaining, encoding,
// offset, count), Encoding()); a family specializes this for its strings.
template <class T>
struct ZnIsWireString : std::false_type {};

namespace zn_record_detail {

template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Class = C;
  using Type = T;
};

template <class T>
constexpr bool kIsRecord = std::is_base_of_v<ZnPacket, T>&& requires(T& t, const unsigned char*& c, uint32_t& r) {
  t.Pack();
  t.Read(c, r);
  t.Where();
};

using zn_endian::Load;
using zn_endian::Store;

// Bit fields packed from the least (intel) or most (network) significant bit.
template <ZnByteOrder O>
void PutBits(unsigned char*& cursor, uint32_t& bitpos, uint16_t value, uint32_t width) {
  if constexpr (O == ZnByteOrder::intel) {
    ZnPacket::BitSetintel(cursor, bitpos, value, width);
  } else {
    ZnPacket::BitSetnetwork(cursor, bitpos, value, width);
  }
}

template <ZnByteOrder O>
uint32_t GetBits(const unsigned char*& cursor, uint32_t& bitpos, uint32_t& remaining, uint32_t width) {
  if constexpr (O == ZnByteOrder::intel) {
    return ZnPacket::BitGetintel(cursor, bitpos, remaining, width);
  } else {
    return ZnPacket::BitGetnetwork(cursor, bitpos, remaining, width);
  }
}

// A field's value as an unsigned number, and back: the member may be an
// integer or a value record with Value() (and Raw() or a constructor).
template <class T>
uint64_t Get(const T& v) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(v);
  } else {
    return static_cast<uint64_t>(v.Value());
  }
}

template <class T>
void Set(T& v, uint64_t x) {
  if constexpr (std::is_integral_v<T>) {
    v = static_cast<T>(x);
  } else if constexpr (requires { T::Raw(x); }) {
    v = T::Raw(static_cast<decltype(v.Value())>(x));
  } else {
    v = T(static_cast<typename T::value_type>(x));
  }
}

}  // namespace zn_record_detail

// What every field of W bytes has in common; Plain says it is a scalar,
// bits, reserved or constant rather than a member with an image of its own.
template <uint32_t W, bool Plain = true>
struct ZnFixedWidth {
  static constexpr uint32_t kFixed = W;
  static constexpr bool kPlain = Plain;
  template <class R>
  static uint32_t Size(R&, uint32_t) {
    return W;
  }
};

// A field of no bytes that reads, writes and compares nothing: a mark that
// ends a run of fixed fields, or the base of a check.
template <bool Plain = true>
struct ZnNoBytes : ZnFixedWidth<0, Plain> {
  template <class R>
  static void Write(R&, unsigned char*&, uint32_t) {}
  template <class R>
  static bool Read(R&, const unsigned char*&, uint32_t&, uint32_t) {
    return true;
  }
  template <class R>
  static bool Equal(const R&, const R&) {
    return true;
  }
};

// Ends a run of fixed fields, so the next run is tested on its own.
using ZnRunBreak = ZnNoBytes<>;

// A layout that no read accepts and that packs to nothing: what follows a
// version or kind this system does not know.
struct ZnRefuse : ZnNoBytes<false> {
  template <class R>
  static bool Read(R&, const unsigned char*&, uint32_t&, uint32_t) {
    return false;
  }
};

// A member that never travels but is compared.
template <auto M>
struct ZnUnwired : ZnNoBytes<> {
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return a.*M == b.*M;
  }
};

// An unsigned value of W bytes in byte order O, of which only the bits in
// Mask are carried.
template <auto M, uint32_t W = sizeof(typename zn_record_detail::MemberPointer<decltype(M)>::Type),
          uint64_t Mask = ~uint64_t{0}, ZnByteOrder O = ZnByteOrder::intel>
struct ZnScalarField : ZnFixedWidth<W> {
  using T = typename zn_record_detail::MemberPointer<decltype(M)>::Type;
  static_assert(!std::is_signed_v<T>, "wire integers are unsigned");
  using ZnFixedWidth<W>::kFixed;
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    zn_record_detail::Store<O>(cursor, zn_record_detail::Get(r.*M) & Mask, kFixed);
    cursor += kFixed;
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    zn_record_detail::Set(r.*M, zn_record_detail::Load<O>(cursor, kFixed) & Mask);
    cursor += kFixed;
    remaining -= kFixed;
    return true;
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return (zn_record_detail::Get(a.*M) & Mask) == (zn_record_detail::Get(b.*M) & Mask);
  }
};

// A fixed-width field that checks its own width on Read, for blocks that
// may stop short between fields.
template <class D>
struct ZnSelfChecked : D {
  static constexpr uint32_t kWidth = D::kFixed;
  static constexpr uint32_t kFixed = 0;
  static constexpr bool kPlain = false;
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t offset) {
    if (remaining < kWidth) return false;
    return D::Read(r, cursor, remaining, offset);
  }
};

// A member compared by its own operator==; the base of the descriptors of
// members with an image of their own, of W bytes when fixed (a variable
// one, W 0, gives its own Size).
template <auto M, uint32_t W = 0>
struct ZnMemberField : ZnFixedWidth<W, false> {
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return a.*M == b.*M;
  }
};

// A nested record: its image in place, read by its own Read.
template <auto M>
struct ZnNestedField : ZnMemberField<M> {
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    return (r.*M).HowBig();
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    const uint32_t n = (r.*M).HowBig();
    if (n != 0) std::memcpy(cursor, (r.*M).Where(), n);
    cursor += n;
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    (r.*M).Read(cursor, remaining);
    return (r.*M).IsValid();
  }
};

// A wire string, placed by its offset in the image; terminated strings read
// up to their terminator in the string's own codeset.
template <auto M>
struct ZnStringField : ZnMemberField<M> {
  template <class R>
  static uint32_t Size(R& r, uint32_t offset) {
    return (r.*M).HowBig(offset);
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t offset) {
    (r.*M).Write(cursor, offset);
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t offset) {
    return (r.*M).Read(cursor, remaining, (r.*M).Encoding(), offset, -1);
  }
};

// A member that packs and reads itself: a data block that ends the record and
// takes every remaining byte, or an 8-bit string up to its terminator.
template <auto M>
struct ZnRestBlockField : ZnMemberField<M> {
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    return (r.*M).HowBig();
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    (r.*M).Write(cursor);
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    return (r.*M).Read(cursor, remaining) != 0;
  }
};

template <auto M>
struct ZnFieldFor {
  using T = typename zn_record_detail::MemberPointer<decltype(M)>::Type;
  using type = std::conditional_t<
      std::is_unsigned_v<T>, ZnScalarField<M>,
      std::conditional_t<ZnIsWireString<T>::value, ZnStringField<M>,
                         std::conditional_t<zn_record_detail::kIsRecord<T>, ZnNestedField<M>, ZnRestBlockField<M>>>>;
};

// The descriptor of a member, chosen by its type.
template <auto M>
using ZnF = typename ZnFieldFor<M>::type;

// N reserved bytes: written as zeros; on Read skipped, or required to be zero.
template <uint32_t N, bool MustBeZero = false>
struct ZnReserved : ZnFixedWidth<N> {
  template <class R>
  static void Write(R&, unsigned char*& cursor, uint32_t) {
    cursor += N;  // the image is zero-filled before the fields are written
  }
  template <class R>
  static bool Read(R&, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    bool zero = true;
    if constexpr (MustBeZero) {
      for (uint32_t i = 0; i < N; ++i) zero = zero && cursor[i] == 0;
    }
    cursor += N;
    remaining -= N;
    return zero;
  }
  template <class R>
  static bool Equal(const R&, const R&) {
    return true;
  }
};

// A constant of W bytes in byte order O, written by Pack and required by
// Read: a buffer-format byte (ZnConst), a protocol version word.
template <uint64_t V, uint32_t W = 1, ZnByteOrder O = ZnByteOrder::intel>
struct ZnConstWord : ZnFixedWidth<W> {
  template <class R>
  static void Write(R&, unsigned char*& cursor, uint32_t) {
    zn_record_detail::Store<O>(cursor, V, W);
    cursor += W;
  }
  template <class R>
  static bool Read(R&, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    const bool same = zn_record_detail::Load<O>(cursor, W) == V;
    cursor += W;
    remaining -= W;
    return same;
  }
  template <class R>
  static bool Equal(const R&, const R&) {
    return true;
  }
};
template <uint8_t B>
using ZnConst = ZnConstWord<B>;

// A member in its own 4-byte packet form (an IPv4 address). The member's
// Read checks the width, so the field stands outside the runs of fixed
// fields: a record cut short between two addresses keeps the first.
template <auto M>
struct ZnAddrField : ZnMemberField<M> {
  template <class R>
  static uint32_t Size(R&, uint32_t) {
    return 4;
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    (r.*M).Write(cursor);
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    return (r.*M).Read(cursor, remaining);
  }
};

// A data block of a length held in another member (a field or a
// construction parameter); Read takes exactly that many bytes.
template <auto M, auto Count>
struct ZnCountedBlock : ZnRestBlockField<M> {
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    return (r.*M).Read(cursor, remaining, static_cast<uint32_t>(r.*Count)) != 0;
  }
};

// A string of a character count held in another member.
template <auto M, auto Count>
struct ZnCountedString : ZnStringField<M> {
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t offset) {
    return (r.*M).Read(cursor, remaining, (r.*M).Encoding(), offset, static_cast<int>(r.*Count));
  }
};

// One bit field of a ZnBitWord: a u8 member of Width bits in bit order O.
template <auto M, uint32_t Width, ZnByteOrder O = ZnByteOrder::intel>
struct ZnBit {
  static_assert(Width >= 1 && Width <= 8, "a bit field spans at most 8 bits");
  static constexpr uint32_t kWidth = Width;
  template <class R>
  static void Put(R& r, unsigned char*& cursor, uint32_t& bitpos) {
    zn_record_detail::PutBits<O>(cursor, bitpos, static_cast<uint16_t>(r.*M), Width);
  }
  template <class R>
  static bool Get(R& r, const unsigned char*& cursor, uint32_t& bitpos, uint32_t& remaining) {
    r.*M = static_cast<uint8_t>(zn_record_detail::GetBits<O>(cursor, bitpos, remaining, Width));
    return true;
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return a.*M == b.*M;
  }
};

// Reserved bits of a ZnBitWord: written as zeros; on Read skipped, or
// required to be zero.
template <uint32_t Width, bool MustBeZero = false, ZnByteOrder O = ZnByteOrder::intel>
struct ZnBitPad {
  static_assert(Width >= 1 && Width <= 8, "reserved bits go in runs of at most 8");
  static constexpr uint32_t kWidth = Width;
  template <class R>
  static void Put(R&, unsigned char*& cursor, uint32_t& bitpos) {
    zn_record_detail::PutBits<O>(cursor, bitpos, 0, Width);
  }
  template <class R>
  static bool Get(R&, const unsigned char*& cursor, uint32_t& bitpos, uint32_t& remaining) {
    return zn_record_detail::GetBits<O>(cursor, bitpos, remaining, Width) == 0 || !MustBeZero;
  }
  template <class R>
  static bool Equal(const R&, const R&) {
    return true;
  }
};

// A word of Bytes bytes made of bit fields, in the bit order of its fields;
// Read fails when a reserved run that must be zero is not.
template <uint32_t Bytes, class... Bits>
struct ZnBitWord : ZnFixedWidth<Bytes> {
  static_assert((Bits::kWidth + ... + 0) == 8 * Bytes, "the bit fields fill the word exactly");
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    uint32_t bitpos = 0;
    (Bits::Put(r, cursor, bitpos), ...);
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    uint32_t bitpos = 0;
    bool ok = true;
    ((ok = Bits::Get(r, cursor, bitpos, remaining) && ok), ...);
    return ok;
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return (Bits::Equal(a, b) && ...);
  }
};

// The network-order (NetBIOS) forms: most significant byte and bit first.
template <auto M, uint32_t W = sizeof(typename zn_record_detail::MemberPointer<decltype(M)>::Type)>
using ZnNetScalar = ZnScalarField<M, W, ~uint64_t{0}, ZnByteOrder::network>;
template <auto M, uint32_t Width>
using ZnNetBit = ZnBit<M, Width, ZnByteOrder::network>;
template <uint32_t Width, bool MustBeZero = false>
using ZnNetBitPad = ZnBitPad<Width, MustBeZero, ZnByteOrder::network>;
template <uint32_t Bytes, class... Bits>
using ZnNetBitWord = ZnBitWord<Bytes, Bits...>;
template <uint64_t V, uint32_t W>
using ZnNetConst = ZnConstWord<V, W, ZnByteOrder::network>;

// A record's fields in wire order.
template <class... F>
struct ZnFields {
  static constexpr uint32_t kCount = sizeof...(F);
  static constexpr std::array<uint32_t, kCount> kFixed{F::kFixed...};
  static constexpr bool kPlain = (F::kPlain && ...);

  // Bytes of the run of fixed-width fields that starts at field i.
  static constexpr uint32_t RunFrom(uint32_t i) {
    uint32_t run = 0;
    for (; i < kCount && kFixed[i] != 0; ++i) run += kFixed[i];
    return run;
  }

  template <class R>
  static uint32_t Size(R& r) {
    uint32_t offset = 0;
    ((offset += F::Size(r, offset)), ...);
    return offset;
  }

  template <class R>
  static void Write(R& r, unsigned char* start) {
    unsigned char* cursor = start;
    (F::Write(r, cursor, static_cast<uint32_t>(cursor - start)), ...);
  }

  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining) {
    return ReadFrom(r, cursor, remaining, cursor, std::make_index_sequence<kCount>{});
  }

  template <class R>
  static bool Equal(const R& a, const R& b) {
    return (F::Equal(a, b) && ...);
  }

 private:
  template <class R, std::size_t... I>
  static bool ReadFrom(R& r, const unsigned char*& cursor, uint32_t& remaining,
                       [[maybe_unused]] const unsigned char* start, std::index_sequence<I...>) {
    return (ReadOne<std::tuple_element_t<I, std::tuple<F...>>, I>(r, cursor, remaining, start) && ...);
  }

  template <class G, std::size_t I, class R>
  static bool ReadOne(R& r, const unsigned char*& cursor, uint32_t& remaining, const unsigned char* start) {
    // A run of fixed fields is tested once, before its first field.
    if constexpr (G::kFixed != 0 && (I == 0 || kFixed[I == 0 ? 0 : I - 1] == 0)) {
      if (remaining < RunFrom(I)) return false;
    }
    return G::Read(r, cursor, remaining, static_cast<uint32_t>(cursor - start));
  }
};

// The record template. Derived declares `using Layout = ZnFields<...>`; Base
// is a ZnRecordPacket or another class with a virtual Pack. A family whose
// image depends on nothing but the fields sets KeepImage: a copy then shares
// the image and keeps both flags, and an assignment is packed anew.
template <class Derived, class Base = ZnRecordPacket, bool KeepImage = false>
class ZnRecord : public Base {
 public:
  ZnRecord() = default;
  // A record of plain fields is copied member by member, image and flags
  // included; any other copies its fields and valid flag and is packed anew.
  ZnRecord(const ZnRecord& other) : Base(other), valid_(other.valid_), dirty_(other.dirty_) {
    if constexpr (!KeepImage) AfterCopy();
  }
  ZnRecord& operator=(const ZnRecord& other) {
    Base::operator=(other);
    valid_ = other.valid_;
    dirty_ = other.dirty_;
    if constexpr (KeepImage) {
      this->data = ZnByteBuffer();
      dirty_ = 1;
    } else {
      AfterCopy();
    }
    return *this;
  }
  ~ZnRecord() override = default;

  void Pack() override {
    dirty_ = 0;
    Derived& self = static_cast<Derived&>(*this);
    const uint32_t size = Derived::Layout::Size(self);
    this->data.SetLength(size);
    if (size == 0) return;
    unsigned char* image = this->data.WritableData();
    std::memset(image, 0, size);
    Derived::Layout::Write(self, image);
  }

  // The image, packed first when out of date; null without storage.
  unsigned char* Where() {
    if (dirty_ != 0) Pack();
    if (this->data.Data() == nullptr) return nullptr;
    return this->data.WritableData();
  }

  uint32_t HowBig() {
    if (dirty_ != 0) Pack();
    return this->data.Length();
  }

  // Reads the fields from the cursor; on failure the fields read so far keep
  // their new values and the cursor stays where reading stopped. The fields
  // changed, so the next image is packed from them, never an older one.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining) {
    dirty_ = 1;
    valid_ = Derived::Layout::Read(static_cast<Derived&>(*this), cursor, remaining) ? 1 : 0;
    return valid_;
  }

  bool IsValid() const { return valid_ != 0; }
  bool IsValid(bool v) {
    valid_ = v ? 1 : 0;
    return v;
  }
  bool IsDirty() const { return dirty_ != 0; }

  bool operator==(const ZnRecord& other) const {
    return Derived::Layout::Equal(static_cast<const Derived&>(*this), static_cast<const Derived&>(other));
  }

 protected:
  void Dirty() { dirty_ = 1; }

  // Reads from a block without consuming it; bytes left over are ignored.
  uint32_t ReadBlock(const ZnPacket& block) {
    const unsigned char* cursor = block.data.Data();
    uint32_t remaining = block.data.Length();
    return Read(cursor, remaining);
  }

 private:
  void AfterCopy() {
    if constexpr (!Derived::Layout::kPlain) {
      this->data = ZnByteBuffer();
      dirty_ = 1;
    }
  }

  uint32_t valid_ = 1;
  uint32_t dirty_ = 1;
};

// A scalar or bit field: the setter marks the record dirty.
#define ZNREC_SCALAR(type, name)        \
 public:                                \
  type name() const { return name##_; } \
  void name(type value) {               \
    name##_ = value;                    \
    this->Dirty();                      \
  }                                     \
                                        \
 private:                               \
  type name##_{};

// A nested record, string or block: the non-const getter does not mark the
// record dirty.
#define ZNREC_MEMBER(type, name)               \
 public:                                       \
  const type& name() const { return name##_; } \
  type& name() { return name##_; }             \
  void name(const type& value) {               \
    name##_ = value;                           \
    this->Dirty();                             \
  }                                            \
                                               \
 private:                                      \
  type name##_;

// The reading constructors of a response or field record without
// construction parameters.
#define ZNREC_READERS(Name)                                                                  \
  Name() = default;                                                                          \
  Name(const unsigned char*& cursor, uint32_t& remaining) { this->Read(cursor, remaining); } \
  explicit Name(const ZnPacket& block) { this->ReadBlock(block); }
