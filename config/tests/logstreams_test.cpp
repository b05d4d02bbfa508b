// The log streams of the processes: start-up, the stream types and their
// event logs, errprint.log, and the fatal-signal report. Whatever changes the
// process (signal handlers, working directory) runs in a child.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <regex>

#include "config/ZnLog.h"
#include "config/ZnLogStreams.h"
#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "config/tests/log_test_util.h"

namespace logstreams_test {

// The heading that error.log carries between the stamp line and the event name of a fatal report.
// The copy on standard error does not have it, so the two expected texts are built separately.
const std::string kFatal =
    "\nRyk Quillfen(3.0) FATAL ERROR: \nThe program has encountered an error that means it cannot continue.\nIt will "
    "now exit. A technical description is given below to help\nestablish the cause.\n";

// Gives each test a fresh scratch directory with an empty diag directory in it. A test writes a
// profile, sets the stream type and then opens the streams, in that order, because the streams
// take their directory and rate from the profile and their names from the type.
class LogStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    diag = dir / "diag";
    ASSERT_EQ(mkdir(diag.c_str(), 0755), 0);
  }
  // Takes things down in the reverse order of their set-up: the logger, then the streams, then the
  // profile that was loaded before them.
  void TearDown() override {
    delete ZnLog::the_logger;
    CloseLogStreams();
    ZnSMBConfig::Uninitialise();
  }

  // Loads a profile of the given entries.
  void Profile(const std::string& entries) {
    const std::string path = dir / "current.prf";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(entries.c_str(), f);
    fclose(f);
    // The empty second argument stands for no command line entries, so the values come from this
    // file or the built-in defaults.
    ASSERT_EQ(ZnSMBConfig::Initialise(LU(path), LU("")), 1) << LS(ZnSMBConfig::lasterror);
  }
  void DiagProfile(const std::string& more = "") {
    Profile("[smbserver/server/diagnostics/dir={(" + diag + ")}]\n" + more);
  }

  // Runs f with standard error going to a file; gives what it wrote.
  std::string CaptureStderr(const std::function<void()>& f) {
    const std::string path = dir / "stderr.txt";
    // Text already buffered must reach the old standard error, or it would turn up in the captured
    // file.
    fflush(stderr);
    const int saved = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Descriptor 2 now refers to the file by itself, so fd can be closed at once without ending
    // the capture.
    dup2(fd, 2);
    close(fd);
    f();
    // Flushed before descriptor 2 is put back; otherwise the last output of f would miss the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return ReadAll(path);
  }

  std::string ErrorLog() const { return ReadAll(diag + "/error.log"); }

  ScratchDir dir;
  std::string diag;
};

// A process of type "in" opens the shared error.log and errprint.log but makes no in<pid>.log. Its
// reports are marked with two spaces and the pid where other types show their name, although
// ProcessAsString still gives "in" and the pid.
TEST_F(LogStreams, StartUpProcessHasNoEventLog) {
  DiagProfile();
  SetLogStreamType(LU("in"));
  ASSERT_EQ(OpenLogStreams(), 1);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(LS(ZnLog::ProcInfo()), "  " + pid);
  EXPECT_EQ(LS(ProcessAsString()), "in" + pid);
  EXPECT_FALSE(Exists(diag + "/in" + pid + ".log"));
  EXPECT_EQ(ModeOf(diag + "/error.log"), 0644u);
  EXPECT_EQ(ModeOf(diag + "/errprint.log"), 0666u);

  // Default filters: checkpoints are not logged, failures and log/* are.
  ASSERT_NE(ZnLog::the_logger, nullptr);
  EXPECT_FALSE(ZnLog::the_logger->Gen(2));
  EXPECT_TRUE(ZnLog::the_logger->Gen(0));
  EXPECT_TRUE(ZnLog::the_logger->Gen(3));
  EXPECT_TRUE(ZnLog::the_logger->Gen(4));

  Log0110(LU("bad"));
  EXPECT_NE(ErrorLog().find("\t  " + pid + "\t\nRyk Quillfen(3.0) ERROR:\n server/config/reloadfail\n"),
            std::string::npos);
}

