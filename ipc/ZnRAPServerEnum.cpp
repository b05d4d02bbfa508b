#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/ZnRAP.h"

// Not served yet: the reply keeps its "not supported" status.
unsigned int ZnIPCConnectionTree::ipcLANMAN_NetServerEnum(ZnRAPCall&) { return 0; }
