/*
 * Reads a datagram packet over fully reset fields and derives its length word from the packed
 * size.
 */
#include "netbios/ZnNBTDatagram.h"

ZnNBTDatagram::ZnNBTDatagram(const ZnPacket& block) {
  const unsigned char* cursor = block.data.Data();
  uint32_t remaining = block.data.Length();
  Read(cursor, remaining);
}

void ZnNBTDatagram::Reset() {
  msg_type_ = snt_ = f_ = m_ = error_code_ = 0;
  dgm_id_ = source_port_ = dgm_length_ = packet_offset_ = 0;
  source_ip_ = 0;
  sourcename_ = destname_ = ZnNBTName();
  sourcenameRead_ = destnameRead_ = 0;
  data_ = ZnNBTDataFragment();
  Dirty();
}

uint32_t ZnNBTDatagram::Read(const unsigned char*& cursor, uint32_t& remaining) {
  Reset();
  // Must live through the read below, because the name fields find it through NameTable::Active().
  zn_nbt_detail::NameTable names(cursor);
  return ZnSMBCRecord::Read(cursor, remaining);
}

void ZnNBTDatagram::SetLengthFromImage() {
  const uint32_t size = HowBig();
  // An error packet packs to 11 bytes and so gets 0; sizes too large for the word are capped.
  const uint32_t length = size > kHeaderBytes ? size - kHeaderBytes : 0;
  dgm_length(static_cast<uint16_t>(length > 0xFFFF ? 0xFFFF : length));
}
