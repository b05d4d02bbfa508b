// The reply side of the cross-check: with --replies the program reads
// captured replies ("name<TAB>hex" a line) and prints, for each, how the
// decoder split it and the values our reply records read from it, for the
// script to compare with impacket's.

#include "smbclient/tests/messages/replies.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "smbclient/ZnSMBCSession.h"
#include "smbclient/tests/messages/message_table.h"

namespace replies {

// Turns captured replies, read as hex text from standard input, into JSON lines on standard
// output. ZnDecodeReplies parses a line and passes name and bytes to Decode, which splits the
// message, looks the name up in the shared Decoders map and lets the function found there fill the
// words and data objects. The registrar objects fill that map during static initialisation, so it
// is complete before the first line is read. The decoders return whether their records were valid,
// and Decode prints that next to the header fields and the raw blocks.
std::string Utf8(const ZnUniString& text) {
  const ZnByteBuffer bytes = text.AsEncoding(ZnUniString::GetEncoding("UTF-8"), 0);
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
}

// Each flag is shifted to its bit without masking, so the result relies on the accessors returning
// 0 or 1. With just unicode and nt_smbs set it is 4 + 16 = 0x14. Bits 10, 11 and 13 have no
// accessor here and stay zero.
uint32_t CapabilityMask(const ZnSMBCCapabilities& c) {
  return c.raw_mode() | c.mpx_mode() << 1 | c.unicode() << 2 | c.large_files() << 3 | c.nt_smbs() << 4 |
         c.rpc_apis() << 5 | c.nt_status() << 6 | c.level_2_oplocks() << 7 | c.lock_and_read() << 8 | c.nt_find() << 9 |
         c.dfs() << 12 | c.large_readx() << 14;
}

// The map is a local static because registrars in other source files may run first, in an order
// the language leaves open; it is built on the first call, whoever makes it.
std::map<std::string, ZnReplyDecoder>& Decoders() {
  static std::map<std::string, ZnReplyDecoder> decoders;
  return decoders;
}

bool Negotiate(const ZnSMBCDecode& d, ZnJson& words, ZnJson& data) {
  const ZnSMBCNegotiate_RespWords w(d.words());
  // The key length comes from the words and tells the data record where the key ends, so the words
  // must be decoded first.
  const ZnSMBCNegotiate_RespData r(d.data(), w.keylength());
  words.Int("index", w.index())
      .Int("security_level", w.security_level())
      .Int("encrypted_passwords", w.encrypted_passwords())
      .Int("maxmpxcount", w.maxmpxcount())
      .Int("maxvcs", w.maxvcs())
      .Int("maxbufsize", w.maxbufsize())
      .Int("maxrawsize", w.maxrawsize())
      .Int("sesskey", w.sesskey())
      .Int("capabilities", CapabilityMask(w.capabilities()))
      .Int("systemtime", w.systemtime())
      .Int("timezone", w.timezone())
      .Int("keylength", w.keylength());
  data.Hex("key", r.key().data).Hex("oemdomain", r.oemdomain().data);
  // Validity is checked after the values are stored, so an invalid record still prints what was
  // read from it.
  return w.IsValid() && r.IsValid();
}

uint32_t Codeset(const ZnSMBCDecode& d) { return d.header().flag_unicode() != 0 ? 44 : 30; }

bool SessionSetup(const ZnSMBCDecode& d, ZnJson& words, ZnJson& data) {
  const ZnSMBCSessionSetupX_RespWords w(d.words());
  const ZnSMBCSessionSetupX_RespData r(d.data(), Codeset(d));
  words.Int("guest", w.guest());
  data.Text("nativeos", Utf8(r.nativeos().Value()))
      .Text("nativelanman", Utf8(r.nativelanman().Value()))
      .Text("domain", Utf8(r.domain().Value()));
  return w.IsValid() && r.IsValid();
}

bool TreeConnect(const ZnSMBCDecode& d, ZnJson& words, ZnJson& data) {
  const ZnSMBCTreeConnectX_RespWords w(d.words(), d.wordcount());
  const ZnSMBCTreeConnectX_RespData r(d.data(), Codeset(d));
  words.Int("support_search_bits", w.support_search_bits());
  data.Text("service", Utf8(r.service().Value())).Text("nativefs", Utf8(r.nativefs().Value()));
  return w.IsValid() && r.IsValid();
}

const ZnReplyRegistrar kNegotiate("NEGOTIATE", Negotiate);
const ZnReplyRegistrar kSessionSetup("SESSION_SETUP_ANDX", SessionSetup);
const ZnReplyRegistrar kTreeConnect("TREE_CONNECT_ANDX", TreeConnect);

std::string Decode(const std::string& name, const std::vector<uint8_t>& message) {
  ZnPacket block;
  block.data = ZnByteBuffer(message.data(), static_cast<uint32_t>(message.size()));
  const ZnSMBCDecode d(block);
  // Without a readable header there is nothing more to print, but the capture still gets its line.
  if (!d.IsValid()) return "{\"valid\":0}";
  const ZnSMBCHeader& h = d.header();
  ZnJson words;
  ZnJson data;
  bool valid = true;
  const auto decoder = Decoders().find(name);
  // A name without a decoder is no error: valid stays 1 and the words and data objects are printed
  // empty.
  if (decoder != Decoders().end()) valid = decoder->second(d, words, data);
  ZnJson out;
  out.Int("valid", valid ? 1 : 0)
      .Int("command", h.command())
      .Int("errclass", h.errclass())
      .Int("errcode", h.errcode())
      .Int("flag_response", h.flag_response())
      .Int("flag_unicode", h.flag_unicode())
      .Int("tid", h.tid())
      .Int("uid", h.uid())
      .Int("mid", h.mid())
      .Int("wordcount", d.wordcount())
      .Int("bytecount", d.bytecount())
      .Hex("parameters", d.words().data)
      .Hex("bytes", d.data().data)
      .Object("words", words)
      .Object("data", data);
  return out.Str();
}

}  // namespace replies

// Assigning through the subscript means that a second decoder under the same name replaces the
// first.
ZnReplyRegistrar::ZnReplyRegistrar(const char* name, ZnReplyDecoder decoder) { replies::Decoders()[name] = decoder; }

int ZnDecodeReplies() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t tab = line.find('\t');
    // A line without a tab is skipped and prints nothing, so output lines must be matched to the
    // lines that have one.
    if (tab == std::string::npos) continue;
    std::vector<uint8_t> bytes;
    // Two digits make a byte, and a lone last character is dropped: "ff5" after the tab gives the
    // single byte 0xFF.
    for (size_t i = tab + 1; i + 1 < line.size(); i += 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
    }
    std::printf("%s\n", replies::Decode(line.substr(0, tab), bytes).c_str());
  }
  return 0;
}
