#pragma once
// Helpers of the logging tests: a scratch directory, file contents, text
// conversion, filters from std strings, and children waited for with a bound.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/ZnLog.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"

inline ZnUniString LU(const std::string& text) { return ZnUniString(text.c_str()); }

inline std::string LS(const ZnUniString& text) {
  ZnByteBuffer bytes = text.AsEncoding(46, 0);
  if (bytes.Length() == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh directory under /tmp, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/qlnlogXXXXXX";
    path_ = mkdtemp(name) != nullptr ? name : "";
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) return;
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void SetFilters(const std::vector<std::string>& entries, bool logonnomatch) {
  ZnDList<ZnUniString> list(8);
  for (const std::string& e : entries) list.Insert(LU(e));
  ZnLog::SetupFilters(list, logonnomatch);
}

// Runs body in a child and waits at most ten seconds for it; the child's
// wait status, or -1 when it had to be killed.
inline int RunChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(body());
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The part of an event line after its time stamp and tab.
inline std::string AfterStamp(const std::string& line) {
  const size_t tab = line.find('\t');
  return tab == std::string::npos ? std::string() : line.substr(tab + 1);
}
