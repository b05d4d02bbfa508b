#pragma once
// Integers of either byte order read off and written into byte runs: the one
// place outside the record layouts that knows byte order. ZnEndianReader is the
// checked reader for outside input; ZnLoad and ZnStore are for bytes a caller
// has already measured, ZnAppend for growing an image.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

// The byte and bit order of a wire field: SMB is little-endian (intel),
// NetBIOS, ONC RPC and the gateway's control messages most significant first
// (network).
enum class ZnByteOrder { intel, network };

namespace zn_endian {

// How far byte i of a value of `width` bytes is shifted in byte order O.
template <ZnByteOrder O>
constexpr uint32_t Shift(uint32_t i, uint32_t width) {
  return 8 * (O == ZnByteOrder::intel ? i : width - 1 - i);
}

template <ZnByteOrder O = ZnByteOrder::intel>
constexpr void Store(unsigned char* p, uint64_t value, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(value >> Shift<O>(i, width));
}

template <ZnByteOrder O = ZnByteOrder::intel>
constexpr uint64_t Load(const unsigned char* p, uint32_t width) {
  uint64_t value = 0;
  for (uint32_t i = 0; i < width; ++i) value |= uint64_t{p[i]} << Shift<O>(i, width);
  return value;
}

// The value with its bytes turned round when O is not the host's order.
template <ZnByteOrder O, std::unsigned_integral T>
constexpr T FromHost(T v) {
  static_assert(sizeof(T) <= 8, "wire integers are at most 64 bits");
  constexpr bool same = (O == ZnByteOrder::intel) == (std::endian::native == std::endian::little);
  if constexpr (same || sizeof(T) == 1) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(v));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(v));
  } else {
    return static_cast<T>(__builtin_bswap64(v));
  }
}

}  // namespace zn_endian

// sizeof(T) bytes at p, which the caller has checked are there. One load and
// at most one byte swap, as these sit in the digests' and ciphers' loops.
template <std::unsigned_integral T, ZnByteOrder O = ZnByteOrder::intel>
constexpr T ZnLoad(const unsigned char* p) {
  if (std::is_constant_evaluated()) return static_cast<T>(zn_endian::Load<O>(p, sizeof(T)));
  T v;
  std::memcpy(&v, p, sizeof v);
  return zn_endian::FromHost<O>(v);
}

// The width is the value's type, so a caller says it with a cast.
template <ZnByteOrder O = ZnByteOrder::intel, std::unsigned_integral T>
constexpr void ZnStore(unsigned char* p, T value) {
  if (std::is_constant_evaluated()) return zn_endian::Store<O>(p, value, sizeof(T));
  const T v = zn_endian::FromHost<O>(value);
  std::memcpy(p, &v, sizeof v);
}

// Appends to a std::vector of bytes, a std::string or a ZnByteBuffer.
template <ZnByteOrder O = ZnByteOrder::intel, std::unsigned_integral T, class Out>
void ZnAppend(Out& out, T value) {
  unsigned char b[sizeof(T)];
  ZnStore<O>(b, value);
  for (unsigned char c : b) {
    if constexpr (requires { out.Append(c); }) {
      out.Append(c);
    } else {
      out.push_back(static_cast<typename Out::value_type>(c));
    }
  }
}

// A cursor over a byte run that never reads past its end: a read that needs
// more than remains fails and leaves the cursor where it was, so a short or
// lying packet is refused rather than read past.
template <ZnByteOrder O>
class ZnEndianReader {
 public:
  constexpr ZnEndianReader() = default;
  constexpr ZnEndianReader(const void* data, size_t size)
      : data_(static_cast<const unsigned char*>(data)), size_(data != nullptr ? size : 0) {}
  // A std::vector, std::string, std::span or ZnByteBuffer.
  template <class Bytes>
  requires requires(const Bytes& b) {
    b.data();
    b.size();
  } || requires(const Bytes& b) {
    b.Data();
    b.Length();
  }
  explicit ZnEndianReader(const Bytes& bytes) {
    if constexpr (requires { bytes.Data(); }) {
      *this = ZnEndianReader(bytes.Data(), bytes.Length());
    } else {
      *this = ZnEndianReader(bytes.data(), bytes.size() * sizeof(*bytes.data()));
    }
  }

  size_t Size() const { return size_; }
  size_t Offset() const { return at_; }
  size_t Remaining() const { return size_ - at_; }
  bool Has(size_t n) const { return n <= Remaining(); }
  // The next unread byte (the end when none is left).
  const unsigned char* Here() const { return data_ + at_; }

  template <std::unsigned_integral T>
  bool Read(T& out) {
    if (!Has(sizeof(T))) return false;
    out = ZnLoad<T, O>(data_ + at_);
    at_ += sizeof(T);
    return true;
  }
  // The next n bytes, in place.
  bool Take(size_t n, const unsigned char*& out) {
    if (!Has(n)) return false;
    out = data_ + at_;
    at_ += n;
    return true;
  }
  bool Skip(size_t n) {
    if (!Has(n)) return false;
    at_ += n;
    return true;
  }
  // Moves to an offset from the start; the end itself is a place.
  bool Seek(size_t offset) {
    if (offset > size_) return false;
    at_ = offset;
    return true;
  }

  // The value at an offset from the start, without moving; empty when the
  // run is too short.
  template <std::unsigned_integral T>
  std::optional<T> At(size_t offset) const {
    if (offset > size_ || size_ - offset < sizeof(T)) return std::nullopt;
    return ZnLoad<T, O>(data_ + offset);
  }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t at_ = 0;
};

using ZnLEReader = ZnEndianReader<ZnByteOrder::intel>;
using ZnBEReader = ZnEndianReader<ZnByteOrder::network>;
