#pragma once
// An IPv4 socket address (address and port), copied as a value and handed to
// the socket calls as it is; dotted text, the 4-byte packet form, numbers.

#include <cstdint>
#include <netinet/in.h>

#include "foundation/ZnUniString.h"

class ZnOStream;

class ZnInetAddr {
 public:
  // 0.0.0.0, port 0.
  ZnInetAddr();
  ZnInetAddr(const ZnInetAddr& other);
  ZnInetAddr& operator=(const ZnInetAddr& other);
  explicit ZnInetAddr(const sockaddr_in* address);
  ZnInetAddr& operator=(const sockaddr_in* address);
  explicit ZnInetAddr(const in_addr* address);
  ZnInetAddr(unsigned char b1, unsigned char b2, unsigned char b3, unsigned char b4);
  // The first octet is the top byte.
  explicit ZnInetAddr(unsigned int address);

  uint32_t AsUint32() const;
  unsigned int GetPort() const;
  // 65536 or more sets port 0 and gives false.
  bool Port(unsigned int port);
  bool AddressAny();
  bool AddressLoopback();
  // Ports are ignored.
  bool IsAddressEqual(const ZnInetAddr& other) const;
  // The whole socket address: family, port, address and fill.
  bool operator==(const ZnInetAddr& other) const;

  // The 4-byte packet form. Read resets the value first and fails, leaving
  // cursor and count alone, when fewer than 4 bytes remain.
  bool Read(const unsigned char*& cursor, unsigned int& remaining);
  // The caller guarantees 4 bytes of room.
  void Write(unsigned char*& cursor) const;

  // "a.b.c.d" ("*" for 0.0.0.0), with ":port" when asked.
  ZnUniString AsString(bool withPort) const;
  // Parses "a.b.c.d" (and ":port" when asked) or "*"; nothing changes on
  // failure, and a zero or absent port keeps the port.
  bool FromString(const ZnUniString& text, bool withPort);

  // 127.0.0.1 or the address of one of the host's interfaces.
  bool IsLocal(bool refresh) const;

  // The 16 bytes passed to bind, connect, recvfrom and sendto.
  sockaddr_in* SockAddr() { return &address_; }
  const sockaddr_in* SockAddr() const { return &address_; }

 private:
  sockaddr_in address_;
};

// The dotted address ("*" for 0.0.0.0), ":" and the port.
ZnOStream& operator<<(ZnOStream& stream, const ZnInetAddr& address);
