/*
 * Hands the overflowed limit's description and the dropped name to Log9068.
 */
#include "browser/ZnBrowseLog.h"

#include "config/generated/logevents.h"

void ZnBrowseLogCap(const char* what, const ZnUniString& dropped) { Log9068(ZnUniString(what), dropped); }
