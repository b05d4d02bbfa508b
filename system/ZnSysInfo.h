#pragma once
// The host's name and the operating system's identification, read once from
// uname and kept for the life of the program.

#include "foundation/ZnUniString.h"

// The node name, cut before its first ".".
ZnUniString ZnSysInfoHostName();
// The machine field.
ZnUniString ZnSysInfoHardware();
// The operating system's name.
ZnUniString ZnSysInfoProcessor();
ZnUniString ZnSysInfoOSRelease();
ZnUniString ZnSysInfoOSVersion();
