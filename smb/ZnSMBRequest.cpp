/*
 * Parses a received SMB message into header fields and one command block, and builds the reply in
 * a buffer that grows on demand. AssignNewMessage resets the state and loads the first block;
 * handlers then call Alloc for room, write at the reply cursor and move it on, and SendResponse
 * sends what lies before the cursor. The reply mode flag decides whether string and status formats
 * follow the request's flags or the session's settings. The block pointers refer into the held
 * message, so they are cleared whenever it is replaced or handed over.
 */
#include "smb/ZnSMBRequest.h"

#include <cstring>

#include "foundation/ZnEndian.h"
#include "smb/ZnSessionServices.h"

ZnSMBRequest::ZnSMBRequest(ZnSessionServices& session) : session_(session) {}

ZnSMBRequest::~ZnSMBRequest() = default;

bool ZnSMBRequest::AssignNewMessage(std::unique_ptr<ZnNetBIOSMessage> message) {
  message_ = std::move(message);
  // Everything that pointed into the former message is cleared before the new one is checked, so a
  // rejected message leaves no stale pointers.
  header_ = nullptr;
  cursor_ = nullptr;
  words_ = nullptr;
  bytes_ = nullptr;
  wordCount_ = 0;
  byteCount_ = 0;
  messageLength_ = 0;
  decodable_ = false;
  command_ = 0xFF;
  andxCommand_ = 0xFF;
  andxOffset_ = 0;
  reply_.reset();
  replySize_ = 0;
  replyCursor_ = nullptr;
  replyWords_ = nullptr;
  replyMode_ = false;
  rawReply_ = false;
  // Oplock grants belong to the request that got them.
  replyFlags_ = def_resp_flg;
  SetTrans2Blocks(nullptr, 0, nullptr, 0);
  result_ = 2;
  chainFid_ = 0;

  if (message_ == nullptr || message_->Empty() || message_->Size() < kMinMessage) return false;
  const unsigned char* h = message_->Data();
  if (!ZnSMBHeader::HasMagic(h, message_->Size())) return false;
  using H = ZnSMBHeader;
  header_ = h;
  command_ = h[H::kCommand];
  errorClass_ = h[H::kErrorClass];
  errorCode_ = H::Word(h, H::kErrorCode);
  flags_ = h[H::kFlags];
  flags2_ = H::Word(h, H::kFlags2);
  tid_ = H::Word(h, H::kTid);
  pid_ = H::Word(h, H::kPid);
  uid_ = (session_.SecurityMode() & 1) != 0 ? H::Word(h, H::kUid) : 0;
  mid_ = H::Word(h, H::kMid);
  // When the block is malformed, the header and its fields stay set, so Alloc can still copy them
  // into a reply.
  if (!LoadBlock(kHeaderSize)) return false;
  messageLength_ = static_cast<uint32_t>(bytes_ - header_) + byteCount_;
  decodable_ = true;
  return true;
}

// Members change only after every check has passed, so a failure keeps the former block. The sums
// are 64-bit and cannot wrap. With start 32 and 2 words, the words begin at 33, the byte count is
// at 37 and the bytes begin at 39.
bool ZnSMBRequest::LoadBlock(uint32_t start) {
  const uint64_t size = message_->Size();
  if (uint64_t{start} + 1 > size) return false;
  const unsigned char* h = message_->Data();
  const uint8_t wordCount = h[start];
  const uint64_t countAt = uint64_t{start} + 1 + 2 * uint64_t{wordCount};
  if (countAt + 2 > size) return false;
  const uint16_t byteCount = ZnLoad<uint16_t>(h + countAt);
  if (countAt + 2 + byteCount > size) return false;
  wordCount_ = wordCount;
  words_ = h + start + 1;
  cursor_ = h + countAt;
  byteCount_ = byteCount;
  bytes_ = cursor_ + 2;
  return true;
}

const unsigned char* ZnSMBRequest::MessageEnd() const {
  return message_ != nullptr && !message_->Empty() ? message_->Data() + message_->Size() : nullptr;
}

void ZnSMBRequest::SetTrans2Blocks(const unsigned char* parameters, uint32_t parametersLength,
                                   const unsigned char* data, uint32_t dataLength) {
  // Only the pointers are kept, so the caller's blocks must outlive their use here.
  trans2Parameters_ = parameters;
  trans2ParametersLength_ = parametersLength;
  trans2Data_ = data;
  trans2DataLength_ = dataLength;
}

