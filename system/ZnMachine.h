#pragma once
// A machine as the NetBIOS and SMB layers name it: a 15-character NetBIOS name
// with its type byte and, when known, its IPv4 address; RFC 1001 name coding.

#include <cstdint>

#include "foundation/ZnUniString.h"
#include "system/ZnInetAddr.h"

class ZnOStream;

class ZnMachine {
 public:
  // The suffix byte; any value 0 to 255 may be held, these are the ones the
  // system gives a name to.
  enum nameType : uint8_t {
    kWorkstation = 0,
    kClient = 3,
    kDomainController = 27,
    kInternetGroup = 28,
    kMasterBrowser = 29,
    kBrowserServer = 30,
    kServer = 32,
    kWorkgroupImport = 64,
    kWorkgroupExport = 65,
    kWINSReplication = 66,
  };

  enum : uint32_t {
    kAddressKnown = 0x1,
    kNameKnown = 0x8,
  };

  ZnMachine() = default;
  ZnMachine(ZnUniString name, nameType type);

  // Pads or cuts to 15 characters, upper-cases, and marks the name known.
  void Name(ZnUniString name, nameType type);
  void NameType(nameType type);
  void Name(ZnInetAddr& address);

  uint32_t Known() const { return known_; }
  bool IsNameKnown() const { return (known_ & kNameKnown) != 0; }
  bool IsAddressKnown() const { return (known_ & kAddressKnown) != 0; }
  // Exactly 15 characters once named.
  const ZnUniString& PaddedName() const { return padded_; }
  const ZnUniString& TrimmedName() const { return trimmed_; }
  const ZnInetAddr& Address() const { return address_; }
  nameType Type() const { return type_; }

  // Length 32, the 32 letters 'A' to 'P' of name and type, and the final 0.
  ZnUniString EncodeRFC883() const;
  // Reads one encoded name (at most one scope label, which is not kept),
  // advancing the cursor and lowering the count. On failure the cursor stays
  // where reading stopped and the name is not meaningful.
  bool DecodeRFC883(const unsigned char*& cursor, unsigned int& remaining);

 private:
  void Normalise();

  uint32_t known_ = 0;
  ZnUniString padded_;
  ZnUniString trimmed_;
  ZnInetAddr address_;
  nameType type_ = kWorkstation;
};

// The shared empty machine; lives for the process.
const ZnMachine& NoMachine();

// "[NAME<Type>,a.b.c.d:port]", each part only when known.
ZnOStream& operator<<(ZnOStream& stream, const ZnMachine& machine);
