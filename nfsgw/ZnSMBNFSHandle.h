#pragma once
// The gateway's 32-byte NFS handle, and the tables of nodes by handle.

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "oncrpc/ZnNFSRecords.h"

// The handle as eight big-endian words: a 64-bit top that tells the levels
// 0 to 3 apart, a 192-bit bottom that is zero for them and drawn from the
// machine's counter for files and directories.
class ZnSMBNFSHandle {
 public:
  using Bytes = std::array<uint8_t, 32>;

  ZnSMBNFSHandle() { bytes_.fill(0); }
  explicit ZnSMBNFSHandle(const Bytes& bytes) : bytes_(bytes) {}
  // The 32 bytes of a wire handle; a short one is padded with zeros.
  static ZnSMBNFSHandle FromWire(const ZnNFSFileHandle& handle);
  ZnNFSFileHandle ToWire() const;

  void IncBottom();
  void IncTop();
  void ClearBottom();
  bool BottomIsZero() const;

  const Bytes& Raw() const { return bytes_; }
  bool operator==(const ZnSMBNFSHandle& other) const = default;

 private:
  Bytes bytes_;
};

uint32_t HashValue(const ZnSMBNFSHandle& handle);

struct ZnSMBNFSHandleHash {
  size_t operator()(const ZnSMBNFSHandle& handle) const { return HashValue(handle); }
};

class ZnSMBNFSNode;

// The nodes of one handle table, which owns them.
using ZnSMBNFSHandleTable = std::unordered_map<ZnSMBNFSHandle, std::unique_ptr<ZnSMBNFSNode>, ZnSMBNFSHandleHash>;
