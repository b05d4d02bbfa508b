// qlncprint: prints on, lists and manages the queues of remote SMB printers.

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "foundation/ZnUsage.h"
#include "tools/qlncprint/ZnCPrint.h"
#include "tools/qlncprint/ZnCPrintOptions.h"

// Answers a help request before Parse could refuse it, then parses the options and returns what
// ZnCPrint's run gives. The login name belongs to the effective user; without an account entry it
// stays empty, which turns prompting off.
int main(int argc, char** argv) {
  if (ZnUsage::AsksForHelp(argc, argv)) return ZnUsage::Help(ZnCPrintArgs::kUsage);
  std::string login;
  if (const struct passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) login = pw->pw_name;
  ZnCPrintOptions options;
  std::string complaint;
  if (ZnCPrintArgs::Parse(argc, argv, login, options, &complaint) != 0)
    return ZnUsage::Wrong(complaint, ZnCPrintArgs::kUsage);
  ZnCPrint run(std::move(options), login);
  return run.Run();
}
