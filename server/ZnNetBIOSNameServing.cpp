#include "server/ZnNetBIOSNameServing.h"

#include "server/ZnNetBIOSController.h"

// Until the name server exists there is nothing to start or delete; the
// controller still has to be told to end.
int ZnStartNetBIOSNameServingIP(ZnNetBIOSController&) { return 1; }

void ZnStopNetBIOSNameServingIP(ZnNetBIOSController& controller, bool) { controller.ExitServer(); }
