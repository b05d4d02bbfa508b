#pragma once
// The table of client messages that the cross-check reads with independent
// decoders: each entry is a message built from our request records and
// ZnSMBClientEncode, with the field values a peer decoder should read from it.
//
// A file adds its messages with a maker registered at start-up:
//
//   namespace {
//   void Make(std::vector<ZnCheckedMessage>& out) { ... out.push_back(Encoded(...)); }
//   const ZnMessageRegistrar kRegistered(Make);
//   }
//
// The expectations are a JSON object: "params_class" and "data_class" name
// the peer's structures for the words and the byte area ("data_flags" picks
// its Unicode form), "params" and "data" the values they must read. A value
// is a number, a text (compared with the peer's string, terminator and pad
// removed), or "hex:..." for raw bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/ZnSMBCHeader.h"

class ZnSMBCTrans_ReqWords;

class ZnJson {
 public:
  ZnJson& Int(std::string_view key, uint64_t value);
  ZnJson& Text(std::string_view key, std::string_view value);
  ZnJson& Hex(std::string_view key, const ZnByteBuffer& bytes);
  ZnJson& Object(std::string_view key, const ZnJson& value);
  ZnJson& Texts(std::string_view key, const std::vector<std::string>& values);
  std::string Str() const { return "{" + body_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string body_;
};

std::string ZnJsonQuote(std::string_view text);
std::string ZnHexOf(const unsigned char* bytes, uint32_t length);

struct ZnCheckedMessage {
  std::string name;
  std::string hex;  // the SMB message, without the NetBIOS session header
  std::string expect;
};

using ZnMessageMaker = void (*)(std::vector<ZnCheckedMessage>&);
std::vector<ZnMessageMaker>& ZnMessageMakers();

struct ZnMessageRegistrar {
  explicit ZnMessageRegistrar(ZnMessageMaker maker) { ZnMessageMakers().push_back(maker); }
};

// A request header as the client engine sets it, for one command.
ZnSMBCHeader ZnRequestHeader(uint8_t command, bool unicode, uint16_t tid = 0, uint16_t uid = 100);

// Encodes the message and adds the header's values and the counts to the
// expectations; a refused encoding aborts the program.
ZnCheckedMessage ZnEncoded(std::string name, ZnSMBCHeader& header, ZnSMBCWords& words, ZnSMBCPacket& data,
                           ZnJson expect);

// The words of a transaction sent in one piece, as the engine sets them: its
// maxima, the counts, the setup, and each block's offset from the header (0
// for an empty block) given its offset within the byte area.
ZnSMBCTrans_ReqWords ZnTransWords(uint32_t paramLength, uint32_t paramAt, uint32_t dataLength, uint32_t dataAt,
                                  const ZnSMBCPacket& setup);

// What impacket's transaction parameter structures read from those words.
ZnJson ZnTransWordsExpect(const ZnSMBCTrans_ReqWords& words);
