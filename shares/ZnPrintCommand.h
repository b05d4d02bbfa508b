#pragma once
// The command lines a printer share hands to qlnprint: the administrator's
// command split by Tcl list rules, placeholders replaced inside each word, and
// the words passed on as one canonical list, so nothing a client chooses is
// ever read as Tcl or as a shell word.

#include <string>
#include <vector>

#include "foundation/ZnUniString.h"

struct ZnPrintSubstitution {
  const char* pattern;  // "%pn%" and the like
  ZnUniString value;
};
using ZnPrintSubstitutions = std::vector<ZnPrintSubstitution>;

class ZnPrintCommand {
 public:
  ZnPrintCommand() = delete;

  // The command as a canonical Tcl list (UTF-8), each pattern replaced in one
  // left-to-right pass (inserted text is never looked at again). False, with
  // the reason, when the command is no list, or a value holds NUL, CR or LF
  // or would begin a word with '-', '|', '<', '>', "2>" or '&'.
  static bool Build(const ZnUniString& command, const ZnPrintSubstitutions& substitutions, std::string& list,
                    std::string& why);
  // The list as it may be logged: the word after "--password" becomes "***".
  static std::string ForLog(const std::string& list);
  // Text for a log line from UTF-8.
  static ZnUniString Text(const std::string& utf8);
  // The helper program beside the running one; a test may put another.
  static std::string HelperPath();
  static void SetHelperPath(const std::string& path);
};
