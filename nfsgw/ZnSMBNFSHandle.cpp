#include "nfsgw/ZnSMBNFSHandle.h"

#include <algorithm>
#include <cstring>

namespace {

// Adds one to the big-endian number in bytes [first, last); true when it
// wrapped to zero.
bool Increment(std::array<uint8_t, 32>& bytes, size_t first, size_t last) {
  for (size_t i = last; i-- > first;) {
    if (++bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

ZnSMBNFSHandle ZnSMBNFSHandle::FromWire(const ZnNFSFileHandle& handle) {
  Bytes bytes;
  bytes.fill(0);
  const ZnPacket& packet = handle.bytes();
  const uint32_t n = std::min<uint32_t>(packet.data.Length(), 32);
  if (n != 0) std::memcpy(bytes.data(), packet.data.Data(), n);
  return ZnSMBNFSHandle(bytes);
}

ZnNFSFileHandle ZnSMBNFSHandle::ToWire() const {
  ZnNFSFileHandle handle;
  ZnPacket packet;
  packet.data = ZnByteBuffer(bytes_.data(), static_cast<uint32_t>(bytes_.size()));
  handle.bytes(packet);
  return handle;
}

void ZnSMBNFSHandle::IncBottom() {
  if (Increment(bytes_, 8, 32)) bytes_[31] = 1;
}

void ZnSMBNFSHandle::IncTop() { Increment(bytes_, 0, 8); }

void ZnSMBNFSHandle::ClearBottom() { std::fill(bytes_.begin() + 8, bytes_.end(), 0); }

bool ZnSMBNFSHandle::BottomIsZero() const {
  return std::all_of(bytes_.begin() + 8, bytes_.end(), [](uint8_t b) { return b == 0; });
}

uint32_t HashValue(const ZnSMBNFSHandle& handle) {
  // Looked up several times a call: FNV-1a, with no buffer to build.
  uint32_t hash = 2166136261u;
  for (const uint8_t byte : handle.Raw()) hash = (hash ^ byte) * 16777619u;
  return hash;
}
