#pragma once
// The pseudo server name under which the master browser keeps a workgroup
// on one of the server's subnets.

#include "foundation/ZnUniString.h"

// The first 13 characters of the workgroup's blank-padded upper-case name
// with '.' as '~' and white space as '_', then '_' and 'A' plus the index of
// the workgroup's primary subnet among the server's subnets, or a second '_'
// when the index is negative (no subnet matched): 15 characters.
ZnUniString MangleWorkgroupName(const ZnUniString& workgroup, int subnetIndex);
