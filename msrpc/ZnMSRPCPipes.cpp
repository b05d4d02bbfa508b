#include "msrpc/ZnMSRPCPipes.h"

#include "ipc/ZnIPCPipeTable.h"
#include "msrpc/ZnIPCRPCDatabaseFile.h"
#include "msrpc/ZnNetlogon.h"
#include "msrpc/ZnRPCPlaceholderPipes.h"
#include "msrpc/ZnSrvsvc.h"

ZnRPCSamrPipe::ZnRPCSamrPipe()
    : ZnRPCRefusingPipe(ZnUniString("samr"), "\\PIPE\\lsass",
                        MsrpcInterface("12345778-1234-abcd-ef00-0123456789ac", 1)) {}

ZnRPCLsarpcPipe::ZnRPCLsarpcPipe()
    : ZnRPCRefusingPipe(ZnUniString("lsarpc"), "\\PIPE\\lsass",
                        MsrpcInterface("12345778-1234-abcd-ef00-0123456789ab", 0)) {}

ZnRPCWkssvcPipe::ZnRPCWkssvcPipe()
    : ZnRPCRefusingPipe(ZnUniString("wkssvc"), "\\PIPE\\wksvcs",
                        MsrpcInterface("6bffd098-a112-3610-9833-46c3f87e345a", 1)) {}

void ZnMSRPCRegisterPipes() {
  ZnIPCPipeTable::Register("SAMR", &ZnMakeRPCPipeFile<ZnRPCSamrPipe>);
  ZnIPCPipeTable::Register("SRVSVC", &ZnMakeRPCPipeFile<ZnRPCSrvsvcPipe>);
  ZnIPCPipeTable::Register("LSARPC", &ZnMakeRPCPipeFile<ZnRPCLsarpcPipe>);
  ZnIPCPipeTable::Register("NETLOGON", &ZnMakeRPCPipeFile<ZnRPCNetrPipe>);
  ZnIPCPipeTable::Register("WKSSVC", &ZnMakeRPCPipeFile<ZnRPCWkssvcPipe>);
}
