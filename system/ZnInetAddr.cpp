/*
 * Keeps an IPv4 address and port in a sockaddr_in, in network byte order, and converts them to and
 * from host numbers, packet bytes and text. The byte swapping happens at the edges, in the
 * accessors and setters, so the stored form can go straight to socket calls. Parsing runs from
 * FromString through Scan to ScanNumber and stores a result only after all ranges are checked. The
 * check for a local address relies on the shared interface list.
 */
#include "system/ZnInetAddr.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "foundation/ZnSysEncoding.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnOStream.h"
#include "system/ZnInterface.h"

namespace {

// One number as the "%u" conversion reads it: white space, an optional
// sign, digits. A value beyond 32 bits reads as 0xFFFFFFFF so that the range
// checks refuse it instead of seeing it wrapped.
bool ScanNumber(const unsigned char*& p, const unsigned char* end, uint32_t& value) {
  while (p < end && std::isspace(*p)) ++p;
  // "-0" reads as 0, while "-1" becomes 0xFFFFFFFF and fails the later range checks.
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (p >= end || !std::isdigit(*p)) return false;
  uint64_t v = 0;
  for (; p < end && std::isdigit(*p); ++p) {
    // The bound is tested before multiplying, so v peaks at 4294967295 * 10 + 9, far inside 64
    // bits. Further digits are still consumed, but no longer added.
    if (v <= 0xFFFFFFFFull) v = v * 10 + (*p - '0');
  }
  if (v > 0xFFFFFFFFull || (negative && v != 0)) v = 0xFFFFFFFFull;
  value = static_cast<uint32_t>(v);
  return true;
}

// Scans "n.n.n.n" and, when wanted, ":n"; gives how many numbers were read.
int Scan(const unsigned char* p, const unsigned char* end, uint32_t* numbers, int wanted) {
  // Entry i - 1 stands before number i: dots before numbers 1 to 3, the colon before number 4, the
  // port.
  static const char kSeparators[] = "...:";
  int got = 0;
  for (int i = 0; i < wanted; ++i) {
    if (i > 0) {
      if (p >= end || *p != kSeparators[i - 1]) return got;
      ++p;
    }
    if (!ScanNumber(p, end, numbers[i])) return got;
    ++got;
  }
  return got;
}

}  // namespace

ZnInetAddr::ZnInetAddr() {
  // Clears the fill bytes too; operator== compares the whole structure, and stray fill would make
  // equal addresses differ.
  std::memset(&address_, 0, sizeof(address_));
  address_.sin_family = AF_INET;
}

ZnInetAddr::ZnInetAddr(const ZnInetAddr& other) : ZnInetAddr() { *this = other; }

ZnInetAddr& ZnInetAddr::operator=(const ZnInetAddr& other) { return *this = &other.address_; }

ZnInetAddr::ZnInetAddr(const sockaddr_in* address) : ZnInetAddr() { *this = address; }

ZnInetAddr& ZnInetAddr::operator=(const sockaddr_in* address) {
  std::memset(&address_, 0, sizeof(address_));
  address_.sin_family = AF_INET;
  address_.sin_port = address->sin_port;
  address_.sin_addr = address->sin_addr;
  return *this;
}

ZnInetAddr::ZnInetAddr(const in_addr* address) : ZnInetAddr() { address_.sin_addr = *address; }

ZnInetAddr::ZnInetAddr(unsigned char b1, unsigned char b2, unsigned char b3, unsigned char b4) : ZnInetAddr() {
  // The field is in network order, so its first byte in memory is the first octet on any host.
  unsigned char* a = reinterpret_cast<unsigned char*>(&address_.sin_addr);
  a[0] = b1;
  a[1] = b2;
  a[2] = b3;
  a[3] = b4;
}

// 0x7F000001 becomes 127.0.0.1.
ZnInetAddr::ZnInetAddr(unsigned int address) : ZnInetAddr() { address_.sin_addr.s_addr = htonl(address); }

