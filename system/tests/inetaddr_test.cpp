/*
 * Exercises an IPv4 address-and-port value: text form, parsing, numeric and socket views,
 * comparison, the four-byte packet form and the local-address check. The tests share no state;
 * each builds its own addresses. Results are mostly compared through AsString(true), which puts
 * address and port in one string, so an unwanted change to either half shows up.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/ZnOStream.h"
#include "system/ZnInetAddr.h"
#include "system/tests/test_util.h"

namespace inetaddr_test {

using qlntest::Text;

TEST(InetAddr, TextForms) {
  ZnInetAddr any;
  EXPECT_EQ(Text(any.AsString(false)), "*");
  any.Port(139);
  EXPECT_EQ(Text(any.AsString(true)), "*:139");
  ZnInetAddr ten(10, 0, 0, 1);
  EXPECT_EQ(Text(ten.AsString(false)), "10.0.0.1");
  EXPECT_EQ(Text(ten.AsString(true)), "10.0.0.1:0");
  ZnInetAddr high(0xC0A80A01u);
  high.Port(65535);
  EXPECT_EQ(Text(high.AsString(true)), "192.168.10.1:65535");

  ZnUniString out;
  {
    // The inner block ends the stream's life before out is read, so the check does not depend on
    // when the text is handed over.
    ZnOSStream s(&out);
    s << any << ZnUniString(" ") << high;
  }
  EXPECT_EQ(Text(out), "*:139 192.168.10.1:65535");
}

TEST(InetAddr, FromStringTable) {
  // A refused text must leave both address and port as they were. An accepted one may still keep
  // port 77: when withPort is false, or when the port part is absent, zero or not a number. In the
  // overlong port case, 4294967375 would become 79 if cut to 32 bits.
  struct Case {
    const char* text;
    bool withPort;
    bool ok;
    const char* expected;  // AsString(true) afterwards
  };
  // Every case starts from 9.9.9.9 port 77.
  const Case cases[] = {
      {"10.1.2.3:139", true, true, "10.1.2.3:139"},
      {"10.1.2.3", true, true, "10.1.2.3:77"},
      {"10.1.2.3:0", true, true, "10.1.2.3:77"},
      {"10.1.2.3:139", false, true, "10.1.2.3:77"},
      {"10.1.2.3:abc", true, true, "10.1.2.3:77"},
      {"1.2.3.4trailing", false, true, "1.2.3.4:77"},
      {" 1. 2.3.4", false, true, "1.2.3.4:77"},
      {"*", true, true, "*:77"},
      {"0.0.0.0:5", true, true, "*:5"},
      {"10.1.2.256", false, false, "9.9.9.9:77"},
      {"1.2.3", false, false, "9.9.9.9:77"},
      {"1.2.3.4:65536", true, false, "9.9.9.9:77"},
      {"**", true, false, "9.9.9.9:77"},
      {"", false, false, "9.9.9.9:77"},
      {"a.b.c.d", false, false, "9.9.9.9:77"},
      {"-1.2.3.4", false, false, "9.9.9.9:77"},
      // Not wrapped to 0 the way a 32-bit conversion would.
      {"1.2.3.4294967296", false, false, "9.9.9.9:77"},
      {"1.2.3.4:4294967375", true, false, "9.9.9.9:77"},
  };
  for (const Case& c : cases) {
    ZnInetAddr a(9, 9, 9, 9);
    a.Port(77);
    EXPECT_EQ(a.FromString(ZnUniString(c.text), c.withPort), c.ok) << c.text;
    EXPECT_EQ(Text(a.AsString(true)), c.expected) << c.text;
  }
}

TEST(InetAddr, PortAndNumbers) {
  ZnInetAddr a(192, 168, 1, 2);
  EXPECT_EQ(a.AsUint32(), 0xC0A80102u);
  EXPECT_TRUE(a.Port(65535));
  EXPECT_EQ(a.GetPort(), 65535u);
  // An out-of-range port is refused and also clears the stored one, so 65535 does not survive the
  // failed call.
  EXPECT_FALSE(a.Port(65536));
  EXPECT_EQ(a.GetPort(), 0u);
  EXPECT_TRUE(a.Port(0));
  EXPECT_EQ(a.SockAddr()->sin_family, AF_INET);
  EXPECT_EQ(a.SockAddr()->sin_port, 0);

  a.Port(80);
  // Replacing the address by either call keeps port 80.
  EXPECT_TRUE(a.AddressLoopback());
  EXPECT_EQ(a.AsUint32(), 0x7F000001u);
  EXPECT_EQ(a.GetPort(), 80u);
  EXPECT_TRUE(a.AddressAny());
  EXPECT_EQ(a.AsUint32(), 0u);
  EXPECT_EQ(a.GetPort(), 80u);

  sockaddr_in raw{};
  raw.sin_family = AF_UNIX;  // taken as AF_INET
  raw.sin_port = htons(139);
  raw.sin_addr.s_addr = htonl(0x0A000001);
  ZnInetAddr fromRaw(&raw);
  EXPECT_EQ(fromRaw.SockAddr()->sin_family, AF_INET);
  EXPECT_EQ(Text(fromRaw.AsString(true)), "10.0.0.1:139");
  in_addr in{};
  in.s_addr = htonl(0x0A000002);
  EXPECT_EQ(Text(ZnInetAddr(&in).AsString(true)), "10.0.0.2:0");
}

TEST(InetAddr, EqualityIgnoresPortOnlyWhenAsked) {
  ZnInetAddr a(10, 0, 0, 1), b(10, 0, 0, 1), c(10, 0, 0, 2);
  a.Port(139);
  b.Port(137);
  EXPECT_TRUE(a.IsAddressEqual(b));
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a.IsAddressEqual(c));
  b.Port(139);
  EXPECT_TRUE(a == b);
  ZnInetAddr copy(a);
  EXPECT_TRUE(copy == a);
}

TEST(InetAddr, PacketForm) {
  // The fifth byte is not part of the address: Read must consume exactly four, taking remaining
  // from 5 to 1.
  const unsigned char wire[] = {10, 20, 30, 40, 0xAA};
  const unsigned char* cursor = wire;
  unsigned int remaining = sizeof(wire);
  ZnInetAddr a(1, 1, 1, 1);
  // A port set beforehand shows that Read resets it to 0, as the packet form carries none.
  a.Port(5);
  ASSERT_TRUE(a.Read(cursor, remaining));
  EXPECT_EQ(cursor, wire + 4);
  EXPECT_EQ(remaining, 1u);
  EXPECT_EQ(Text(a.AsString(true)), "10.20.30.40:0");

  unsigned char out[4] = {};
  unsigned char* w = out;
  // Write moves the caller's pointer past the four bytes it stores, so the buffer needs room for
  // them.
  a.Write(w);
  EXPECT_EQ(w, out + 4);
  EXPECT_EQ(0, memcmp(out, wire, 4));

  // Too short: value reset, cursor and count untouched.
  const unsigned char* shortCursor = wire;
  unsigned int three = 3;
  ZnInetAddr b(1, 2, 3, 4);
  b.Port(9);
  EXPECT_FALSE(b.Read(shortCursor, three));
  EXPECT_EQ(shortCursor, wire);
  EXPECT_EQ(three, 3u);
  EXPECT_TRUE(b == ZnInetAddr());
}

TEST(InetAddr, LoopbackIsLocal) {
  ZnInetAddr lo(127, 0, 0, 1);
  lo.Port(1234);
  EXPECT_TRUE(lo.IsLocal(false));
  // A documentation address no host here carries.
  EXPECT_FALSE(ZnInetAddr(203, 0, 113, 77).IsLocal(true));
}

}  // namespace inetaddr_test
