#include "tools/qlncprint/ZnCPrintOptions.h"

#include <cstring>

namespace ZnCPrintArgs {

std::optional<uint16_t> JobId(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

int Parse(int argc, char** argv, const std::string& login, ZnCPrintOptions& out) {
  if (argc < 2) return 2;
  using A = ZnCPrintOptions::Action;
  out.unc = argv[1];
  out.user = login;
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
      if (!hasValue) continue;
      char* value = argv[++i];
      out.password = value;
      out.readPassword = out.password == "-";
      if (out.readPassword) out.password.clear();
      std::memset(value, 0, std::strlen(value));
    } else if (word == "--list") {
      out.action = A::List;
    } else if (word == "--all") {
      if (out.action != A::List) return 2;
      out.all = true;
    } else {
      if (!hasValue) return 2;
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
      } else if (word == "--delete" || word == "--pause" || word == "--resume") {
        const auto id = JobId(value);
        if (!id) return 2;
        out.jobid = *id;
        out.action = word == "--delete" ? A::Delete : word == "--pause" ? A::Pause : A::Resume;
      } else {
        return 2;
      }
    }
  }
  return out.action == A::None ? 2 : 0;
}

}  // namespace ZnCPrintArgs
