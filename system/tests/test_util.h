#pragma once
// Small helpers the system tests share: narrow text of a string, the output
// of a shell command, and private copies of files under /etc.

#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/ZnUniString.h"

namespace qlntest {

// The characters of s, each cut to its low byte (the tests use ASCII only).
inline std::string Text(const ZnUniString& s) {
  std::string out;
  for (uint32_t i = 0; i < s.Length(); ++i) out += static_cast<char>(s.CharAt(i));
  return out;
}

// Everything command writes to its standard output, byte for byte.
inline std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char chunk[512];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  pclose(p);
  return out;
}

// The output of command without its trailing newlines.
inline std::string ShellTrimmed(const std::string& command) {
  std::string out = ShellOutput(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs command with its output thrown away; true when it succeeded.
inline bool QuietShell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Replaces the contents of path (rewritten in place, so a file that is the
// source of a bind mount stays one).
inline bool WriteFile(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  return std::fclose(f) == 0 && ok;
}

// In a private mount namespace: writes directory/name and binds it over
// /etc/name.
inline bool BindPrivateEtcFile(const std::string& directory, const std::string& name, const std::string& content) {
  const std::string source = directory + "/" + name;
  const std::string target = "/etc/" + name;
  return WriteFile(source, content) && mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace qlntest
