/*
 * Builds reply blocks in place and converts client times, offsets and file ids for the command
 * handlers. The ZnReplyBlock constructor reserves a block, Word, DWord and Bytes fill it, and
 * Finish or FinishAndX closes it and moves the reply cursor past it. A null start_ means a failed
 * reservation or a closed block, and later writes then do nothing.
 */
#include "smb/ZnHandlerSupport.h"

#include <cstring>

#include "foundation/ZnEndian.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBFile.h"

ZnReplyBlock::ZnReplyBlock(ZnSMBRequest& request, uint8_t wordCount, uint32_t byteRoom)
    : request_(request), wordCount_(wordCount) {
  // The 3 is the word count byte plus the 16-bit byte count: 34 words and no bytes take 71. The
  // 64-bit sum keeps a huge byteRoom from wrapping below the limit.
  const uint64_t size = 3 + 2 * uint64_t{wordCount} + byteRoom;
  request.SetReplyMode();
  if (size > ZnSMBRequest::kMaxReply || !request.Alloc(static_cast<uint32_t>(size))) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnomem);
    return;
  }
  start_ = request.ReplyCursor();
  offset_ = request.HowBig();
  std::memset(start_, 0, 3 + 2 * uint32_t{wordCount});
  start_[0] = wordCount;
}

void ZnReplyBlock::Word(uint32_t i, uint16_t value) {
  if (start_ == nullptr || i >= wordCount_) return;
  ZnStore(start_ + 1 + 2 * i, value);
}

void ZnReplyBlock::DWord(uint32_t i, uint32_t value) {
  Word(i, static_cast<uint16_t>(value));
  Word(i + 1, static_cast<uint16_t>(value >> 16));
}

void ZnReplyBlock::Finish(uint32_t byteCount) {
  if (start_ == nullptr) return;
  unsigned char* count = start_ + 1 + 2 * uint32_t{wordCount_};
  ZnStore(count, static_cast<uint16_t>(byteCount));
  request_.AdvanceReplyCursor(3 + 2 * uint32_t{wordCount_} + byteCount);
  start_ = nullptr;
}

void ZnReplyBlock::FinishAndX(uint32_t byteCount) {
  if (start_ == nullptr) return;
  start_[1] = request_.AndXCommand();
  start_[2] = 0;
  start_[3] = 0;
  start_[4] = 0;
  Finish(byteCount);
  // Comes last, once Finish() has moved the cursor past this block.
  request_.CompleteAndXBlock();
}

namespace ZnHandlerSupport {

namespace {

uint32_t Clamp32(int64_t value) {
  if (value < 0) return 0;
  return value > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

}  // namespace

uint32_t LocalToGMT(uint32_t local, const ZnTimeZone& zone) {
  return Clamp32(int64_t{local} + int64_t{zone.Minutes()} * 60);
}

uint32_t GMTToLocal(uint32_t gmt, const ZnTimeZone& zone) {
  // With zone minutes of 480, gmt 1000 would give -27800, which is clamped to 0.
  return Clamp32(int64_t{gmt} - int64_t{zone.Minutes()} * 60);
}

ZnTimeVal PairToGMT(SMB_DATE_1980 date, SMB_TIME_1980 time, const ZnTimeZone& zone) {
  const uint16_t d = date.Value();
  const uint16_t t = time.Value();
  if ((d == 0 && t == 0) || (d == 0xFFFF && t == 0xFFFF)) return ZnTimeVal();
  return ZnTimeVal(zone.ConvertToGMT(date, time), 0);
}

uint32_t SeekTo(ZnSMBFile& file, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return ZnSMBErr::ERRDOS_ERRbadfunc;
  int64_t position = 0;
  return file.Seek(0, static_cast<int64_t>(offset), position);
}

void RemoveFile(ZnConnectionTree& tree, unsigned short fid) {
  // The probe carries only the key for the lookup.
  ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile> probe(fid, nullptr);
  ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>* found = tree.Files().Find(probe);
  if (found == nullptr) return;
  tree.Files().Remove(found);
  delete found;
}

}  // namespace ZnHandlerSupport
