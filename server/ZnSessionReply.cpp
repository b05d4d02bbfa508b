/*
 * Builds a reply block in two buffers, parameter words and byte area, and copies both into the
 * request at once. Handlers set words by byte offset, get the byte area's position from StartBytes
 * for aligning UTF-16 text, and finish with AppendTo. That position depends on the reply's current
 * length, so it must be asked for after earlier blocks are appended.
 */
#include "server/ZnSessionReply.h"

#include <cstring>

#include "foundation/ZnEndian.h"
#include "smb/ZnSMBRequest.h"

namespace {

constexpr uint32_t kUidAt = 28;

}  // namespace

void ZnSessionReply::Word(uint32_t at, uint16_t value) { ZnStore(&words_[at], value); }

// The low half goes first: 0x12345678 puts 0x5678 at the offset and 0x1234 two bytes on.
void ZnSessionReply::Long(uint32_t at, uint32_t value) {
  Word(at, static_cast<uint16_t>(value));
  Word(at + 2, static_cast<uint16_t>(value >> 16));
}

void ZnSessionReply::Quad(uint32_t at, uint64_t value) {
  Long(at, static_cast<uint32_t>(value));
  Long(at + 4, static_cast<uint32_t>(value >> 32));
}

// With no reply yet and 3 words this gives 32 + 1 + 6 + 2 = 41, an odd offset, so an aligned
// UTF-16 string there gets a pad byte first.
uint32_t ZnSessionReply::StartBytes(ZnSMBRequest& request) const {
  request.SetReplyMode();
  const uint32_t replied = request.HasReply() ? request.HowBig() : ZnSMBRequest::kHeaderSize;
  return replied + 1 + static_cast<uint32_t>(words_.size()) + 2;
}

void ZnSessionReply::AppendString(const ZnUniString& text, unsigned int encoding, uint32_t bytesStart, bool align) {
  if (encoding == kUTF16LE) {
    if (align && (bytesStart + bytes_.Length()) % 2 != 0) bytes_.Append(static_cast<unsigned char>(0));
    ZnByteBuffer wide = text.AsEncoding(kUTF16LE, 0);
    // The encoder's terminator may be missing or one byte short; write ours.
    uint32_t length = wide.Length();
    while (length >= 2 && wide.Data()[length - 1] == 0 && wide.Data()[length - 2] == 0) length -= 2;
    bytes_.Append(wide.Data(), length);
    bytes_.Append(static_cast<unsigned char>(0));
    bytes_.Append(static_cast<unsigned char>(0));
    return;
  }
  ZnByteBuffer narrow = text.AsEncoding(encoding, 0);
  uint32_t length = narrow.Length();
  while (length >= 1 && narrow.Data()[length - 1] == 0) --length;
  bytes_.Append(narrow.Data(), length);
  bytes_.Append(static_cast<unsigned char>(0));
}

bool ZnSessionReply::AppendTo(ZnSMBRequest& request) const {
  const uint32_t wordBytes = static_cast<uint32_t>(words_.size());
  const uint64_t size = 1 + uint64_t{wordBytes} + 2 + bytes_.Length();
  // Word count, words, two-byte length and bytes; checked before Alloc, so a refused block leaves
  // no partial data.
  if (bytes_.Length() > 0xFFFF || size > ZnSMBRequest::kMaxReply) return false;
  request.SetReplyMode();
  if (!request.Alloc(static_cast<uint32_t>(size))) return false;
  unsigned char* out = request.ReplyCursor();
  out[0] = static_cast<uint8_t>(wordBytes / 2);
  if (wordBytes != 0) std::memcpy(out + 1, words_.data(), wordBytes);
  ZnStore(out + 1 + wordBytes, static_cast<uint16_t>(bytes_.Length()));
  if (bytes_.Length() != 0) std::memcpy(out + 3 + wordBytes, bytes_.Data(), bytes_.Length());
  request.AdvanceReplyCursor(static_cast<uint32_t>(size));
  return true;
}

void ZnSessionReply::SetReplyUid(ZnSMBRequest& request, uint16_t uid) {
  if (!request.HasReply() || request.HowBig() < ZnSMBRequest::kHeaderSize) return;
  // The cursor stands at the reply's end, so stepping back by its length finds the header.
  unsigned char* header = request.ReplyCursor() - request.HowBig();
  ZnStore(header + kUidAt, uid);
}
