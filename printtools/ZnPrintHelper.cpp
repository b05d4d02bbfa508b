#include "printtools/ZnPrintHelper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tcl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/ZnOStream.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "foundation/ZnUsage.h"
#include "printtools/generated/printscript.h"
#include "wire/ZnPrintQueueRecords.h"

namespace {

constexpr const char kProduct[] = "Ryk Quillfen(3.00.925)";

// The one interpreter lives until the process ends; it is never deleted.
Tcl_Interp* the_interp = nullptr;

// Every text the helper handles is ISO-8859-1: bytes pass through the
// interpreter, exec and file names unchanged.
Tcl_Encoding Latin1() {
  static Tcl_Encoding encoding = Tcl_GetEncoding(nullptr, "iso8859-1");
  return encoding;
}

std::string ToUtf(const char* bytes) {
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(Latin1(), bytes, -1, &ds);
  std::string out(Tcl_DStringValue(&ds), static_cast<size_t>(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}

std::string FromUtf(const char* utf) {
  Tcl_DString ds;
  Tcl_UtfToExternalDString(Latin1(), utf, -1, &ds);
  std::string out(Tcl_DStringValue(&ds), static_cast<size_t>(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}

ZnUniString PathName(const std::string& bytes) {
  return ZnUniString::CreateFrom(bytes.data(), static_cast<unsigned int>(bytes.size()), kLatin1, 0);
}

void SetResult(Tcl_Interp* interp, const std::string& text) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
}

// cpp_dump_queue lock-file entry-line...: the queue dump, written over the
// lock file. A dump that cannot be written fails the update, so that the lock
// file is removed rather than renamed over the old queue.
int TclDumpQueue(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 2) {
    Tcl_SetResult(interp, const_cast<char*>("Not enough arguments to TclDumpQueue\n"), TCL_STATIC);
    return TCL_ERROR;
  }
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  ZnPrintQueueBuilder builder;
  // The builder takes the entry lines in Tcl's own UTF-8.
  for (int i = 2; i < argc; ++i) builder.AddJobLine(argv[i], now);
  errno = 0;
  if (!builder.Write(PathName(FromUtf(argv[1])))) {
    SetResult(interp, std::string("Cannot write the queue dump ") + argv[1] + ": " +
                          (errno != 0 ? std::strerror(errno) : "write failed"));
    return TCL_ERROR;
  }
  return TCL_OK;
}

// cpp_rename from to: one rename(2), so the target is never missing.
int TclRename(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc != 3) {
    Tcl_SetResult(interp, const_cast<char*>("wrong # args: should be \"cpp_rename from to\""), TCL_STATIC);
    return TCL_ERROR;
  }
  if (rename(FromUtf(argv[1]).c_str(), FromUtf(argv[2]).c_str()) != 0) {
    SetResult(interp, std::string("Cannot rename ") + argv[1] + " to " + argv[2] + ": " + std::strerror(errno));
    return TCL_ERROR;
  }
  return TCL_OK;
}

// The textual form, for a word that is no list: what follows "--password" up
// to the next blank.
std::string MaskText(std::string text) {
  static constexpr std::string_view kFlag = "--password";
  for (size_t at = text.find(kFlag); at != std::string::npos; at = text.find(kFlag, at + 1)) {
    size_t start = at + kFlag.size();
    size_t word = text.find_first_not_of(" \t\r\n", start);
    if (word == std::string::npos || word == start) continue;
    size_t end = text.find_first_of(" \t\r\n", word);
    text.replace(word, (end == std::string::npos ? text.size() : end) - word, "***");
  }
  return text;
}

// cpp_shown command: the command as messages may show it.
int TclShown(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc != 2) {
    Tcl_SetResult(interp, const_cast<char*>("wrong # args: should be \"cpp_shown command\""), TCL_STATIC);
    return TCL_ERROR;
  }
  SetResult(interp, ZnPrintShownCommand(argv[1]));
  return TCL_OK;
}

std::string GlobalVar(Tcl_Interp* interp, const char* name, int flags = 0) {
  const char* value = Tcl_GetVar(interp, name, TCL_GLOBAL_ONLY | flags);
  return value != nullptr ? std::string(value) : std::string();
}

// errprint.log is in a directory other accounts may write: no links, no
// FIFOs, never world-writable.
FILE* OpenLog(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, O_APPEND) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "a");
  if (file == nullptr) close(fd);
  return file;
}

