/*
 * Resets, packs and measures a netlogon message; Pack keeps a snapshot of the numbers so that
 * HowBig and Where can notice a later change to them.
 */
#include "netbios/ZnNetLogonPacket.h"

#include <cstring>

uint32_t ZnNetLogonPacket::Read(const unsigned char*& cursor, uint32_t& remaining) {
  const bool ntReply = nt_reply;
  *this = ZnNetLogonPacket();
  nt_reply = ntReply;
  return ZnSMBCRecord::Read(cursor, remaining);
}

void ZnNetLogonPacket::Pack() {
  packed_ = *this;
  ZnSMBCRecord::Pack();
}

bool ZnNetLogonPacket::LanManMailslot() const {
  // '0' is the same byte in every 8-bit encoding a file name may use.
  const ZnCString& text = mailslot_.Value();
  const char* p = text.Data();
  const uint32_t n = text.Length();
  for (uint32_t i = 0; p != nullptr && i + 3 <= n; ++i) {
    if (p[i] == '0' && p[i + 1] == '0' && p[i + 2] == '0') return true;
  }
  return false;
}

bool ZnNetLogonPacket::PadBeforeUnicode() const {
  // The 2 is the opcode's size: texts of 17 bytes end at offset 19, which is odd, so a pad byte
  // follows.
  const uint32_t texts = opcode == kPrimaryQuery ? computer_.HowBig() + mailslot_.HowBig() : dcontroller_.HowBig();
  return ((2 + texts) & 1) != 0;
}

uint32_t ZnNetLogonPacket::SidPad() const {
  // Opcode, request count, three texts and two 4-byte numbers come first: an offset of 37 needs 3
  // pad bytes, 40 needs none.
  const uint32_t at = 2 + 2 + machinename_.HowBig() + uniusername_.HowBig() + mailslot_.HowBig() + 8;
  return (4 - at % 4) % 4;
}
