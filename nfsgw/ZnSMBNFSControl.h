#pragma once
// The control requests a management tool sends as NFS procedures 18 and
// above, and their responses: 4-byte big-endian numbers and zero-terminated
// UTF-16LE strings, nothing aligned.

#include <cstdint>
#include <vector>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnUniString.h"
#include "nfsgw/ZnSMBNFSSession.h"

class ZnSMBNFSRequest {
 public:
  ZnSMBNFSRequest() = default;
  ZnSMBNFSRequest(const uint8_t* data, uint32_t length) { Read(data, length); }

  // False, and the record invalid, when a part is missing.
  bool Read(const uint8_t* data, uint32_t length);
  ZnByteBuffer Pack() const;
  uint32_t HowBig() const;
  bool IsValid() const { return valid_; }
  bool operator==(const ZnSMBNFSRequest&) const;

  uint32_t command = 0;
  ZnUniString user;
  ZnUniString machine;
  ZnUniString config;

 private:
  bool valid_ = true;
};

class ZnSMBNFSResponse {
 public:
  bool Read(const uint8_t* data, uint32_t length);
  ZnByteBuffer Pack() const;
  uint32_t HowBig() const { return Pack().Length(); }
  bool IsValid() const { return valid_; }
  bool operator==(const ZnSMBNFSResponse&) const;

  uint32_t command = 0;
  ZnUniString config;
  uint32_t sessionCount = 0;
  std::vector<ZnSMBNFSSessionInfo> sessions;
  ZnUniString error;

 private:
  bool valid_ = true;
};