// Eight reports are made at once under three settings: no entry lets 5 through, 2 lets 2 through,
// and 0 means no limit, so all 8 are written.
TEST_F(LogStreams, LinesASecondOfOneEventFromTheProfile) {
  const struct {
    const char* entry;
    size_t written;  // of eight reports at once
  } cases[] = {{"", 5}, {"[smbserver/server/diagnostics/eventrate={(2)}]\n", 2},
               {"[smbserver/server/diagnostics/eventrate={(0)}]\n", 8}};
  SetLogStreamType(LU("in"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    DiagProfile(c.entry);
    ASSERT_EQ(OpenLogStreams(), 1);
    // Empties the log after opening, so that only the eight reports below are counted.
    ASSERT_EQ(truncate((diag + "/error.log").c_str(), 0), 0);
    for (int i = 0; i < 8; ++i) Log0110(LU("bad"));
    const std::string log = ErrorLog();
    size_t reports = 0;
    // Counts the reports by a word that occurs once in each; starting again at at + 1 keeps the
    // search from finding the same place twice.
    for (size_t at = log.find("reloading"); at != std::string::npos; at = log.find("reloading", at + 1)) ++reports;
    EXPECT_EQ(reports, c.written);
    // Drops this profile before the next case loads its own. TearDown makes the same call again
    // after the last case.
    ZnSMBConfig::Uninitialise();
  }
}

TEST_F(LogStreams, TheLinesASecondFollowTheProfileAtReload) {
  auto count = [&](const std::string& what) {
    const std::string log = ErrorLog();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  DiagProfile("[smbserver/server/diagnostics/eventrate={(2)}]\n");
  SetLogStreamType(LU("in"));
  ASSERT_EQ(OpenLogStreams(), 1);
  for (int i = 0; i < 8; ++i) Log0110(LU("bad"));
  EXPECT_EQ(count("reloading the profile"), 2u);

  // The profile changes under the running process, which reloads it.
  FILE* f = fopen((dir / "current.prf").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Changing 2 to 4 alone would keep the file's length. The extra comment line makes it longer, so
  // the reload is noticed even if the time stamp comes out the same.
  fputs(("[smbserver/server/diagnostics/dir={(" + diag + ")}]\n[smbserver/server/diagnostics/eventrate={(4)}]\n" +
         "# reloaded\n").c_str(), f);
  fclose(f);
  unsigned int serial = 0;
  // The new rate takes effect through this call; the streams are not opened again.
  ASSERT_EQ(ZnSMBConfig::Serial(serial), 1) << LS(ZnSMBConfig::lasterror);
  // A different report from the one above, whose allowance of two is already used up. Its count
  // starts fresh, so four of the eight lines show the new rate.
  for (int i = 0; i < 8; ++i) Log0120(LU("bad"));
  EXPECT_EQ(count("Failed to read a value from the profile"), 4u);
}

// Opening must fail with 0 and explain itself on standard error when the directory setting is
// absent, names nothing, or names a plain file. No log exists yet at that point, so standard error
// is the only place for the text.
TEST_F(LogStreams, CannotStartTexts) {
  const std::string opening = "\nRyk Quillfen\n      Cannot start.  ";
  const std::string file = dir / "plain";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  // In these expressions / binds tighter than +, so dir / "none" is joined into a path first and
  // then placed in the string.
  const struct {
    std::string profile;
    std::string text;
  } cases[] = {
      {"", opening + "The diagnostic directory setting\n      is not available.  The configuration library reports\n"
                     "No such configuration key: smbserver/server/diagnostics/dir\n"},
      {"[smbserver/server/diagnostics/dir={(" + dir / "none" + ")}]\n",
       opening + "The diagnostic directory points to the\n      pathname \"" + dir / "none" +
           "\" which cannot be stat()ed. The error is\n" + std::strerror(ENOENT) + ".\n"},
      {"[smbserver/server/diagnostics/dir={(" + file + ")}]\n",
       opening + "The diagnostic directory points to the\n      pathname \"" + file + "\" which is not a directory.\n"},
  };
  SetLogStreamType(LU("in"));
  for (const auto& c : cases) {
    Profile(c.profile);
    // Starts at a value that is neither success nor failure, so the check for 0 also shows that
    // the call was made.
    int result = -1;
    EXPECT_EQ(CaptureStderr([&] { result = OpenLogStreams(); }), c.text);
    EXPECT_EQ(result, 0);
  }
}

// The parent runs as "cm" and forks one "sm" and two "se" children. Event lines go to a log named
// after type and pid, while process reports from all of them meet in error.log, where the stamp
// line tells whose they are.
TEST_F(LogStreams, EachProcessTypeHasItsOwnEventLogAndAllShareErrorLog) {
  DiagProfile();
  SetLogStreamType(LU("cm"));
  ASSERT_EQ(OpenLogStreams(), 1);
  const std::string cmlog = diag + "/cm" + std::to_string(getpid()) + ".log";
  EXPECT_EQ(ModeOf(cmlog), 0640u);

  std::string childpid;
  for (const char* type : {"sm", "se"}) {
    // Flushed before the fork, as the child gets a copy of whatever is still buffered and would
    // write it a second time.
    FlushLogStreams();
    const int status = RunChild([&] {
      // The type has to be set before ForkLogStreams, because the child's log name and its mark in
      // error.log are made from it.
      SetLogStreamType(LU(type));
      ForkLogStreams();
      // This one is an event line for the child's own log; Log0006 below is a report for
      // error.log.
      Log1020(LU("PC1"), LU("\\\\SRV\\DOCS"));
      Log0006();
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
  }
  // A session engine with no event line to write makes no event log.
  FlushLogStreams();
  const int status = RunChild([&] {
    SetLogStreamType(LU("se"));
    ForkLogStreams();
    Log0006();
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  Log1051(LU("10.0.0.1"), LU("10.0.0.2"));  // not logged with the default filters
  Log1050(LU("10.0.0.1"), LU("10.0.0.2"));
  FlushLogStreams();

  // Two lines: the start line written when the log is made, and the one event of the two above
  // that the filters let through.
  EXPECT_EQ(Lines(ReadAll(cmlog)).size(), 2u);
  EXPECT_EQ(AfterStamp(Lines(ReadAll(cmlog))[0]), "log/logging/start");
  EXPECT_EQ(AfterStamp(Lines(ReadAll(cmlog))[1]), "tcpip/accesscontrol/failure\t10.0.0.1\t10.0.0.2");

  // Both children reported to the shared error.log under their own names,
  // and wrote their events to their own logs.
  const std::string errors = ErrorLog();
  // The search stops at the first match. For "se" that is the engine from the loop, which ended
  // before the quiet one was started, so the pid found leads to a log that exists.
  for (const char* type : {"sm", "se"}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(errors, m,
                                  std::regex(std::string("\t") + type +
                                             "(\\d+)\t\nRyk Quillfen\\(3\\.0\\) "
                                             "ERROR:\n server/process/exit\n"
                                             "Exiting process\n")))
        << type;
    const std::vector<std::string> lines = Lines(ReadAll(diag + "/" + type + m[1].str() + ".log"));
    ASSERT_EQ(lines.size(), 2u) << type;
    EXPECT_EQ(AfterStamp(lines[0]), "log/logging/start");
    EXPECT_EQ(AfterStamp(lines[1]), "share/connect/success\tPC1\t\\\\SRV\\DOCS");
  }
  // The quiet engine reported last.
  std::vector<std::string> engines;
  const std::regex engine("\tse(\\d+)\t");
  // Each engine made one report, so the matches are the two engines in the order they ran:
  // engines[0] wrote an event line, engines[1] did not.
  for (auto it = std::sregex_iterator(errors.begin(), errors.end(), engine); it != std::sregex_iterator(); ++it)
    engines.push_back((*it)[1].str());
  ASSERT_EQ(engines.size(), 2u);
  EXPECT_TRUE(Exists(diag + "/se" + engines[0] + ".log"));
  EXPECT_FALSE(Exists(diag + "/se" + engines[1] + ".log")) << "an engine with no event line made an event log";
}

// Three states of errprint.log are tried: a symbolic link, a file of another owner, and a file
// owned by root. OpenLogStreams succeeds in each; the first two only cost the print errors and
// leave a report in error.log.
TEST_F(LogStreams, PrintErrorLogIsMadeOnlyAsARootOwnedFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  DiagProfile();
  SetLogStreamType(LU("in"));
  const std::string errprint = diag + "/errprint.log";
  const std::string target = dir / "target";

  // The link points to a name that does not exist. Following it would create the target, so
  // opening must end in ELOOP and leave the target absent.
  ASSERT_EQ(symlink(target.c_str(), errprint.c_str()), 0);
  ASSERT_EQ(OpenLogStreams(), 1);
  EXPECT_FALSE(Exists(target));
  EXPECT_NE(ErrorLog().find(" print/log/creatfailed\nFailed to create file to log print errors to " + errprint + ": (" +
                            std::to_string(ELOOP) + ") " + std::strerror(ELOOP) +
                            ".\nPrint errors will not be saved.\nCheck the parent directory exists.\n"),
            std::string::npos);

  ASSERT_EQ(unlink(errprint.c_str()), 0);
  close(open(errprint.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(chown(errprint.c_str(), 65534, 65534), 0);
  ASSERT_EQ(OpenLogStreams(), 1);
  // The mode is still the 0600 it was created with: a file that belongs to another user is refused
  // with EPERM before its permissions are touched.
  EXPECT_EQ(ModeOf(errprint), 0600u);
  EXPECT_NE(ErrorLog().find(errprint + ": (" + std::to_string(EPERM) + ") "), std::string::npos);

  ASSERT_EQ(chown(errprint.c_str(), 0, 0), 0);
  ASSERT_EQ(OpenLogStreams(), 1);
  // Once root owns the same file it is accepted, and its mode is widened from 0600 to 0666.
  EXPECT_EQ(ModeOf(errprint), 0666u);
}

// Faults on a page that may not be touched: a real segmentation violation
// that no sanitizer intercepts first.
void Fault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// Deeper than any stack; the bound only keeps the compiler from calling it
// endless.
volatile int recursion_limit = INT_MAX;

// The volatile frame makes each call take at least 4096 bytes, so a stack of 8 MiB is gone within
// 2048 calls. Adding frame[0] after the call returns keeps it from being a tail call, which could
// run without using more stack.
int Recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth >= recursion_limit) return 0;
  return Recurse(depth + 1) + frame[0];
}

// Each child must end through exit status 99, not by the signal itself, and leave the same message
// on standard error and, inside a fuller report, in error.log. The stack overflow case needs a
// handler that runs on a stack of its own, since the ordinary one has no room left.
TEST_F(LogStreams, FatalSignalsAreReportedAndEndWithStatus99) {
  DiagProfile();
  SetLogStreamType(LU("cm"));
  ASSERT_EQ(OpenLogStreams(), 1);
  FlushLogStreams();

  const struct {
    const char* label;
    std::function<void()> crash;
    const char* what;
  } cases[] = {
      {"segmentation fault", Fault, "SEGV - segmentation violation\n"},
      {"stack overflow", [] { Recurse(0); }, "SEGV - segmentation violation\n"},
      {"bus error", [] { raise(SIGBUS); }, "BUS - bus error\n"},
  };
  for (const auto& c : cases) {
    // Each case compares the whole of error.log, so what the case before it wrote has to go.
    truncate((diag + "/error.log").c_str(), 0);
    const std::string err = dir / "child.err";
    const int status = RunChild([&] {
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      SetLogStreamType(LU("se"));
      ForkLogStreams();
      c.crash();
      // Reached only if the crash did not end the process; status 0 then fails the check for 99.
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(status)) << c.label;
    EXPECT_EQ(WEXITSTATUS(status), 99) << c.label;

    const std::string message = ReadAll(err);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(message, m, std::regex("Process se(\\d+) has had"))) << message;
    const std::string expected = "[unknown time]\tprocess/error\tRyk Quillfen(3.0)\nProcess se" + m[1].str() +
                                 " has had a fatal signal: " + c.what;
    EXPECT_EQ(message, expected) << c.label;
    EXPECT_EQ(ErrorLog(), "[unknown time]\tse" + m[1].str() + "\t" + kFatal + " server/process/abort\n" + expected +
                              "\nAborting process\n")
        << c.label;
  }
}

// With dumpcore set, a fault must end the process by the signal itself, in a directory core/<type>
// beside diag, and without the report and status 99 of the test above.
TEST_F(LogStreams, DumpCoreMovesIntoAPrivateCoreDirectoryAndWritesNoReport) {
  DiagProfile("[smbserver/server/dumpcore={(1)}]\n");
  const std::string core = dir / "core";
  // A process of the type in a child that faults; the child's working directory.
  auto run = [&](const char* type) {
    const std::string cwdfile = dir / "cwd";
    const int status = RunChild([&] {
      // A limit of zero keeps the kernel from writing a real core file, so the only ones found
      // below are those the test puts there.
      struct rlimit none = {0, 0};
      setrlimit(RLIMIT_CORE, &none);
      SetLogStreamType(LU(type));
      // An early return exits normally, so the check for death by SIGSEGV fails if the streams did
      // not open or the directory could not be read.
      if (OpenLogStreams() != 1) return 1;
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) == nullptr) return 2;
      FILE* f = fopen(cwdfile.c_str(), "w");
      fputs(cwd, f);
      fclose(f);
      Fault();
      return 0;
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << type;
    return ReadAll(cwdfile);
  };

  EXPECT_EQ(run("se"), core + "/se");
  EXPECT_EQ(ModeOf(core), 0700u);
  EXPECT_EQ(ModeOf(core + "/se"), 0700u);

  // A core left from before is removed, except for session engines.
  ASSERT_EQ(mkdir((core + "/cm").c_str(), 0700), 0);
  // The empty files stand in for old dumps. core/se is there from the first run, while core/cm had
  // to be made just above.
  for (const char* type : {"cm", "se"}) close(open((core + "/" + type + "/core").c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(run("cm"), core + "/cm");
  EXPECT_EQ(run("se"), core + "/se");
  EXPECT_FALSE(Exists(core + "/cm/core"));
  EXPECT_TRUE(Exists(core + "/se/core"));
  EXPECT_EQ(ErrorLog().find("server/process/abort"), std::string::npos);
}

}  // namespace logstreams_test
