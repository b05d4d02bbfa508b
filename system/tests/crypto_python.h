/*
 * Runs Python scripts in a child process and exchanges data with them as text, so that a test can
 * compare its results with an independent implementation. A test asks HasModules first and skips
 * itself when that fails; it then writes hex-coded cases one to a line, passes the text to Run and
 * splits the answer with Lines. Run stores script and input in temporary files and leaves the
 * shell command to RunCommand, which collects the standard output.
 */
#pragma once
// Cross-checks against independent Python implementations (Debian's python3
// with python3-pycryptodome and python3-impacket).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/ZnByteBuffer.h"

namespace crypto_python {

inline const char* kPython = "/usr/bin/python3";

// True only when the command ended by itself with status 0; output may hold partial text after a
// failure.
inline bool RunCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return false;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) output.append(chunk, n);
  int status = pclose(p);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// On success the file stays on disk under path, and removing it is up to the caller.
inline bool WriteTemp(const std::string& content, std::string& path) {
  char name[] = "/tmp/qln-crypto-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t w = write(fd, content.data() + done, content.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  close(fd);
  path = name;
  return done == content.size();
}

// True when /usr/bin/python3 can import every module named (space separated).
inline bool HasModules(const std::string& modules) {
  if (access(kPython, X_OK) != 0) return false;
  std::string out;
  std::string imports;
  size_t start = 0;
  // Turns "Cryptodome hashlib" into "import Cryptodome;import hashlib;", so one missing module
  // makes the whole command fail.
  while (start < modules.size()) {
    size_t end = modules.find(' ', start);
    if (end == std::string::npos) end = modules.size();
    imports += "import " + modules.substr(start, end - start) + ";";
    start = end + 1;
  }
  return RunCommand(std::string(kPython) + " -c '" + imports + "' 2>/dev/null", out);
}

// Runs script with input on its standard input; output is its standard output.
inline bool Run(const std::string& script, const std::string& input, std::string& output) {
  std::string script_path;
  std::string input_path;
  if (!WriteTemp(script, script_path) || !WriteTemp(input, input_path)) return false;
  bool ok = RunCommand(std::string(kPython) + " " + script_path + " < " + input_path, output);
  unlink(script_path.c_str());
  unlink(input_path.c_str());
  return ok;
}

inline std::string Hex(const ZnByteBuffer& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < b.Length(); ++i) {
    s += digits[b.Data()[i] >> 4];
    s += digits[b.Data()[i] & 15];
  }
  return s;
}

inline ZnByteBuffer FromHex(const std::string& hex) {
  ZnByteBuffer b;
  // A last odd digit is dropped: "abc" gives the single byte ab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.Append(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return b;
}

inline ZnByteBuffer RandomBytes(std::mt19937& rng, uint32_t n) {
  ZnByteBuffer b;
  for (uint32_t i = 0; i < n; ++i) b.Append(static_cast<unsigned char>(rng()));
  return b;
}

// Empty lines inside the text are kept, but a final newline adds none: "a\n\nb\n" gives three
// lines.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace crypto_python
