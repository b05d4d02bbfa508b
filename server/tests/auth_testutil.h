#pragma once
// Shared fixtures of the authentication tests: a scratch directory, a logger
// whose output the tests read back, profiles, password-file records written
// by Python's struct module, and private Unix accounts.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "config/ZnLog.h"
#include "config/ZnSMBConfig.h"
#include "foundation/ZnUniString.h"
#include "server/ZnAuthentication.h"
#include "system/tests/crypto_python.h"

namespace authtest {

inline std::string Text(const ZnUniString& s) {
  ZnByteBuffer b = s.AsEncoding(46, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

inline ZnUniString Uni(const std::string& s) { return ZnUniString::CreateFrom(s.data(), s.size(), 46, 0); }

inline ZnByteBuffer Buf(const std::string& s) { return ZnByteBuffer(s.data(), static_cast<uint32_t>(s.size())); }

inline std::string Str(const ZnByteBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

inline ZnByteBuffer FromHex(const std::string& hex) {
  ZnByteBuffer out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.Append(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
}

inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A directory that lives as long as the object; the logger writes into it.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/znauth.XXXXXX";
    dir_ = mkdtemp(pattern) != nullptr ? pattern : "";
    chmod(dir_.c_str(), 0755);
    ZnLog::InitLogs(Uni(dir_));
    ZnLog::the_logger->AddLogFile(ZnUniString("ev"), 46, true, false);
    ZnLog::the_logger->AddLogFile(ZnUniString("error"), 46, false, false);
    // The case tables read back every report, however many come in a second.
    ZnLog::the_logger->SetEventRate(0);
  }
  ~Scratch() {
    delete ZnLog::the_logger;
    ZnLog::the_logger = nullptr;
    if (!dir_.empty()) (void)!std::system(("rm -rf " + dir_).c_str());
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The event lines and error reports written so far.
  std::string Events() const {
    ZnLog::the_logger->Flush();
    return ReadFile(Path("ev" + std::to_string(ZnLog::the_logger->Pid()) + ".log"));
  }
  std::string Errors() const {
    ZnLog::the_logger->Flush();
    return ReadFile(Path("error.log"));
  }
  // Loads a profile of [key={(value)...}] text over the built-in defaults.
  bool Profile(const std::string& text) const {
    WriteFile(Path("current.prf"), text, 0600);
    return ZnSMBConfig::Initialise(Uni(Path("current.prf")), ZnUniString()) == 1;
  }

 private:
  std::string dir_;
};

inline std::string Entry(const std::string& key, std::initializer_list<std::string> values) {
  std::string text = "[" + key + "={";
  for (const std::string& v : values) text += "(" + v + ")";
  return text + "}]\n";
}

// Runs a Python 3 script with impacket at hand; its standard output.
inline bool Python(const std::string& script, std::string& output) {
  return crypto_python::Run("from impacket import ntlm\nimport struct, sys, binascii\n" + script, "", output);
}

inline bool HavePython() { return crypto_python::HasModules("impacket.ntlm"); }

// A password-file record packed by Python's struct module:
// kind, removed flag, 24-byte blank-padded name, LM and NT hash, two numbers.
inline std::string PyRecord(const std::string& name, const std::string& password, int removed = 0) {
  return "sys.stdout.buffer.write(struct.pack('<BB24s16s16sII62x', 0, " + std::to_string(removed) + ", b'" + name +
         "'.ljust(24), ntlm.compute_lmhash('" + password + "'), ntlm.compute_nthash('" + password + "'), 0, 0))\n";
}

// Runs body in a forked child with its own mount namespace over a private
// copy of /etc, after setup (shell commands such as useradd and chpasswd);
// the host's accounts are never touched. The child's text comes back.
inline bool WithAccounts(const std::string& setup, const std::function<std::string()>& body, std::string& result) {
  char pattern[] = "/tmp/znetc.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  const std::string dir = pattern;
  int ends[2];
  if (pipe(ends) != 0) return false;
  if (ZnLog::the_logger != nullptr) ZnLog::the_logger->Flush();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(ends[0]);
    bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64m") == 0;
    ok = ok && std::system(("cp -a /etc " + dir + "/etc && mount --bind " + dir + "/etc /etc").c_str()) == 0;
    ok = ok && std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) == 0;
    std::string text = ok ? body() : std::string("setup failed");
    if (ZnLog::the_logger != nullptr) ZnLog::the_logger->Flush();
    (void)!write(ends[1], text.data(), text.size());
    close(ends[1]);
    _exit(ok ? 0 : 1);
  }
  close(ends[1]);
  result.clear();
  char chunk[512];
  for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) result.append(chunk, static_cast<size_t>(n));
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  rmdir(dir.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace authtest
