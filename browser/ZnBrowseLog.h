#pragma once
// The one report of the browsing handlers' capacity limits.

#include "foundation/ZnUniString.h"

// What overflowed ("members of WG") and the first entry dropped.
void ZnBrowseLogCap(const char* what, const ZnUniString& dropped);
