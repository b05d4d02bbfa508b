/*
 * Builds the process's one set of disk, printer and IPC providers and hands the same set to every
 * caller.
 */
#include "server/ZnShareProvider.h"

#include "server/ZnIPCConnectionProvider.h"
#include "server/ZnPrintConnectionProvider.h"
#include "server/ZnUnixConnectionProvider.h"

ZnShareProviders& ZnShareProviders::Process() {
  static ZnUnixConnectionProvider disk;
  static ZnPrintConnectionProvider printer;
  static ZnIPCConnectionProvider ipc;
  static ZnShareProviders providers{&disk, &printer, &ipc};
  return providers;
}
