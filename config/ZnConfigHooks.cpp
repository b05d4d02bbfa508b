#include "config/ZnConfigHooks.h"

void (*ZnConfigHooks::log5005)(const ZnUniString& share) = nullptr;
bool (*ZnConfigHooks::switchEffectiveUser)(long& uid) = nullptr;
void (*ZnConfigHooks::expireDirs)() = nullptr;
