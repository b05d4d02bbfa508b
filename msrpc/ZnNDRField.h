#pragma once
// The NDR field descriptors of the MS-RPC records, over the one record
// template: UTF-16 character runs of the conformant varying strings, a
// string read up to its 16-bit terminator, fixed byte blocks, counted lists
// of sub-records and alignment padding (a word that must hold one value is
// ZnConstWord).
// Every Read checks what remains before it touches a byte.

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnUniString.h"
#include "wire/ZnSMBCRecord.h"

namespace zn_ndr {

// Encoding 44: UTF-16LE.

ZnByteBuffer Utf16(const ZnUniString& text);
ZnUniString FromUtf16(const unsigned char* bytes, uint32_t length);

}  // namespace zn_ndr

// The characters of a conformant varying string: the text of member M,
// with a 16-bit terminator when Terminated; on the wire exactly Count
// (the actual count) characters are read. With Padded, an odd actual count
// is followed by two alignment bytes.
template <auto M, auto Count, bool Terminated, bool Padded>
struct ZnNDRChars : ZnMemberField<M> {
  template <class R>
  static uint32_t Pad(const R& r) {
    return Padded && ((r.*Count) & 1) != 0 ? 2 : 0;
  }
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    return 2 * (r.*M).Length() + (Terminated ? 2 : 0) + Pad(r);
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    const ZnByteBuffer bytes = zn_ndr::Utf16(r.*M);
    if (bytes.Length() != 0) std::memcpy(cursor, bytes.Data(), bytes.Length());
    cursor += bytes.Length() + (Terminated ? 2 : 0) + Pad(r);  // the image is zero-filled
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    const uint64_t count = r.*Count;
    const uint64_t need = 2 * count + Pad(r);
    if (need > remaining) return false;
    uint32_t chars = static_cast<uint32_t>(count);
    if (Terminated) {
      // The text ends at the first 16-bit zero within the actual count.
      for (uint32_t i = 0; i < count; ++i) {
        if (cursor[2 * i] == 0 && cursor[2 * i + 1] == 0) {
          chars = i;
          break;
        }
      }
    }
    r.*M = zn_ndr::FromUtf16(cursor, 2 * chars);
    cursor += need;
    remaining -= static_cast<uint32_t>(need);
    return true;
  }
};

// A UTF-16 string up to and including its 16-bit terminator, found at an
// even offset within the remaining bytes.
template <auto M>
struct ZnNDRTerminated : ZnMemberField<M> {
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    return 2 * (r.*M).Length() + 2;
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    const ZnByteBuffer bytes = zn_ndr::Utf16(r.*M);
    if (bytes.Length() != 0) std::memcpy(cursor, bytes.Data(), bytes.Length());
    cursor += bytes.Length() + 2;
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    for (uint32_t i = 0; i + 1 < remaining; i += 2) {
      if (cursor[i] == 0 && cursor[i + 1] == 0) {
        r.*M = zn_ndr::FromUtf16(cursor, i);
        cursor += i + 2;
        remaining -= i + 2;
        return true;
      }
    }
    return false;
  }
};

// N bytes held in a ZnByteBuffer member: a shorter value is followed by
// zeros, a longer one is cut.
template <auto M, uint32_t N>
struct ZnNDRFixedBytes : ZnMemberField<M, N> {
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    const uint32_t n = (r.*M).Length() < N ? (r.*M).Length() : N;
    if (n != 0) std::memcpy(cursor, (r.*M).Data(), n);
    cursor += N;
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    r.*M = ZnByteBuffer(cursor, N);
    cursor += N;
    remaining -= N;
    return true;
  }
};

// A list of sub-records (a std::vector member) whose length another member
// holds; the list keeps exactly the entries read.
template <auto M, auto Count>
struct ZnNDRList : ZnMemberField<M> {
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    uint32_t n = 0;
    for (auto& entry : r.*M) n += entry.HowBig();
    return n;
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    for (auto& entry : r.*M) {
      const uint32_t n = entry.HowBig();
      if (n != 0) std::memcpy(cursor, entry.Where(), n);
      cursor += n;
    }
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    const uint64_t count = r.*Count;
    (r.*M).clear();
    for (uint64_t i = 0; i < count; ++i) {
      // No entry is smaller than one byte: a count beyond the data fails
      // before anything is allocated for it.
      if (remaining == 0) return false;
      (r.*M).emplace_back();
      if (!(r.*M).back().Read(cursor, remaining)) return false;
    }
    return true;
  }
};

// Zero bytes up to the next multiple of A, counted from Base bytes before
// the record's start; Read requires them to be zero.
template <uint32_t A, uint32_t Base>
struct ZnNDRAlign {
  static constexpr uint32_t kFixed = 0;
  static constexpr bool kPlain = false;
  static uint32_t Pad(uint32_t offset) { return (A - (offset + Base) % A) % A; }
  template <class R>
  static uint32_t Size(R&, uint32_t offset) {
    return Pad(offset);
  }
  template <class R>
  static void Write(R&, unsigned char*& cursor, uint32_t offset) {
    cursor += Pad(offset);
  }
  template <class R>
  static bool Read(R&, const unsigned char*& cursor, uint32_t& remaining, uint32_t offset) {
    const uint32_t pad = Pad(offset);
    if (pad > remaining) return false;
    for (uint32_t i = 0; i < pad; ++i) {
      if (cursor[i] != 0) return false;
    }
    cursor += pad;
    remaining -= pad;
    return true;
  }
  template <class R>
  static bool Equal(const R&, const R&) {
    return true;
  }
};

// A list of sub-records that a reply only writes.
template <auto M>
struct ZnNDRWriteList : ZnNDRList<M, M> {
  template <class R>
  static bool Read(R&, const unsigned char*&, uint32_t&, uint32_t) {
    return false;
  }
};

// Fields on the wire only when Pred(record) holds: the arms of a request
// union chosen by its operation number, a pointee behind a non-null
// referent. Each fixed field checks its own width.
template <auto Pred, class... F>
struct ZnNDRWhen {
  static constexpr uint32_t kFixed = 0;
  static constexpr bool kPlain = false;
  template <class R>
  static uint32_t Size(R& r, uint32_t offset) {
    if (!Pred(r)) return 0;
    uint32_t at = offset;
    ((at += F::Size(r, at)), ...);
    return at - offset;
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t offset) {
    if (!Pred(r)) return;
    unsigned char* start = cursor - offset;
    (F::Write(r, cursor, static_cast<uint32_t>(cursor - start)), ...);
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t offset) {
    if (!Pred(r)) return true;
    const unsigned char* start = cursor - offset;
    return (ReadOne<F>(r, cursor, remaining, start) && ...);
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return (F::Equal(a, b) && ...);
  }

 private:
  template <class G, class R>
  static bool ReadOne(R& r, const unsigned char*& cursor, uint32_t& remaining, const unsigned char* start) {
    if (G::kFixed != 0 && remaining < G::kFixed) return false;
    return G::Read(r, cursor, remaining, static_cast<uint32_t>(cursor - start));
  }
};
