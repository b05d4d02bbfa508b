#include "browser/ZnGroupRegister.h"

// Joins nothing yet.
void ZnGroupRegister::NameRegOkay(const ZnName&) {}
void ZnGroupRegister::FoundNewWorkgroup(const ZnWorkgroup&) {}
