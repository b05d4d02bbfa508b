#pragma once
// What the tree's SMB command handlers share: a reply block built in place,
// the conversions between the client's local 32-bit times and GMT, and the
// widening and saturation of wire values.

#include <cstdint>

#include "smb/ZnSMBRecords.h"
#include "smb/ZnSMBRequest.h"

class ZnConnectionTree;
class ZnSMBFile;

// One reply block at the reply cursor: word count, parameter words, byte
// count and bytes, with the link to the next command for AndX commands.
class ZnReplyBlock {
 public:
  // Reserves a block of wordCount words and room for byteRoom bytes. When
  // the reply cannot grow, ERRDOS/ERRnomem is set and Ok() is false.
  ZnReplyBlock(ZnSMBRequest& request, uint8_t wordCount, uint32_t byteRoom);
  ZnReplyBlock(const ZnReplyBlock&) = delete;
  ZnReplyBlock& operator=(const ZnReplyBlock&) = delete;

  bool Ok() const { return start_ != nullptr; }
  void Word(uint32_t i, uint16_t value);
  // Words i and i + 1, low half first.
  void DWord(uint32_t i, uint32_t value);
  // The byte area (room for byteRoom bytes); null when !Ok().
  unsigned char* Bytes() { return start_ != nullptr ? start_ + 3 + 2 * uint32_t{wordCount_} : nullptr; }
  // The byte area's offset from the start of the SMB header.
  uint32_t BytesOffset() const { return offset_ + 3 + 2 * uint32_t{wordCount_}; }
  // Ends the block after byteCount bytes.
  void Finish(uint32_t byteCount);
  // Ends an AndX block: words 0-1 link to the request's next command.
  void FinishAndX(uint32_t byteCount);

 private:
  ZnSMBRequest& request_;
  uint8_t wordCount_;
  unsigned char* start_ = nullptr;
  uint32_t offset_ = 0;
};

namespace ZnHandlerSupport {

// Values too large for a 32- or 16-bit field are saturated, never wrapped.
constexpr uint32_t Saturate32(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(value); }
constexpr uint16_t Saturate16(uint64_t value) { return value > 0xFFFFu ? 0xFFFFu : uint16_t(value); }

// A 32-bit lock offset or count: 0xFFFFFFFF stands for the whole 64-bit
// range, anything else is zero-extended.
constexpr uint64_t Widen32(uint32_t value) { return value == 0xFFFFFFFFu ? ~uint64_t{0} : value; }

// A time the client gave in its local zone (minutes west of GMT) as GMT
// seconds, and back; kept within 32 bits.
uint32_t LocalToGMT(uint32_t local, const ZnTimeZone& zone);
uint32_t GMTToLocal(uint32_t gmt, const ZnTimeZone& zone);

// A local DOS date and time pair as GMT, or time 0 (leave the time as it is)
// when both words are 0 or both are 0xFFFF. A time word of 0 with a date is
// midnight, applied like any other.
ZnTimeVal PairToGMT(SMB_DATE_1980 date, SMB_TIME_1980 time, const ZnTimeZone& zone);

// Positions the file at an unsigned byte offset; ERRDOS/ERRbadfunc for an
// offset no file can reach.
uint32_t SeekTo(ZnSMBFile& file, uint64_t offset);

// Takes an open file out of the tree's table and deletes it.
void RemoveFile(ZnConnectionTree& tree, unsigned short fid);

}  // namespace ZnHandlerSupport
