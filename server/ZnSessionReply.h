#pragma once
// One block of an SMB reply built by the session's handlers: the parameter
// words and the byte area, appended to the request's reply at once.

#include <cstdint>
#include <vector>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnUniString.h"

class ZnSMBRequest;

class ZnSessionReply {
 public:
  explicit ZnSessionReply(uint8_t wordCount) : words_(2u * wordCount, 0) {}

  void Byte(uint32_t at, uint8_t value) { words_[at] = value; }
  void Word(uint32_t at, uint16_t value);
  void Long(uint32_t at, uint32_t value);
  void Quad(uint32_t at, uint64_t value);
  ZnByteBuffer& Bytes() { return bytes_; }

  // Puts the request in reply mode (so that the reply carries the session's
  // string settings) and gives the offset from the SMB header at which this
  // block's byte area will start.
  uint32_t StartBytes(ZnSMBRequest& request) const;
  // Appends text in the encoding with its terminator; a UTF-16 string is
  // first aligned to an even offset from the SMB header unless align is
  // false. bytesStart is what StartBytes gave.
  void AppendString(const ZnUniString& text, unsigned int encoding, uint32_t bytesStart, bool align = true);
  // Appends the block; false, with the reply unchanged, when it cannot grow.
  bool AppendTo(ZnSMBRequest& request) const;

  // Writes the UID into the reply's header.
  static void SetReplyUid(ZnSMBRequest& request, uint16_t uid);

 private:
  std::vector<uint8_t> words_;
  ZnByteBuffer bytes_;
};
