/*
 * Owns one malloc block holding header room followed by the message bytes. size_ is the length in
 * use and capacity_ the room available, and neither counts the header. Allocate starts afresh,
 * while Realloc keeps the contents.
 */
#include "smb/ZnNetBIOSMessage.h"

#include <cstdlib>
#include <cstring>

ZnNetBIOSMessage::ZnNetBIOSMessage(ZnNetBIOSMessage&& other) noexcept
    : block_(other.block_), size_(other.size_), capacity_(other.capacity_) {
  // Emptied so that only one object frees the block.
  other.block_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

ZnNetBIOSMessage& ZnNetBIOSMessage::operator=(ZnNetBIOSMessage&& other) noexcept {
  if (this == &other) return *this;
  std::free(block_);
  block_ = other.block_;
  size_ = other.size_;
  capacity_ = other.capacity_;
  other.block_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
  return *this;
}

ZnNetBIOSMessage::~ZnNetBIOSMessage() { std::free(block_); }

bool ZnNetBIOSMessage::Allocate(uint32_t size) {
  if (size > kMaxSize) return false;
  auto* fresh = static_cast<unsigned char*>(std::malloc(size_t{kHeaderRoom} + size));
  // The old block is still untouched here, so a failure loses nothing.
  if (fresh == nullptr) return false;
  std::free(block_);
  block_ = fresh;
  size_ = size;
  capacity_ = size;
  return true;
}

bool ZnNetBIOSMessage::Assign(const void* bytes, uint32_t size) {
  // bytes must lie outside this message, whose old block is freed here.
  if (!Allocate(size)) return false;
  if (size != 0) std::memcpy(Data(), bytes, size);
  return true;
}

bool ZnNetBIOSMessage::Realloc(uint32_t size, uint32_t keep) {
  if (size > kMaxSize) return false;
  if (block_ == nullptr) return Allocate(size);
  if (size <= capacity_) {
    size_ = size;
    return true;
  }
  // Grow with some slack: replies are built by many small Alloc calls.
  uint64_t wanted = uint64_t{size} + size / 4 + 64;
  // A size of 1000 gives a capacity of 1000 + 250 + 64 = 1314.
  uint32_t capacity = wanted > kMaxSize ? kMaxSize : static_cast<uint32_t>(wanted);
  auto* fresh = static_cast<unsigned char*>(std::malloc(size_t{kHeaderRoom} + capacity));
  if (fresh == nullptr) return false;
  if (keep > size_) keep = size_;
  std::memcpy(fresh, block_, size_t{kHeaderRoom} + keep);
  std::free(block_);
  block_ = fresh;
  size_ = size;
  capacity_ = capacity;
  return true;
}
