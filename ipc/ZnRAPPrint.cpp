#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/ZnRAP.h"

// Not served yet: the replies keep their "not supported" status.
unsigned int ZnIPCConnectionTree::ipcLANMAN_DosPrintQEnum(ZnRAPCall&) { return 0; }
unsigned int ZnIPCConnectionTree::ipcLANMAN_DosPrintQGetInfo(ZnRAPCall&) { return 0; }
unsigned int ZnIPCConnectionTree::ipcLANMAN_DosRmPrintJob(ZnRAPCall&) { return 0; }
