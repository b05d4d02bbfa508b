// qlncprint: prints on, lists and manages the queues of remote SMB printers.

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "tools/qlncprint/ZnCPrint.h"
#include "tools/qlncprint/ZnCPrintOptions.h"

int main(int argc, char** argv) {
  std::string login;
  if (const struct passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) login = pw->pw_name;
  ZnCPrintOptions options;
  if (ZnCPrintArgs::Parse(argc, argv, login, options) != 0) return 2;
  ZnCPrint run(std::move(options), login);
  return run.Run();
}
