#include "msrpc/ZnMSRPCPipes.h"

#include "ipc/ZnIPCPipeTable.h"
#include "msrpc/ZnIPCRPCDatabaseFile.h"
#include "msrpc/ZnLsarpc.h"
#include "msrpc/ZnRPCPlaceholderPipes.h"
#include "msrpc/ZnSamr.h"
#include "msrpc/ZnSrvsvc.h"
#include "msrpc/ZnWkssvc.h"

ZnRPCNetrPipe::ZnRPCNetrPipe()
    : ZnRPCRefusingPipe(ZnUniString("NETLOGON"), "\\PIPE\\lsass",
                        MsrpcInterface("12345678-1234-abcd-ef00-01234567cffb", 1)) {}

void ZnMSRPCRegisterPipes() {
  ZnIPCPipeTable::Register("SAMR", &ZnMakeRPCPipeFile<ZnRPCSamrPipe>);
  ZnIPCPipeTable::Register("SRVSVC", &ZnMakeRPCPipeFile<ZnRPCSrvsvcPipe>);
  ZnIPCPipeTable::Register("LSARPC", &ZnMakeRPCPipeFile<ZnRPCLsarpcPipe>);
  ZnIPCPipeTable::Register("NETLOGON", &ZnMakeRPCPipeFile<ZnRPCNetrPipe>);
  ZnIPCPipeTable::Register("WKSSVC", &ZnMakeRPCPipeFile<ZnRPCWkssvcPipe>);
}