std::string Now() {
  ZnTimeVal t;
  t.now();
  ZnUniString text;
  {
    ZnOSStream stream(&text);
    stream << t;
  }
  ZnByteBuffer bytes = text.AsEncoding(kLatin1, 0);
  return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Length());
}

}  // namespace

std::string ZnPrintShownCommand(const std::string& word) {
  if (word.find("--password") == std::string::npos) return word;
  int count = 0;
  const char** elements = nullptr;
  if (Tcl_SplitList(nullptr, word.c_str(), &count, &elements) != TCL_OK) return MaskText(word);
  std::vector<const char*> shown(elements, elements + count);
  for (int i = 0; i + 1 < count; ++i) {
    if (std::strcmp(shown[i], "--password") == 0) shown[i + 1] = "***";
  }
  char* merged = Tcl_Merge(count, shown.data());
  std::string out(merged);
  Tcl_Free(merged);
  Tcl_Free(reinterpret_cast<char*>(elements));
  return out;
}

Tcl_Interp* ZnPrintHelperRun(int argc, char** argv, int& status) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "qlnprint";
  Tcl_FindExecutable(program);
  // Before the interpreter reads the environment, so every text is taken the same way.
  Tcl_SetSystemEncoding(nullptr, "iso8859-1");
  the_interp = Tcl_CreateInterp();
  Tcl_Interp* interp = the_interp;

  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.push_back(ToUtf(argv[i]));
  std::vector<const char*> pointers;
  for (const std::string& w : words) pointers.push_back(w.c_str());
  char* merged = Tcl_Merge(static_cast<int>(pointers.size()), pointers.data());
  Tcl_SetVar(interp, "main_args", merged, TCL_GLOBAL_ONLY);
  std::string version = ToUtf(program) + "\t" + kProduct;
  Tcl_SetVar(interp, "version", version.c_str(), TCL_GLOBAL_ONLY);
  Tcl_CreateCommand(interp, "cpp_dump_queue", TclDumpQueue, nullptr, nullptr);
  Tcl_CreateCommand(interp, "cpp_rename", TclRename, nullptr, nullptr);
  Tcl_CreateCommand(interp, "cpp_shown", TclShown, nullptr, nullptr);

  status = Tcl_Eval(interp, kZnPrintScript);
  Tcl_Free(merged);
  return interp;
}

int ZnPrintHelperMain(int argc, char** argv) {
  int status = TCL_OK;
  Tcl_Interp* interp = ZnPrintHelperRun(argc, argv, status);
  bool ok = status == TCL_OK || status == TCL_RETURN;
  std::string result = Tcl_GetStringResult(interp);

  std::string logFile = GlobalVar(interp, "log_file", TCL_LEAVE_ERR_MSG);
  FILE* log = logFile.empty() ? nullptr : OpenLog(FromUtf(logFile.c_str()));
  std::string errval = GlobalVar(interp, "errval");
  if (!ok || !errval.empty()) {
    std::string report = Now() + "\tprinting/qlnprint/error\t" + kProduct + "\n";
    if (!result.empty()) report += FromUtf(result.c_str()) + "\n";
    report += FromUtf(errval.c_str());
    report += "Command line: ";
    for (int i = 0; i < argc; ++i) {
      // A bare "--password" word hides the next word whole.
      bool secret = i > 0 && std::strcmp(argv[i - 1], "--password") == 0;
      report += "\"" + (secret ? std::string("***") : FromUtf(ZnPrintShownCommand(ToUtf(argv[i])).c_str())) + "\" ";
    }
    report += "\n";
    if (log != nullptr) std::fprintf(log, "%s", report.c_str());
    std::fprintf(stderr, "\n%s", report.c_str());
  }
  if (log != nullptr) std::fclose(log);
  std::string opval = FromUtf(GlobalVar(interp, "opval").c_str());
  if (!opval.empty()) std::fprintf(stdout, "%s", opval.c_str());
  std::fflush(stdout);
  return GlobalVar(interp, "wrong_usage") == "1" ? ZnUsage::kWrongStatus : 0;
}
