/*
 * Fills the IPC pipe table, pairing each of five service names with the ZnMakeRPCPipeFile instance
 * for its pipe class.
 */
#include "msrpc/ZnMSRPCPipes.h"

#include "ipc/ZnIPCPipeTable.h"
#include "msrpc/ZnIPCRPCDatabaseFile.h"
#include "msrpc/ZnLsarpc.h"
#include "msrpc/ZnNetlogon.h"
#include "msrpc/ZnSamr.h"
#include "msrpc/ZnSrvsvc.h"
#include "msrpc/ZnWkssvc.h"

void ZnMSRPCRegisterPipes() {
  // The argument is a function's address, so a new service needs a pipe class that template
  // accepts.
  ZnIPCPipeTable::Register("SAMR", &ZnMakeRPCPipeFile<ZnRPCSamrPipe>);
  ZnIPCPipeTable::Register("SRVSVC", &ZnMakeRPCPipeFile<ZnRPCSrvsvcPipe>);
  ZnIPCPipeTable::Register("LSARPC", &ZnMakeRPCPipeFile<ZnRPCLsarpcPipe>);
  ZnIPCPipeTable::Register("NETLOGON", &ZnMakeRPCPipeFile<ZnRPCNetrPipe>);
  ZnIPCPipeTable::Register("WKSSVC", &ZnMakeRPCPipeFile<ZnRPCWkssvcPipe>);
}
