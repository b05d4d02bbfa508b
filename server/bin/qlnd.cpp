// qlnd: the SMB file and print server daemon.

#include <cstdio>

#include "server/ZnServerStartup.h"

int main(int argc, char** argv) {
  ZnServerStartup startup(stderr);
  startup.Main(argc, argv);
}
