/*
 * Fills in the length fields of mailslot writes and popups from the current strings and message,
 * then hands over to the base Pack; the order matters, since the lengths are part of what is
 * packed.
 */
#include "netbios/ZnNamingMailSlot.h"

namespace {

uint16_t Clamp(uint32_t n) { return static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n); }

// The counts of a mailslot write around a message of the given length.
template <class R>
void SetTransactionCounts(R& r, uint32_t nameBytes, uint32_t message) {
  r.totalDataCount_ = Clamp(message);
  r.dataCount_ = Clamp(message);
  // With a 17-byte name the message starts at 69 + 17 = 86; if it is 100 bytes long, byteCount_ is
  // 117.
  r.dataOffset_ = Clamp(zn_mailslot_detail::kHeadSize + nameBytes);
  r.byteCount_ = Clamp(nameBytes + message);
}

}  // namespace

void ZnNamingSMBMailSlotTransaction::Pack() {
  SetTransactionCounts(*this, mailslotname_.HowBig(), packet_.HowBig());
  ZnSMBCRecord::Pack();
}

void ZnSMBPopupMessage::Pack() {
  tid_ = pid_ = uid_ = mid_ = 0;
  SetTransactionCounts(*this, mailslotname_.HowBig(), sender_.HowBig() + receiver_.HowBig() + message_.HowBig());
  ZnSMBCRecord::Pack();
}

void ZnSMBPopupMessage2::Pack() {
  textLength_ = Clamp(message_.HowBig());
  // The 5 covers the constant bytes 4, 4 and 1 around the strings and the two-byte text length.
  byteCount_ = Clamp(sender_.HowBig() + receiver_.HowBig() + message_.HowBig() + 5);
  ZnSMBCRecord::Pack();
}
