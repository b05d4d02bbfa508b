#pragma once
// The captured datagrams of tests/fixtures: labelled hex lines, and the
// mailslot name and message inside a datagram's SMB mailslot write; and a
// netlogon reply the tests build.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "netbios/ZnNBTDatagram.h"
#include "netbios/ZnNamingMailSlot.h"
#include "netbios/ZnNetLogonPacket.h"

namespace mailslot_fixture {

using Bytes = std::vector<unsigned char>;

// label -> bytes, from lines "label hexbytes"; '#' lines are comments.
inline std::map<std::string, Bytes> ReadLabelled(const char* path) {
  std::map<std::string, Bytes> out;
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return out;
  static char line[16384];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '#') continue;
    char* space = std::strchr(line, ' ');
    if (space == nullptr) continue;
    Bytes bytes;
    for (char* p = space + 1;
         std::isxdigit(static_cast<unsigned char>(p[0])) && std::isxdigit(static_cast<unsigned char>(p[1])); p += 2) {
      const char pair[3] = {p[0], p[1], 0};
      bytes.push_back(static_cast<unsigned char>(std::strtoul(pair, nullptr, 16)));
    }
    out[std::string(line, space)] = bytes;
  }
  std::fclose(f);
  return out;
}

struct Mailslot {
  std::string name;
  Bytes message;
  bool ok = false;
};

// What the name server takes out of a datagram: the user data must be an SMB
// Transaction; the mailslot name follows the words, the message runs from
// the data offset to the end.
inline Mailslot Open(const Bytes& datagram) {
  Mailslot m;
  const unsigned char* cursor = datagram.data();
  uint32_t remaining = static_cast<uint32_t>(datagram.size());
  ZnNBTDatagram d(cursor, remaining);
  if (!d.IsValid()) return m;
  const ZnByteBuffer& user = d.data().data;
  const unsigned char* u = user.Data();
  const uint32_t n = user.Length();
  if (n < 70 || std::memcmp(u, "\xFFSMB\x25", 5) != 0) return m;
  ZnNamingMailSlotArrival head;
  const unsigned char* headAt = u;
  uint32_t left = n;
  head.Read(headAt, left);
  const uint32_t at = 35 + 2 * uint32_t{head.wordCount_};
  const uint32_t offset = head.dataOffset_;
  if (at >= n || offset > n) return m;
  m.name.assign(reinterpret_cast<const char*>(u + at), strnlen(reinterpret_cast<const char*>(u + at), n - at));
  m.message.assign(u + offset, u + n);
  m.ok = true;
  return m;
}

// \\FRED's SAM logon response to bob of WG.
inline ZnNetLogonPacket SamLogonReply() {
  ZnNetLogonPacket p;
  p.opcode = ZnNetLogonPacket::kSamLogonResponse;
  p.machinename(ZnNetLogonUniString(ZnUniString("\\\\FRED")));
  p.uniusername(ZnNetLogonUniString(ZnUniString("bob")));
  p.unidomain(ZnNetLogonUniString(ZnUniString("WG")));
  p.nt_version = 1;
  p.nt_token = 0xFFFF;
  p.last_token = 0xFFFF;
  return p;
}

}  // namespace mailslot_fixture
