#pragma once
// The pseudo NetBIOS name "QLN#%08X   " of a server known only by its IPv4
// address, and the way back from such a name to the address.

#include "foundation/ZnUniString.h"
#include "system/ZnInetAddr.h"
#include "system/ZnMachine.h"

class ZnExchangeName {
 public:
  explicit ZnExchangeName(const ZnMachine& name) : name_(name) {}

  // "QLN#", the address as eight upper-case hex digits (first octet
  // first), three blanks: 15 characters.
  static ZnUniString GetString(const ZnInetAddr& address);
  // For a name of that form: the address, keeping address's port, and
  // true; otherwise address is left alone and the result is false.
  bool GetIPAddress(ZnInetAddr& address) const;
  // Whether an exchange name of this type is a group name: 0x42 only.
  static bool GetGroup(ZnMachine::nameType type) { return type == ZnMachine::kWINSReplication; }

 private:
  ZnMachine name_;
};