bool ZnSMBRequest::Alloc(uint32_t n) {
  if (reply_ != nullptr) {
    if (n == 0) return true;
    const uint64_t size = uint64_t{replySize_} + n;
    if (size > kMaxReply) return false;
    unsigned char* base = reply_->Data();
    // Realloc may move the buffer, so both positions are kept as offsets and rebuilt from the new
    // base.
    const size_t cursorAt = static_cast<size_t>(replyCursor_ - base);
    const size_t wordsAt = static_cast<size_t>(replyWords_ - base);
    if (!reply_->Realloc(static_cast<uint32_t>(size), replySize_)) return false;
    base = reply_->Data();
    // Whatever a handler leaves unwritten goes out as zeros, never as old heap.
    std::memset(base + replySize_, 0, n);
    replySize_ = static_cast<uint32_t>(size);
    replyCursor_ = base + cursorAt;
    replyWords_ = base + wordsAt;
    return true;
  }
  const uint64_t size = uint64_t{n} + kHeaderSize;
  if (size > kMaxReply) return false;
  auto reply = std::make_unique<ZnNetBIOSMessage>();
  if (!reply->Allocate(static_cast<uint32_t>(size))) return false;
  unsigned char* r = reply->Data();
  std::memset(r, 0, size);
  if (header_ != nullptr) std::memcpy(r, header_, kHeaderSize);
  // Flags, flags2 and the reserved bytes are the reply's own.
  std::memset(r + ZnSMBHeader::kFlags, 0, ZnSMBHeader::kTid - ZnSMBHeader::kFlags);
  r[ZnSMBHeader::kFlags] = replyFlags_;
  r[ZnSMBHeader::kFlags2] = 0x01;
  r[ZnSMBHeader::kFlags2 + 1] = 0x00;
  // The high byte of flags2: 0x80 here is the 0x8000 bit that Unicode() tests, and 0x40 below is
  // the 0x4000 bit of NTStatus().
  if (Unicode()) r[ZnSMBHeader::kFlags2 + 1] |= 0x80;
  if (NTStatus()) {
    r[ZnSMBHeader::kFlags2 + 1] |= 0x40;
    // Cleared only after the bit is set, since in reply mode NTStatus() reads this very session
    // state.
    session_.ClearNTStatusRequest();
  }
  reply_ = std::move(reply);
  rawReply_ = false;
  replySize_ = static_cast<uint32_t>(size);
  replyCursor_ = r + kHeaderSize;
  // The word-count byte sits at the cursor, so the words begin one byte later.
  replyWords_ = r + kHeaderSize + 1;
  return true;
}

uint32_t ZnSMBRequest::HowBig() const {
  // Counts up to the cursor, not the allocated size; room that was never used is not part of the
  // reply.
  return reply_ != nullptr ? static_cast<uint32_t>(replyCursor_ - reply_->Data()) : 0;
}

const unsigned char* ZnSMBRequest::ReplyData() const { return reply_ != nullptr ? reply_->Data() : nullptr; }

void ZnSMBRequest::StartErrorBlock() {
  if (replyMode_ && reply_ != nullptr) return;
  // Set before Alloc, which then takes the Unicode and status flags from the session. The three
  // zero bytes are an empty block: no words and a byte count of 0.
  replyMode_ = true;
  if (!Alloc(3)) return;
  std::memset(replyCursor_, 0, 3);
  replyCursor_ += 3;
}

void ZnSMBRequest::SetReplyByte(uint32_t offset, uint8_t value) {
  // A raw reply has no header to patch, and after a failed Alloc there may be no reply at all.
  if (reply_ == nullptr || rawReply_ || offset >= replySize_) return;
  reply_->Data()[offset] = value;
}

// The low byte is the class and the next two are the code: 0x0501 stores class 1, code 5, and
// GetError returns 0x0501 again. Setting the AndX command to 0xFF keeps CompleteAndXBlock from
// writing an offset.
void ZnSMBRequest::SetError(uint32_t value) {
  StartErrorBlock();
  SetReplyByte(ZnSMBHeader::kErrorClass, static_cast<uint8_t>(value));
  SetReplyByte(ZnSMBHeader::kErrorCode, static_cast<uint8_t>(value >> 8));
  SetReplyByte(ZnSMBHeader::kErrorCode + 1, static_cast<uint8_t>(value >> 16));
  andxCommand_ = 0xFF;
}

// Only the low 16 bits of code are used; the upper half is fixed. 0x22 becomes 0xC0000022.
void ZnSMBRequest::SetNTError(uint32_t code) {
  StartErrorBlock();
  // The four error bytes as one 32-bit status.
  SetReplyByte(ZnSMBHeader::kErrorClass, static_cast<uint8_t>(code));
  SetReplyByte(ZnSMBHeader::kErrorClass + 1, static_cast<uint8_t>(code >> 8));
  SetReplyByte(ZnSMBHeader::kErrorClass + 2, 0);
  SetReplyByte(ZnSMBHeader::kErrorClass + 3, 0xC0);
  andxCommand_ = 0xFF;
}

