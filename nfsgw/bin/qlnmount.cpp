// qlnmount: the SMB-to-NFS gateway daemon.

#include "nfsgw/ZnSMBNFSGateway.h"

int main(int argc, char** argv) { return ZnSMBNFSGatewayMain(argc, argv); }
