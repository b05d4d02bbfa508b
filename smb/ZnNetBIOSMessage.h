#pragma once
// One NetBIOS session message in memory: the SMB bytes, with room kept in
// front for the 4-byte session header so that a circuit can frame it in place.

#include <cstdint>

#include "wire/ZnNBTSessionHeader.h"

class ZnNetBIOSMessage {
 public:
  static constexpr uint32_t kHeaderRoom = ZnNBTSessionHeader::kSize;
  // The largest message a NetBIOS session message can carry (17-bit length).
  static constexpr uint32_t kMaxSize = ZnNBTSessionHeader::kMaxBody;

  ZnNetBIOSMessage() = default;
  ZnNetBIOSMessage(const ZnNetBIOSMessage&) = delete;
  ZnNetBIOSMessage& operator=(const ZnNetBIOSMessage&) = delete;
  ZnNetBIOSMessage(ZnNetBIOSMessage&& other) noexcept;
  ZnNetBIOSMessage& operator=(ZnNetBIOSMessage&& other) noexcept;
  ~ZnNetBIOSMessage();

  // A message of size bytes (unspecified contents); false when memory runs out
  // or size is above kMaxSize, and the message is then left as it was.
  bool Allocate(uint32_t size);
  // A message holding a copy of the bytes; false as for Allocate.
  bool Assign(const void* bytes, uint32_t size);
  // Sets the size, moving the data to a larger block when it must grow and
  // keeping the first keep bytes (keep is at most the old size). False, with
  // nothing changed, when memory runs out or size is above kMaxSize.
  bool Realloc(uint32_t size, uint32_t keep);

  uint32_t Size() const { return size_; }
  bool Empty() const { return block_ == nullptr; }
  // Byte 0 of the SMB message; null while nothing is allocated.
  unsigned char* Data() { return block_ != nullptr ? block_ + kHeaderRoom : nullptr; }
  const unsigned char* Data() const { return block_ != nullptr ? block_ + kHeaderRoom : nullptr; }
  // The kHeaderRoom bytes in front of Data(), for the session header.
  unsigned char* Frame() { return block_; }

 private:
  unsigned char* block_ = nullptr;  // kHeaderRoom + capacity_ bytes
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};
