#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/ZnRAP.h"

unsigned int ZnIPCConnectionTree::ipcLANMANLogon(ZnRAPCall&) { return 0; }
unsigned int ZnIPCConnectionTree::ipcLANMANLogoff(ZnRAPCall&) { return 0; }
unsigned int ZnIPCConnectionTree::ipcLANMAN_WWkstaUserLogon(ZnRAPCall&) { return 0; }
unsigned int ZnIPCConnectionTree::ipcLANMAN_NetwkstaUserLogoff(ZnRAPCall&) { return 0; }
unsigned int ZnIPCConnectionTree::ipcLANMAN_NetUserGetInfo(ZnRAPCall&) { return 0; }
