/*
 * Turns the command line into a ZnCPrintOptions in one pass from left to right. Each option writes
 * its fields at once, so a later one replaces what an earlier one put in the same field, and a
 * refused line leaves the options partly filled. Every fault goes through one helper, which names
 * the reason and returns 2. Whether an action was given is checked after the loop, since it may
 * stand anywhere after the UNC name.
 */
#include "tools/qlncprint/ZnCPrintOptions.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace ZnCPrintArgs {

const char kUsage[] =
    "usage: qlncprint //SERVER/PRINTER --print FILE [--title TITLE] [LOGON]\n"
    "       qlncprint //SERVER/PRINTER --list [LOGON]\n"
    "       qlncprint //SERVER --list [--all] [LOGON]\n"
    "       qlncprint //SERVER --delete|--pause|--resume JOB [LOGON]\n"
    "Prints on SMB printers and lists and manages their queues.\n"
    "  --print FILE        print FILE (\"-\": the standard input); shows the job number\n"
    "                      when the server tells it\n"
    "  --title TITLE       the job's name (default: the file name)\n"
    "  --list              a printer's queue, or a server's printers\n"
    "  --all               after --list on a server: every printer's jobs too\n"
    "  --delete JOB        remove the job numbered JOB from the server's queues\n"
    "  --pause JOB         hold the job\n"
    "  --resume JOB        release a held job\n"
    "LOGON, in any order:\n"
    "  --user NAME         log on as NAME (default: your login name)\n"
    "  --password PASSWORD the password (\"-\": read it; none: asked for when refused)\n"
    "  --guest             log on as guest, with no name and no password\n"
    "  --netbiosname NAME  the server's NetBIOS name (skips asking the server for it)\n"
    "Environment: QLNC_BCAST (required) and QLNC_WINS: broadcast addresses and WINS\n"
    "servers to find SERVER by, separated by \":\"; QLNC_DOMAIN: this client's domain.\n"
    "Exit status: 0 done, 1 failed, 2 a wrong command line.\n";

std::optional<uint16_t> JobId(const std::string& text) {
  // Five digits at most keep the sum at 99999, far below the 32-bit limit, while leading zeros as
  // in "00042" still pass.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // Five digits can still exceed 16 bits: 70000 is refused here, where the cast alone would turn
  // it into job 4464.
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

int Parse(int argc, char** argv, const std::string& login, ZnCPrintOptions& out, std::string* complaint) {
  auto fault = [complaint](const std::string& why) {
    if (complaint != nullptr) *complaint = "qlncprint: " + why;
    return 2;
  };
  if (argc < 2) return fault("no printer or server given");
  using A = ZnCPrintOptions::Action;
  out.unc = argv[1];
  out.user = login;
  // Without a login name the prompt is off from the start.
  out.prompt = !login.empty();
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    const bool hasValue = i + 1 < argc;
    if (word == "--guest") {
      out.user.clear();
      out.password.clear();
      out.readPassword = false;
      out.guest = true;
      out.prompt = false;
    } else if (word == "--password") {
      out.prompt = false;
      // As the last word, --password takes no value and is no fault; it just turns the prompt off.
      if (!hasValue) continue;
      char* value = argv[++i];
      out.password = value;
      out.readPassword = out.password == "-";
      if (out.readPassword) out.password.clear();
      // The value is copied into out.password before its bytes in argv are zeroed; the other order
      // would store an empty password.
      std::memset(value, 0, std::strlen(value));
    } else if (word == "--list") {
      out.action = A::List;
    } else if (word == "--all") {
      if (out.action != A::List) return fault("--all needs --list before it");
      out.all = true;
    } else {
      static const char* const kTakeValue[] = {"--user",   "--title", "--print", "--netbiosname",
                                               "--delete", "--pause", "--resume"};
      if (std::find(std::begin(kTakeValue), std::end(kTakeValue), word) == std::end(kTakeValue))
        return fault("unknown option " + word);
      if (!hasValue) return fault(word + " needs a value");
      // The next word is the value even if it begins with dashes: "--title --list" sets the title
      // to "--list".
      const std::string value = argv[++i];
      if (word == "--user") {
        out.user = value;
      } else if (word == "--title") {
        out.title = value;
      } else if (word == "--print") {
        out.action = A::Print;
        out.file = value;
      } else if (word == "--netbiosname") {
        out.netbiosname = value;
      } else {
        const auto id = JobId(value);
        if (!id) return fault("not a job number: " + value);
        out.jobid = *id;
        // Only the three job options reach this branch, so a word that is neither --delete nor
        // --pause is --resume.
        out.action = word == "--delete" ? A::Delete : word == "--pause" ? A::Pause : A::Resume;
      }
    }
  }
  return out.action == A::None ? fault("nothing to do: give --print, --list, --delete, --pause or --resume") : 0;
}

}  // namespace ZnCPrintArgs
