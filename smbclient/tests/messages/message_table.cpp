/*
 * Turns request records into table entries: a name, the encoded message in hex and a JSON text of
 * the values a peer should read. Makers register themselves before main starts and are called from
 * there. A maker takes a header from ZnRequestHeader, fills its words and data, and hands them to
 * ZnEncoded with its own expectations; ZnEncoded encodes them and adds the header fields and
 * counts. Transactions first get their words from ZnTransWords, which works out the block offsets.
 * The JSON is built by appending text, so keys stay in the order they were added.
 */
#include "smbclient/tests/messages/message_table.h"

#include <cstdio>
#include <cstdlib>

#include "smbclient/ZnSMBCTrans.h"
#include "smbclient/ZnSMBClientEncode.h"

// Returns the text with its surrounding quotes. A path such as \dir becomes "\\dir". Bytes from
// 0x80 up pass through unchanged, so the input must be UTF-8 for the output to be valid JSON.
std::string ZnJsonQuote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a byte above 0x7F would be negative, pass the test for less than 0x20
    // and be escaped as a control character.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      // The escape takes six characters and a terminator, so eight bytes are enough.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string ZnHexOf(const unsigned char* bytes, uint32_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint32_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The body is kept without its braces, so an empty body means that no comma is due. Keys are not
// checked for repeats: adding one twice writes it twice.
void ZnJson::Key(std::string_view key) {
  if (!body_.empty()) body_ += ",";
  body_ += ZnJsonQuote(key) + ":";
}

ZnJson& ZnJson::Int(std::string_view key, uint64_t value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}

ZnJson& ZnJson::Text(std::string_view key, std::string_view value) {
  Key(key);
  body_ += ZnJsonQuote(value);
  return *this;
}

ZnJson& ZnJson::Hex(std::string_view key, const ZnByteBuffer& bytes) {
  Key(key);
  body_ += ZnJsonQuote("hex:" + ZnHexOf(bytes.Data(), bytes.Length()));
  return *this;
}

// Copies the nested object's text as it is now; later additions to that object do not reach this
// one.
ZnJson& ZnJson::Object(std::string_view key, const ZnJson& value) {
  Key(key);
  body_ += value.Str();
  return *this;
}

ZnJson& ZnJson::Texts(std::string_view key, const std::vector<std::string>& values) {
  Key(key);
  body_ += "[";
  for (size_t i = 0; i < values.size(); ++i) body_ += (i == 0 ? "" : ",") + ZnJsonQuote(values[i]);
  body_ += "]";
  return *this;
}

// The list is built on the first call. Registrars in different files run in no fixed order, and a
// plain global could be used by one of them before its own constructor had run.
std::vector<ZnMessageMaker>& ZnMessageMakers() {
  static std::vector<ZnMessageMaker> makers;
  return makers;
}

// Sets every flag explicitly. With these values Flags1 is 0, and Flags2 is 0x0001, or 0x8001 for
// Unicode.
ZnSMBCHeader ZnRequestHeader(uint8_t command, bool unicode, uint16_t tid, uint16_t uid) {
  ZnSMBCHeader header;
  header.command(command);
  header.nterror(0);
  header.errclass(0);
  header.errcode(0);
  header.flag_caseinsensitive(0);
  header.flag_canonicalised(0);
  header.flag_oplock(0);
  header.flag_oplock_notify(0);
  header.flag_response(0);
  header.flag_longfilenames(1);
  header.flag_exattributes(0);
  header.flag_dfs(0);
  header.flag_nterror(0);
  header.flag_unicode(unicode ? 1 : 0);
  header.tid(tid);
  header.pid(4321);
  header.uid(uid);
  header.mid(16386);
  return header;
}

