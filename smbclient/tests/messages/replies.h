#pragma once
// The reply side of the cross-check (replies.cpp): decoders of captured
// replies, by the capture's name ("NEGOTIATE", "FIND_FIRST2 0x104",
// "NetShareEnum", ...). A file adds its own like the messages:
//
//   bool Find(const ZnSMBCDecode& reply, ZnJson& words, ZnJson& data) { ... }
//   const ZnReplyRegistrar kFind("FIND_FIRST2 0x104", Find);
//
// A decoder puts into words and data the values our records read, under
// the names the script's impacket reader for that name gives them, and
// returns false when one of our records is invalid.

#include "smbclient/tests/messages/message_table.h"
#include "wire/ZnSMBCHeader.h"

using ZnReplyDecoder = bool (*)(const ZnSMBCDecode& reply, ZnJson& words, ZnJson& data);

struct ZnReplyRegistrar {
  ZnReplyRegistrar(const char* name, ZnReplyDecoder decoder);
};

// Reads "name<TAB>hex" lines and prints one JSON line for each.
int ZnDecodeReplies();
