#pragma once
// qlnmount's start-up: the command line, the logs, the configuration, the
// fork into the background, the server in its event loop, and the end.

// Runs the gateway; returns only in tests of the argument check (never in
// the program, which exits with the status).
int ZnSMBNFSGatewayMain(int argc, char** argv);

// Makes a real SIGSEGV or SIGBUS end the process at once with the prepared
// report and status 11 or 10; one sent by kill() still reaches the loop.
void ZnSMBNFSArmFaultHandler();
