/*
 * Sets the hooks' start-up values: Log5005 for the printer clash, null otherwise.
 */
#include "config/ZnConfigHooks.h"
#include "config/generated/logevents.h"

void (*ZnConfigHooks::log5005)(const ZnUniString& share) = Log5005;
bool (*ZnConfigHooks::switchEffectiveUser)(long& uid) = nullptr;
void (*ZnConfigHooks::expireDirs)() = nullptr;
