#pragma once
// qlncprint's command line: the UNC name first, then options in any order.

#include <cstdint>
#include <optional>
#include <string>

struct ZnCPrintOptions {
  enum class Action { None, Print, List, Pause, Resume, Delete };

  std::string unc;
  std::string user;
  std::string password;
  bool readPassword = false;  // "--password -"
  bool prompt = false;
  bool guest = false;
  std::string file;
  std::string title;
  uint16_t jobid = 0;
  std::string netbiosname;
  bool all = false;
  Action action = Action::None;
};

namespace ZnCPrintArgs {

// Decimal 0..65535 and nothing else, so a typo never names another job.
std::optional<uint16_t> JobId(const std::string& text);

// What "--help" shows and a wrong command line repeats.
extern const char kUsage[];

// Reads argv into options; 0, or 2 for any fault of the command line, which
// complaint (when given) then names. The text of a password given on argv is
// overwritten where it lies, so it is gone from /proc/PID/cmdline once read.
int Parse(int argc, char** argv, const std::string& login, ZnCPrintOptions& out, std::string* complaint = nullptr);

}  // namespace ZnCPrintArgs