// Differs from SetNTError in the top byte, 0x80, and in leaving the AndX command alone, so a chain
// can go on.
void ZnSMBRequest::SetNTWarning(uint32_t code) {
  StartErrorBlock();
  SetReplyByte(ZnSMBHeader::kErrorClass, static_cast<uint8_t>(code));
  SetReplyByte(ZnSMBHeader::kErrorClass + 1, static_cast<uint8_t>(code >> 8));
  SetReplyByte(ZnSMBHeader::kErrorClass + 2, 0);
  SetReplyByte(ZnSMBHeader::kErrorClass + 3, 0x80);
}

uint32_t ZnSMBRequest::GetError() const {
  if (reply_ == nullptr || rawReply_ || replySize_ < ZnSMBHeader::kFlags) return 0;
  const unsigned char* r = reply_->Data();
  return uint32_t{r[ZnSMBHeader::kErrorClass]} | uint32_t{ZnSMBHeader::Word(r, ZnSMBHeader::kErrorCode)} << 8;
}

unsigned char* ZnSMBRequest::GetRawMessage(uint32_t n) {
  auto reply = std::make_unique<ZnNetBIOSMessage>();
  if (!reply->Allocate(n)) return nullptr;
  if (n != 0) std::memset(reply->Data(), 0, n);
  // The old reply is replaced only once the new buffer exists. The cursor goes to the end, so
  // HowBig counts all n bytes as written.
  reply_ = std::move(reply);
  rawReply_ = true;
  replySize_ = n;
  replyCursor_ = reply_->Data() + n;
  replyWords_ = replyCursor_;
  return reply_->Data();
}

bool ZnSMBRequest::SetRawMessage(uint32_t n) {
  if (reply_ == nullptr || !rawReply_ || n > replySize_) return false;
  reply_->Realloc(n, n);
  replySize_ = n;
  replyCursor_ = reply_->Data() + n;
  replyWords_ = replyCursor_;
  return true;
}

// In reply mode the request's own flags no longer count.
bool ZnSMBRequest::Unicode() const { return replyMode_ ? session_.Unicode() : (flags2_ & 0x8000) != 0; }

bool ZnSMBRequest::NTStatus() const { return replyMode_ ? session_.NTStatusRequested() : (flags2_ & 0x4000) != 0; }

unsigned int ZnSMBRequest::EncPacket() const { return Unicode() ? kUTF16LE : session_.ClientEncoding(); }

// The index is in bytes: 2 words allow 0 to 3. With no block loaded the count is 0, so the null
// pointer is not read.
uint8_t ZnSMBRequest::Word(uint16_t i) const { return i < 2u * wordCount_ ? words_[i] : 0; }

void ZnSMBRequest::CompleteAndXBlock() {
  if (reply_ == nullptr) return;
  if (andxCommand_ != 0xFF) {
    const uint32_t next = HowBig();
    // An offset too large for its 16-bit field is stored as 0xFFFF. This must precede
    // AdvanceResponse, which moves the words pointer to the next block.
    const uint16_t offset = next > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(next);
    ZnStore(replyWords_ + 2, offset);
  }
  AdvanceResponse();
}

void ZnSMBRequest::SendResponse() {
  if (reply_ == nullptr) return;
  const uint32_t n = HowBig();
  // Trims the buffer to the bytes written before it goes out.
  reply_->Realloc(n, n);
  session_.Send(std::move(reply_));
  reply_.reset();
  replySize_ = 0;
  replyCursor_ = nullptr;
  replyWords_ = nullptr;
  replyMode_ = false;
  rawReply_ = false;
}

void ZnSMBRequest::DiscardReply() {
  reply_.reset();
  replySize_ = 0;
  replyCursor_ = nullptr;
  replyWords_ = nullptr;
  // Leaving reply mode makes Unicode() and NTStatus() follow the request's flags again.
  replyMode_ = false;
  rawReply_ = false;
}

std::unique_ptr<ZnNetBIOSMessage> ZnSMBRequest::TakeMessage() {
  // The new owner may free the message, so pointers into it go. Copied fields such as the TID and
  // any reply under construction stay.
  header_ = nullptr;
  cursor_ = nullptr;
  words_ = nullptr;
  bytes_ = nullptr;
  wordCount_ = 0;
  byteCount_ = 0;
  decodable_ = false;
  SetTrans2Blocks(nullptr, 0, nullptr, 0);
  return std::move(message_);
}
