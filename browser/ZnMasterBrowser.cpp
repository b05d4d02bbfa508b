#include "browser/ZnMasterBrowser.h"

// Masters nothing yet; every datagram is let through to its mailslot.
void ZnMasterBrowser::NameRegOkay(const ZnName&) {}
void ZnMasterBrowser::NameRegFailed(const ZnRegisteredName&, const ZnSubnet&) {}
uint32_t ZnMasterBrowser::CheckName(const ZnName&, const ZnSubnet&) { return 1; }
void ZnMasterBrowser::FindOtherWorkgroups() {}
