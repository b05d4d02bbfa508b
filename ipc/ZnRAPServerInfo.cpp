#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/ZnRAP.h"

unsigned int ZnIPCConnectionTree::ipcLANMAN_NetShareEnum(ZnRAPCall&) { return 0; }
unsigned int ZnIPCConnectionTree::ipcLANMAN_NetShareGetInfo(ZnRAPCall&) { return 0; }
unsigned int ZnIPCConnectionTree::ipcLANMAN_NetServerGetInfo(ZnRAPCall&) { return 0; }
unsigned int ZnIPCConnectionTree::ipcLANMAN_NetWkstaGetInfo(ZnRAPCall&) { return 0; }
unsigned int ZnIPCConnectionTree::ipcLANMAN_NetRemoteTOD(ZnRAPCall&) { return 0; }
