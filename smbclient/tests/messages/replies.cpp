// The reply side of the cross-check: with --replies the program reads SMB
// replies (one hex message a line) and prints, for each, the values our
// reply records read from it, for the script to compare with impacket's.

#include "smbclient/tests/messages/replies.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "smbclient/ZnSMBCSession.h"
#include "smbclient/tests/messages/message_table.h"

namespace replies {

std::string Utf8(const ZnUniString& text) {
  const ZnByteBuffer bytes = text.AsEncoding(ZnUniString::GetEncoding("UTF-8"), 0);
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
}

uint32_t CapabilityMask(const ZnSMBCCapabilities& c) {
  return c.raw_mode() | c.mpx_mode() << 1 | c.unicode() << 2 | c.large_files() << 3 | c.nt_smbs() << 4 |
         c.rpc_apis() << 5 | c.nt_status() << 6 | c.level_2_oplocks() << 7 | c.lock_and_read() << 8 |
         c.nt_find() << 9 | c.dfs() << 12 | c.large_readx() << 14;
}

std::string Decode(const std::vector<uint8_t>& message) {
  ZnPacket block;
  block.data = ZnByteBuffer(message.data(), static_cast<uint32_t>(message.size()));
  const ZnSMBCDecode d(block);
  if (!d.IsValid()) return "{\"valid\":false}";
  const ZnSMBCHeader& h = d.header();
  const uint32_t codeset = h.flag_unicode() != 0 ? 44 : 30;
  ZnJson words;
  ZnJson data;
  bool valid = true;
  switch (h.command()) {
    case 0x72: {
      const ZnSMBCNegotiate_RespWords w(d.words());
      const ZnSMBCNegotiate_RespData r(d.data(), w.keylength());
      valid = w.IsValid() && r.IsValid();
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
      break;
    }
    case 0x73: {
      const ZnSMBCSessionSetupX_RespWords w(d.words());
      const ZnSMBCSessionSetupX_RespData r(d.data(), codeset);
      valid = w.IsValid() && r.IsValid();
      words.Int("guest", w.guest());
      data.Text("nativeos", Utf8(r.nativeos().Value()))
          .Text("nativelanman", Utf8(r.nativelanman().Value()))
          .Text("domain", Utf8(r.domain().Value()));
      break;
    }
    case 0x75: {
      const ZnSMBCTreeConnectX_RespWords w(d.words(), d.wordcount());
      const ZnSMBCTreeConnectX_RespData r(d.data(), codeset);
      valid = w.IsValid() && r.IsValid();
      words.Int("support_search_bits", w.support_search_bits());
      data.Text("service", Utf8(r.service().Value())).Text("nativefs", Utf8(r.nativefs().Value()));
      break;
    }
    default:
      break;
  }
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
      .Object("words", words)
      .Object("data", data);
  return out.Str();
}

}  // namespace replies

int ZnDecodeReplies() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < line.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
    std::printf("%s\n", replies::Decode(bytes).c_str());
  }
  return 0;
}
