/*
 * Derives a per-subnet name by cutting, substituting and then appending to one string. For
 * example, lab.one with index 2 gives LAB~ONE, six underscores for the padding, then _C.
 */
#include "netbios/ZnWorkgroupName.h"

#include "system/ZnMachine.h"

ZnUniString MangleWorkgroupName(const ZnUniString& workgroup, int subnetIndex) {
  ZnUniString mangled = ZnMachine(workgroup, ZnMachine::kBrowserServer).PaddedName().SubString(0, 13);
  for (uint32_t i = 0; i < mangled.Length(); ++i) {
    const uint16_t c = mangled.CharAt(i);
    if (c == '.') {
      mangled.Set(i, '~');
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      mangled.Set(i, '_');
    }
  }
  mangled.Append('_');
  mangled.Append(subnetIndex < 0 ? uint16_t{'_'} : static_cast<uint16_t>('A' + subnetIndex));
  return mangled;
}
