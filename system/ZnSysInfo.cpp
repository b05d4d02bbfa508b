/*
 * Serves every query from one cached utsname, filled on first use. Each function picks a field and
 * passes it through Field for decoding to text.
 */
#include "system/ZnSysInfo.h"

#include <cstring>
#include <sys/utsname.h>

#include "foundation/ZnSysEncoding.h"

namespace {

// Cleared before uname, so a failing uname leaves every field empty.
const utsname& Identification() {
  static utsname info;
  static bool filled = false;
  if (!filled) {
    // Set before the call, so a failed uname is not tried again and the fields stay empty.
    filled = true;
    std::memset(&info, 0, sizeof(info));
    if (uname(&info) != 0) std::memset(&info, 0, sizeof(info));
  }
  return info;
}

ZnUniString Field(const char* field, size_t size) {
  return ZnUniString::CreateFrom(field, static_cast<unsigned int>(strnlen(field, size)), ZnSysEncoding::sysinfo, 0);
}

}  // namespace

ZnUniString ZnSysInfoHostName() {
  const utsname& info = Identification();
  // "db1.example.org" yields "db1". Without a dot the whole array size is passed, and Field stops
  // at the terminator.
  const char* dot =
      static_cast<const char*>(std::memchr(info.nodename, '.', strnlen(info.nodename, sizeof(info.nodename))));
  return Field(info.nodename, dot != nullptr ? static_cast<size_t>(dot - info.nodename) : sizeof(info.nodename));
}

ZnUniString ZnSysInfoHardware() { return Field(Identification().machine, sizeof(utsname::machine)); }

ZnUniString ZnSysInfoProcessor() { return Field(Identification().sysname, sizeof(utsname::sysname)); }

ZnUniString ZnSysInfoOSRelease() { return Field(Identification().release, sizeof(utsname::release)); }

ZnUniString ZnSysInfoOSVersion() { return Field(Identification().version, sizeof(utsname::version)); }
