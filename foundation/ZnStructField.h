#pragma once
// The contract that every field type of a wire or dump record meets, so that a
// record template can size, write and compare its fields uniformly.

#include <concepts>
#include <cstdint>

// Whether a string field carries a terminator on the wire.
enum class terminator : uint32_t { none = 0, zero = 1 };

// Read is left out: its arguments depend on the field (a width, an encoding, a
// count held elsewhere in the record).
template <class F>
concept ZnStructFieldType = requires(const F& field, unsigned char*& cursor) {
  { field.HowBig() } -> std::convertible_to<uint32_t>;
  field.Write(cursor);
  { field.IsValid() } -> std::convertible_to<bool>;
  { field == field } -> std::convertible_to<bool>;
};
