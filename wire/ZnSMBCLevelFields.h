#pragma once
// The field descriptors of the trans2 information-level records, shared by
// the server's level records and the client's: every field checks its own
// width on Read (a short block stops at the first field that does not fit),
// and a record whose layout depends on its information level declares one
// field list per level under a ZnLevelSwitch.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "wire/ZnSMBCRecord.h"

// An unsigned value of W bytes, least significant first; the member may be
// an integer or a value record with Value() (dates, times, attributes).
template <auto M, uint32_t W = sizeof(typename zn_smbc_detail::MemberPointer<decltype(M)>::Type)>
using ZnLE = ZnSelfChecked<ZnScalarField<M, W>>;

// A DOS attribute word carried as its first byte and a zero byte; read back
// with the second byte 0.
template <auto M>
using ZnAttrByte = ZnSelfChecked<ZnScalarField<M, 2, 0xFF>>;

// N zero bytes; skipped on Read.
template <uint32_t N>
using ZnZeros = ZnSelfChecked<ZnReserved<N>>;

// A value the record computes when packing (a length, an entry size): W
// bytes from the member function F; skipped on Read.
template <auto F, uint32_t W>
struct ZnComputed : ZnZeros<W> {
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    zn_smbc_detail::Store(cursor, static_cast<uint64_t>((r.*F)()), W);
    cursor += W;
  }
};

// A string without terminator whose byte count another field holds; a count
// beyond the block leaves the string invalid and the record valid.
template <auto M, auto Count>
struct ZnCountedText : ZnRestBlockField<M> {
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    (r.*M).Read(cursor, remaining, r.Encoding(), static_cast<uint32_t>(r.*Count));
    return true;
  }
};

// A string without terminator that ends the block and takes all of it.
template <auto M>
struct ZnRestText : ZnCountedText<M, M> {
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    (r.*M).Read(cursor, remaining, r.Encoding(), remaining);
    return true;
  }
};

// A string written in at most Max bytes (its own encoding), zero-filled up to
// Fill bytes; the bytes of a longer string beyond Max are left out so that
// its count field (ZnClippedLength) and the bytes agree.
template <auto M, uint32_t Max, uint32_t Fill = 0>
struct ZnClippedText : ZnMemberField<M> {
  template <class R>
  static uint32_t Bytes(R& r) {
    return std::min((r.*M).HowBig(), Max);
  }
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    return std::max(Bytes(r), Fill);
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    const ZnByteBuffer bytes = (r.*M).Value().AsEncoding((r.*M).Encoding(), 0);
    const uint32_t n = std::min(bytes.Length(), Max);
    if (n != 0) std::memcpy(cursor, bytes.Data(), n);
    cursor += std::max(n, Fill);
  }
  template <class R>
  static bool Read(R&, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    const uint32_t n = std::min(remaining, Fill);
    cursor += n;
    remaining -= n;
    return n == Fill;
  }
};

// No bytes: where the next field starts, kept in the member M (a uint32_t)
// as the record is packed, for a reply field that points into the block.
template <auto M>
struct ZnOffsetMark : ZnNoBytes<false> {
  template <class R>
  static void Write(R& r, unsigned char*&, uint32_t offset) {
    r.*M = offset;
  }
};

// A field present only while a flag member of the record is set.
template <auto Flag, class D>
struct ZnIf {
  static constexpr uint32_t kFixed = 0;
  static constexpr bool kPlain = false;
  template <class R>
  static uint32_t Size(R& r, uint32_t offset) {
    return (r.*Flag) ? D::Size(r, offset) : 0;
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t offset) {
    if (r.*Flag) D::Write(r, cursor, offset);
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t offset) {
    if (!(r.*Flag)) return true;
    // Standing outside the runs of fixed fields, a fixed field checks its
    // own width here.
    if (D::kFixed != 0 && remaining < D::kFixed) return false;
    return D::Read(r, cursor, remaining, offset);
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return D::Equal(a, b);
  }
};

// A field that always takes its place: its value while a flag member of the
// record is set, else zeros of its width.
template <auto Flag, class D>
struct ZnIfElseZeros : D {
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t offset) {
    if (r.*Flag) {
      D::Write(r, cursor, offset);
      return;
    }
    const uint32_t n = D::Size(r, offset);
    std::memset(cursor, 0, n);
    cursor += n;
  }
};

// A value packed in W bytes, saturated at the largest value they hold.
template <auto M, uint32_t W>
struct ZnSaturated : ZnZeros<W> {
  static_assert(W < 8, "a saturated field is narrower than its value");
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    const uint64_t limit = (uint64_t{1} << (8 * W)) - 1;
    zn_smbc_detail::Store(cursor, std::min(static_cast<uint64_t>(r.*M), limit), W);
    cursor += W;
  }
};

// One information level: its number and its fields in wire order.
template <uint16_t N, class... F>
struct ZnLevel {
  static constexpr uint16_t kLevel = N;
  using Fields = ZnSMBCFields<F...>;
};

// The layout of a record that carries one of several levels, chosen by its
// level member; a level without a row has an empty block.
template <auto LevelMember, class... Levels>
struct ZnLevelSwitch {
  static constexpr bool kPlain = false;

  static constexpr bool Known(uint16_t level) { return ((level == Levels::kLevel) || ...); }

  template <class R>
  static uint32_t Size(R& r) {
    uint32_t size = 0;
    (void)((r.*LevelMember == Levels::kLevel && (size = Levels::Fields::Size(r), true)) || ...);
    return size;
  }
  template <class R>
  static void Write(R& r, unsigned char* start) {
    (void)((r.*LevelMember == Levels::kLevel && (Levels::Fields::Write(r, start), true)) || ...);
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining) {
    bool ok = true;
    (void)((r.*LevelMember == Levels::kLevel && (ok = Levels::Fields::Read(r, cursor, remaining), true)) || ...);
    return ok;
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    if (a.*LevelMember != b.*LevelMember) return false;
    bool same = true;
    (void)((a.*LevelMember == Levels::kLevel && (same = Levels::Fields::Equal(a, b), true)) || ...);
    return same;
  }
};
