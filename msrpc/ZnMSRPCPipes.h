#pragma once
// Puts the MS-RPC services into the IPC share's pipe table.

// Registers SAMR, SRVSVC, LSARPC, NETLOGON and WKSSVC; idempotent.
void ZnMSRPCRegisterPipes();
