#pragma once
// Byte builders for the NetBIOS record tests, records' images and reads,
// and pcaps of them for Wireshark's dissectors.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/ZnEndian.h"
#include "netbios/ZnNBTDatagram.h"

namespace nbt_bytes {

using Bytes = std::vector<unsigned char>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Z(size_t n) { return Bytes(n, 0); }

template <class R>
Bytes Image(R& r) {
  return Bytes(r.Where(), r.Where() + r.HowBig());
}

// A direct-group datagram from FRED at 10.0.0.1:138 to WG<destType>
// carrying the user data.
inline Bytes FredDatagram(const ZnByteBuffer& user, uint8_t destType) {
  ZnNBTDatagram d;
  d.msg_type(ZnNBTDatagram::kDirectGroup);
  d.f(1);
  d.dgm_id(9);
  d.source_ip(0x0A000001);
  d.source_port(138);
  d.sourcename(ZnNBTName("FRED", ZnMachine::kWorkstation));
  d.destname(ZnNBTName("WG", static_cast<ZnMachine::nameType>(destType)));
  ZnNBTDataFragment data;
  data.data = user;
  d.data(data);
  d.SetLengthFromImage();
  return Image(d);
}

// Reads the bytes into the record; the bytes left over, or -1 when invalid.
template <class R>
int ReadLeft(R& r, const Bytes& bytes) {
  const unsigned char* cursor = bytes.data();
  uint32_t remaining = static_cast<uint32_t>(bytes.size());
  const bool ok = r.Read(cursor, remaining) != 0;
  EXPECT_EQ(ok, r.IsValid());
  return ok ? static_cast<int>(remaining) : -1;
}

// The command's standard output.
inline std::string Shell(const std::string& command) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Writes the payloads as one pcap of UDP packets to the port; the pcap's
// path, or "" when the text for text2pcap cannot be written.
inline std::string Pcap(const std::string& dir, const std::vector<Bytes>& payloads, int port) {
  const std::string text = dir + "/p" + std::to_string(port) + ".txt";
  const std::string pcap = dir + "/p" + std::to_string(port) + ".pcap";
  std::FILE* f = std::fopen(text.c_str(), "w");
  if (f == nullptr) return "";
  for (const Bytes& b : payloads) {
    for (size_t i = 0; i < b.size(); ++i) {
      if (i % 16 == 0) std::fprintf(f, "%s%06zx", i == 0 ? "" : "\n", i);
      std::fprintf(f, " %02x", b[i]);
    }
    std::fprintf(f, "\n");
  }
  std::fclose(f);
  Shell("text2pcap -q -4 10.0.0.1,10.0.0.255 -u " + std::to_string(port) + "," + std::to_string(port) + " " + text +
        " " + pcap + " 2>&1");
  return pcap;
}

// The 34-byte first-level encoding of a blank-padded name and its type.
inline Bytes Name(const std::string& text, uint8_t type) {
  Bytes out{32};
  std::string padded = text;
  padded.resize(15, ' ');
  auto pair = [&out](unsigned char c) {
    out.push_back(static_cast<unsigned char>('A' + (c >> 4)));
    out.push_back(static_cast<unsigned char>('A' + (c & 15)));
  };
  for (char c : padded) pair(static_cast<unsigned char>(c));
  pair(type);
  out.push_back(0);
  return out;
}

inline Bytes U16(uint32_t v) {
  Bytes b;
  ZnAppend<ZnByteOrder::network>(b, static_cast<uint16_t>(v));
  return b;
}
inline Bytes U32(uint32_t v) {
  Bytes b;
  ZnAppend<ZnByteOrder::network>(b, v);
  return b;
}

// A name-service header: id, flags word, the four counts.
inline Bytes Header(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  return U16(0x1234) + U16(flags) + U16(qd) + U16(an) + U16(ns) + U16(ar);
}

// Flags words: a query (OPCODE 0) and a registration request (OPCODE 5).
inline constexpr uint16_t kQueryResponse = 0x8400;
inline constexpr uint16_t kRegistration = 0x2910;

inline Bytes Question(const Bytes& name, uint16_t type = 0x20) { return name + U16(type) + U16(1); }

// RR_NAME, RR_TYPE, RR_CLASS 1, TTL, then the RDATA as given.
inline Bytes Resource(const Bytes& name, uint16_t type, const Bytes& rdata) {
  return name + U16(type) + U16(1) + U32(300000) + rdata;
}

}  // namespace nbt_bytes