ZnCheckedMessage ZnEncoded(std::string name, ZnSMBCHeader& header, ZnSMBCWords& words, ZnSMBCPacket& data,
                           ZnJson expect) {
  ZnSMBClientEncode message(header, words, data);
  // Makers run before main prints anything, so one refused message ends the program with status 2
  // and no table at all.
  if (!message.IsValid()) {
    std::fprintf(stderr, "%s: the encoder refused the message\n", name.c_str());
    std::exit(2);
  }
  // The record holds single flags, but the peer reads whole numbers, so both flag fields are put
  // together again here from their bit values.
  const uint32_t flags2 = (header.flag_longfilenames() ? 0x0001u : 0) | (header.flag_exattributes() ? 0x0002u : 0) |
                          (header.flag_dfs() ? 0x1000u : 0) | (header.flag_nterror() ? 0x4000u : 0) |
                          (header.flag_unicode() ? 0x8000u : 0);
  const uint32_t flags1 = (header.flag_caseinsensitive() ? 0x08u : 0) | (header.flag_canonicalised() ? 0x10u : 0) |
                          (header.flag_oplock() ? 0x20u : 0) | (header.flag_oplock_notify() ? 0x40u : 0) |
                          (header.flag_response() ? 0x80u : 0);
  ZnJson head;
  head.Int("Command", header.command())
      .Int("ErrorClass", header.errclass())
      .Int("ErrorCode", header.errcode())
      .Int("Flags1", flags1)
      .Int("Flags2", flags2)
      .Int("Tid", header.tid())
      .Int("Pid", header.pid())
      .Int("Uid", header.uid())
      .Int("Mid", header.mid());
  // WordCount is in 16-bit words, hence the halved byte length. These keys are added to each
  // expectation, so a maker must not use them itself.
  expect.Object("header", head).Int("WordCount", words.data.Length() / 2).Int("ByteCount", data.data.Length());
  return ZnCheckedMessage{std::move(name), ZnHexOf(message.Data(), message.Length()), expect.Str()};
}

// Everything goes in one piece, so the totals equal the counts sent. Lengths and final offsets
// must fit 16 bits, as the casts drop anything above that.
ZnSMBCTrans_ReqWords ZnTransWords(uint32_t paramLength, uint32_t paramAt, uint32_t dataLength, uint32_t dataAt,
                                  const ZnSMBCPacket& setup) {
  ZnSMBCTrans_ReqWords words;
  words.totalparams(static_cast<uint16_t>(paramLength));
  words.totaldata(static_cast<uint16_t>(dataLength));
  words.maxparams(10);
  words.maxdatas(16384);
  words.maxsetups(0);
  words.disconnect(0);
  words.no_response(0);
  words.timeout(1000);
  words.params(static_cast<uint16_t>(paramLength));
  words.datas(static_cast<uint16_t>(dataLength));
  // The setup must be in place before the size is taken below, because the offsets depend on how
  // long the words are.
  words.setup(setup);
  // The header, the word count, the words and the byte count come first.
  const uint32_t base = 35 + words.HowBig();
  // The base is 32 bytes of header, 1 of word count, 2 of byte count and the words. With 28 bytes
  // of words it is 63, so a block at 16 in the byte area gets offset 79.
  words.paramoffset(static_cast<uint16_t>(paramLength != 0 ? paramAt + base : 0));
  words.dataoffset(static_cast<uint16_t>(dataLength != 0 ? dataAt + base : 0));
  return words;
}

// The maxima and the timeout repeat the literals in ZnTransWords and must change with them; the
// other values are read from the words.
ZnJson ZnTransWordsExpect(const ZnSMBCTrans_ReqWords& words) {
  return ZnJson()
      .Int("TotalParameterCount", words.totalparams())
      .Int("TotalDataCount", words.totaldata())
      .Int("MaxParameterCount", 10)
      .Int("MaxDataCount", 16384)
      .Int("Timeout", 1000)
      .Int("ParameterCount", words.params())
      .Int("ParameterOffset", words.paramoffset())
      .Int("DataCount", words.datas())
      .Int("DataOffset", words.dataoffset())
      .Int("SetupCount", words.setup().HowBig() / 2);
}
