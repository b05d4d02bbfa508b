/*
 * Packs the three parts, checks their sizes against the count fields, and only then lays them out
 * as header, word count, words, byte count and data.
 */
#include "smbclient/ZnSMBClientEncode.h"

#include "foundation/ZnEndian.h"

ZnSMBClientEncode::ZnSMBClientEncode(ZnSMBCHeader& header, ZnSMBCWords& words, ZnSMBCPacket& data) {
  header.Pack();
  words.Pack();
  data.Pack();
  const uint32_t wordBytes = words.data.Length();
  const uint32_t dataBytes = data.data.Length();
  // An odd words image has no word count that describes it.
  if (wordBytes % 2 != 0 || wordBytes / 2 > kMaxWords || dataBytes > kMaxData) return;
  // The 3 is one byte for the word count and two for the byte count.
  message_.PreAllocate(header.data.Length() + 3 + wordBytes + dataBytes);
  message_.Append(header.data);
  message_.Append(static_cast<unsigned char>(wordBytes / 2));
  message_.Append(words.data);
  ZnAppend(message_, static_cast<uint16_t>(dataBytes));
  message_.Append(data.data);
  valid_ = true;
}