uint32_t ZnInetAddr::AsUint32() const { return ntohl(address_.sin_addr.s_addr); }

unsigned int ZnInetAddr::GetPort() const { return ntohs(address_.sin_port); }

bool ZnInetAddr::Port(unsigned int port) {
  // Checked before the narrowing cast, which would turn 65537 into port 1.
  if (port > 65535) {
    address_.sin_port = 0;
    return false;
  }
  address_.sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

bool ZnInetAddr::AddressAny() {
  address_.sin_addr.s_addr = htonl(INADDR_ANY);
  return true;
}

bool ZnInetAddr::AddressLoopback() {
  address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return true;
}

bool ZnInetAddr::IsAddressEqual(const ZnInetAddr& other) const {
  return address_.sin_addr.s_addr == other.address_.sin_addr.s_addr;
}

bool ZnInetAddr::operator==(const ZnInetAddr& other) const {
  return std::memcmp(&address_, &other.address_, sizeof(address_)) == 0;
}

bool ZnInetAddr::Read(const unsigned char*& cursor, unsigned int& remaining) {
  *this = ZnInetAddr();
  if (remaining < 4) return false;
  std::memcpy(&address_.sin_addr, cursor, 4);
  cursor += 4;
  remaining -= 4;
  return true;
}

void ZnInetAddr::Write(unsigned char*& cursor) const {
  std::memcpy(cursor, &address_.sin_addr, 4);
  cursor += 4;
}

ZnUniString ZnInetAddr::AsString(bool withPort) const {
  char text[32];
  const unsigned char* a = reinterpret_cast<const unsigned char*>(&address_.sin_addr);
  int n = address_.sin_addr.s_addr == 0 ? std::snprintf(text, sizeof(text), "*")
                                        : std::snprintf(text, sizeof(text), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  // n is the length written so far, so the port text starts on the terminator of the address.
  if (withPort) std::snprintf(text + n, sizeof(text) - n, ":%u", GetPort());
  return ZnUniString::CreateFrom(text, static_cast<unsigned int>(std::strlen(text)), ZnSysEncoding::inetaddr, 0);
}

bool ZnInetAddr::FromString(const ZnUniString& text, bool withPort) {
  if (text.Length() == 1 && text.CharAt(0) == '*') return AddressAny();
  ZnByteBuffer bytes = text.AsEncoding(ZnSysEncoding::inetaddr, 0);
  const unsigned char* p = bytes.Data();
  const unsigned char* end = p + bytes.Length();
  // The text ends at its first zero byte, as a C string does.
  if (const void* zero = std::memchr(p, 0, bytes.Length())) end = static_cast<const unsigned char*>(zero);
  uint32_t n[5] = {0, 0, 0, 0, 0};
  if (!withPort || Scan(p, end, n, 5) != 5) {
    n[4] = 0;
    if (Scan(p, end, n, 4) != 4) return false;
  }
  if (n[0] > 255 || n[1] > 255 || n[2] > 255 || n[3] > 255 || n[4] > 65535) return false;
  if (n[4] != 0) Port(n[4]);
  unsigned char* a = reinterpret_cast<unsigned char*>(&address_.sin_addr);
  for (int i = 0; i < 4; ++i) a[i] = static_cast<unsigned char>(n[i]);
  return true;
}

bool ZnInetAddr::IsLocal(bool refresh) const {
  if (AsUint32() == INADDR_LOOPBACK) return true;
  ZnDList<ZnNetworkInterface>* list = nullptr;
  // A failed interface query reads as "not local"; the reason stays in
  // ZnGetNetworkInterfacesError.
  if (!ZnGetNetworkInterfaces(refresh, list)) return false;
  ZnDListIterator<ZnNetworkInterface> it(*list);
  while (it++) {
    if (IsAddressEqual(it.Current()->Address())) return true;
  }
  return false;
}

ZnOStream& operator<<(ZnOStream& stream, const ZnInetAddr& address) {
  stream << address.AsString(false) << ZnUniString(":") << address.GetPort();
  return stream;
}
