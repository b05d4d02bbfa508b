// The logger: the filter decisions, the destinations and their files, the
// routing of event lines and reports, reopening, and forked children.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "config/ZnLog.h"
#include "config/generated/logevents.h"
#include "config/tests/log_test_util.h"
#include "foundation/ZnCallback.h"
#include "system/ZnUnixProcess.h"

namespace log_test {

// Must run before any test sets up filters (each test runs in its own
// process under ctest; in one run this is the first test).
TEST(LogFilter, EverythingPassesUntilTheFiltersAreSetUp) {
  // Without filters the index is not even held against the event table: 100000 passes, although it
  // is refused once filters exist.
  ZnLog logger;
  EXPECT_TRUE(logger.Gen(0));
  EXPECT_TRUE(logger.Gen(62));
  EXPECT_TRUE(logger.Gen(100000));
}

// An event's index in the message table and the answer Gen must give for it.
struct FilterCase {
  unsigned int index;
  bool logged;
};

// An entry is a pattern with an optional flag after a colon, and the first one that matches the
// event name decides.
TEST(LogFilter, DefaultListDecidesEachIndexOnce) {
  // The configured default followed by the two entries every process adds.
  SetFilters({"*/*/failure", "log/*:1", "share/*connect/success:"}, false);
  // The filters belong to the class, not to one logger, so they also apply to an object created
  // after SetFilters.
  ZnLog logger;
  const FilterCase cases[] = {
      {4, true},                                 // share/connect/failure
      {3, true},                                 // share/connect/success, through the third entry
      {5, true},                                 // share/disconnect/success
      {0, true},                                 // log/logging/start
      {1, true},                                 // log/logging/stop
      {2, false},                                // statistics/checkpoint/success
      {15, false},                               // session/netlogon/failure/machinerefused
      {47, false},                               // nameserver/badpacket/info
      {45, true},                                // winsserver/nameregister/failure
      {46, false},                               // winsserver/nameregister/success
      {58, true},      {59, true},  {60, true},  // */*/failure of the elections
      {57, false},     {61, false}, {62, false}, {41, true},
      {42, true},      {43, true},  {44, true},  // one name, four indexes
      {63, false},                               // beyond the table
      {100000, false},
  };
  for (const FilterCase& c : cases) EXPECT_EQ(logger.Gen(c.index), c.logged) << "index " << c.index;
}

TEST(LogFilter, FlagsFirstMatchCaseAndUnmatchedNames) {
  ZnLog logger;
  // The first entry matches every name and refuses it, so neither the later entries nor the true
  // for unmatched names has any effect.
  SetFilters({"*:0", "log/*:1", "*/*/failure"}, true);
  for (unsigned int i = 0; i < 63; ++i) EXPECT_FALSE(logger.Gen(i)) << i;

  SetFilters({"file/*:00"}, false);  // ":00" is no ":0": the flag stays true
  EXPECT_TRUE(logger.Gen(27));
  EXPECT_FALSE(logger.Gen(23));

  // Order matters: index 27 is a file event and stops at the first entry, while 23 goes on to "*",
  // whose missing flag means true.
  SetFilters({"file/*:0", "*"}, false);
  EXPECT_FALSE(logger.Gen(27));
  EXPECT_TRUE(logger.Gen(23));

  // Patterns ignore case, and "?" stands for exactly one character.
  SetFilters({"SHARE/*", "session/NETLOGON/?ailure:1"}, false);
  EXPECT_TRUE(logger.Gen(3));
  EXPECT_TRUE(logger.Gen(14));
  EXPECT_FALSE(logger.Gen(15));  // "?ailure" stops short of "/machinerefused"

  SetFilters({"log/*:0"}, true);  // unmatched names follow logonnomatch
  EXPECT_FALSE(logger.Gen(0));
  EXPECT_TRUE(logger.Gen(2));
}

TEST(LogFilter, ProgramTablesAndTheirEmptySlots) {
  const ZnLogEventTable& qlnd = ZnLog::MessageStrings();
  // Valid indexes run from 0 to 62. The empty slots 6 and 7 stay in the table because callers use
  // the index; closing the gap would shift every later event to a wrong name.
  ASSERT_EQ(qlnd.count, 63u);
  EXPECT_EQ(qlnd.names[6], nullptr);
  EXPECT_EQ(qlnd.names[7], nullptr);
  EXPECT_STREQ(qlnd.names[8], "tcpip/accesscontrol/failure");
  EXPECT_STREQ(qlnd.names[62], "nameserver/lostelection/info");

  // Another program's table: its empty slot does not end it.
  static const char* const names[] = {"gw/start/info", nullptr, "gw/mount/failure", "gw/mount/success"};
  static const ZnLogEventTable gateway = {names, 4};
  // Set before the filters, so that the patterns are applied to this program's names and not to
  // the previous table.
  ZnLog::SetMessageStrings(gateway);
  SetFilters({"*/*/failure"}, false);
  ZnLog logger;
  EXPECT_FALSE(logger.Gen(0));
  EXPECT_TRUE(logger.Gen(2));
  EXPECT_FALSE(logger.Gen(3));
  // The table has four slots, so index 4 lies just past its end and is refused.
  EXPECT_FALSE(logger.Gen(4));
  // The table is shared by the whole process; tests that run later in it expect the usual one.
  ZnLog::SetMessageStrings(qlnd_log_events);
}

TEST(LogInit, DirectoryAlwaysEndsInASlash) {
  // An empty directory becomes the current one, and a slash is added only where it is missing, so
  // file names can be appended directly.
  const struct {
    const char* given;
    const char* used;
  } cases[] = {{"", "./"}, {"/var/log", "/var/log/"}, {"/var/log/", "/var/log/"}};
  for (const auto& c : cases) {
    ZnLog* logger = ZnLog::InitLogs(LU(c.given));
    ASSERT_EQ(logger, ZnLog::the_logger);
    EXPECT_EQ(LS(logger->Directory()), c.used);
  }
  // Deleting the logger also clears the static pointer, so no one is left with a dangling
  // the_logger.
  delete ZnLog::the_logger;
  EXPECT_EQ(ZnLog::the_logger, nullptr);
}

// Gives each test its own scratch directory and a logger that writes there. The logger is owned
// through ZnLog::the_logger; the member is a second pointer to the same object.
class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    logger = ZnLog::InitLogs(LU(dir.Path()));
    pid = std::to_string(getpid());
  }
  void TearDown() override { delete ZnLog::the_logger; }

  // Event logs carry the process id in their names, so processes sharing a directory do not share
  // a file. Report files such as error.log have no id.
  std::string EventLog(const std::string& type) const { return dir / (type + pid + ".log"); }

  ScratchDir dir;
  ZnLog* logger = nullptr;
  std::string pid;
};

TEST_F(LogFiles, NamesModesAndProcessInfo) {
  EXPECT_EQ(LS(ZnLog::ProcInfo()), "(pid " + pid + ")");
  // A file left with a mode that is too open gets the logger's mode.
  const std::string error = dir / "error.log";
  close(open(error.c_str(), O_CREAT | O_WRONLY, 0666));
  // The umask may have removed bits from the mode given to open, so chmod makes sure the file
  // really starts out as 0666.
  chmod(error.c_str(), 0666);

  // The third argument selects an event log, which gets the lines from Log, the id in its name and
  // mode 0640. Otherwise the file gets the reports from Error and mode 0644. The fourth decides
  // whether a report file stays in use in a forked child.
  ASSERT_EQ(logger->AddLogFile(LU("cm"), 46, true, false), 1);
  ASSERT_EQ(logger->AddLogFile(LU("error"), 46, false, true), 1);
  ASSERT_EQ(logger->AddLogFile(LU(dir / "x"), 46, false, true), 1);
  EXPECT_EQ(ModeOf(EventLog("cm")), 0640u);
  EXPECT_EQ(ModeOf(error), 0644u);
  EXPECT_EQ(ModeOf(dir / "x.log"), 0644u);
  // The error log descriptor must not leak into programs started with exec.
  EXPECT_EQ(fcntl(ZnLog::ErrorLogDescriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(LogFiles, EventLinesAndReportsGoToTheirOwnDestinations) {
  ASSERT_EQ(logger->AddLogFile(LU("se"), 46, true, false), 1);
  ASSERT_EQ(logger->AddLogFile(LU("error"), 46, false, true), 1);

  logger->Log(LU("share/connect/success\tPC1\t\\\\srv\\a\tb\n"));
  EXPECT_EQ(ReadAll(EventLog("se")), "");  // event logs are buffered
  logger->Error(LU("a report\n"));         // reports flush every destination

  // The lines are on disk only because Error was called before; reading earlier would find an
  // empty file.
  const std::vector<std::string> lines = Lines(ReadAll(EventLog("se")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\t.*)"))) << lines[0];
  EXPECT_EQ(AfterStamp(lines[0]), "share/connect/success\tPC1\t\\\\srv\\a\tb");
  // A report is written without a time stamp, and the event line from Log does not appear in this
  // file.
  EXPECT_EQ(ReadAll(dir / "error.log"), "a report\n");
}

TEST_F(LogFiles, UnopenableFileIsReportedAndNotAdded) {
  // Added first so that the failures below have a destination to be reported to.
  ASSERT_EQ(logger->AddLogFile(LU("error"), 46, false, true), 1);
  // A symbolic link in place of a log file is not followed.
  const std::string target = dir / "target";
  // The link points to a file that does not exist. Following it would create the target, which is
  // why its absence is checked below. The "/" of ScratchDir binds tighter than "+", so the id and
  // ".log" are appended to the complete path.
  ASSERT_EQ(symlink(target.c_str(), (dir / "cm" + pid + ".log").c_str()), 0);
  EXPECT_EQ(logger->AddLogFile(LU("cm"), 46, true, false), 0);
  EXPECT_FALSE(Exists(target));
  EXPECT_EQ(logger->AddLogFile(LU(dir / "missing/x"), 46, false, true), 0);

  // Both failures are reported, in order, and neither stops the logger from being used further.
  EXPECT_EQ(ReadAll(dir / "error.log"), "Ryk Quillfen Failed to open file \"" + EventLog("cm") +
                                            "\" for error/log output.\n" + "Ryk Quillfen Failed to open file \"" +
                                            dir / "missing/x.log" + "\" for error/log output.\n");
}

TEST_F(LogFiles, StandardErrorGetsTheFailureOnceWhetherItIsADestinationOrNot) {
  const std::string text = "Ryk Quillfen Failed to open file \"" + dir / "missing/x.log" + "\" for error/log output.\n";
  // The round without the destination has to come first, because "<stderr>" stays with the logger
  // once added. In the second round the message could arrive twice, as a report and directly; the
  // exact comparison rules that out.
  for (const bool destination : {false, true}) {
    testing::internal::CaptureStderr();
    if (destination) {
      ASSERT_EQ(logger->AddLogFile(LU("<stderr>"), 46, false, true), 1);
    }
    EXPECT_EQ(logger->AddLogFile(LU(dir / "missing/x"), 46, false, true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), text) << destination;
  }
}

TEST_F(LogFiles, ReOpenStartsNewFilesAndDropsThoseThatFail) {
  ASSERT_EQ(logger->AddLogFile(LU("cm"), 46, true, false), 1);
  ASSERT_EQ(logger->AddLogFile(LU("error"), 46, false, true), 1);
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_EQ(logger->AddLogFile(LU(dir / "sub/other"), 46, false, true), 1);
  // Remembered because reopening must keep the descriptor number: whoever holds it then writes to
  // the new file without being told.
  const int errorfd = ZnLog::ErrorLogDescriptor();

  logger->Log(LU("one\n"));
  logger->Error(LU("first\n"));
  // An open descriptor follows a renamed file, so without ReOpen the logger would go on writing to
  // the old files. Renaming the directory "sub" makes its log impossible to create again.
  ASSERT_EQ(rename(EventLog("cm").c_str(), (dir / "cm.old").c_str()), 0);
  ASSERT_EQ(rename((dir / "error.log").c_str(), (dir / "error.old").c_str()), 0);
  ASSERT_EQ(rename((dir / "sub").c_str(), (dir / "gone").c_str()), 0);

  EXPECT_EQ(logger->ReOpen(), 0);  // sub/other.log cannot be made again
  EXPECT_EQ(ZnLog::ErrorLogDescriptor(), errorfd);
  logger->Log(LU("two\n"));
  logger->Error(LU("second\n"));

  // The line "one" was flushed by the report that followed it, so it is in the old file, and "two"
  // appears only in the new one.
  EXPECT_EQ(AfterStamp(ReadAll(dir / "cm.old")), "one\n");
  EXPECT_EQ(AfterStamp(ReadAll(EventLog("cm"))), "two\n");
  EXPECT_EQ(ReadAll(dir / "error.old"), "first\n");
  const std::string reopened = ReadAll(dir / "error.log");
  // The failure is reported in the reopened error.log, not in the renamed one.
  EXPECT_NE(reopened.find("Failed to open file \"" + dir / "sub/other.log\""), std::string::npos);
  // Seven is the length of "second\n"; only the end is compared because the failure message comes
  // before it.
  EXPECT_EQ(reopened.substr(reopened.size() - 7), "second\n");
  EXPECT_EQ(ReadAll(dir / "gone/other.log"), "first\n");  // dropped after the failure
  EXPECT_EQ(ModeOf(EventLog("cm")), 0640u);
}

// The callback is a plain function without captures, so logger and result pass through globals.
// The result starts at -1, which ReOpen does not return in these tests, so a callback that never
// ran is noticed.
ZnLog* reopened_logger = nullptr;
int reopen_result = -1;

void ReopenOnSignal(ZnCallback<ZnEvent::cbdispatch>*, ZnEvent::cbdispatch) {
  reopen_result = reopened_logger->ReOpen();
}

TEST_F(LogFiles, UserSignalReopensThroughTheProcessSignals) {
  ASSERT_EQ(logger->AddLogFile(LU("error"), 46, false, true), 1);
  ZnUnixProcess process;
  // Has to be in place before StartSignals, so that the signal finds the process object holding
  // the callback.
  the_current_process = &process;
  reopened_logger = logger;
  ZnStaticCallback<ZnEvent::cbdispatch> callback(ReopenOnSignal);
  process.CatchSignal(SIGUSR1, &callback);
  ZnUnixProcess::StartSignals();

  ASSERT_EQ(rename((dir / "error.log").c_str(), (dir / "error.old").c_str()), 0);
  // raise returns only after the handler has run, so the signal is already pending when
  // ProcessSignals looks for it.
  raise(SIGUSR1);
  EXPECT_TRUE(process.ProcessSignals());
  ZnUnixProcess::StopSignals();
  // process and callback are local to this test, so the global pointer and the signal's handling
  // must not outlast them.
  the_current_process = nullptr;
  signal(SIGUSR1, SIG_DFL);

  EXPECT_EQ(reopen_result, 1);
  // The rename left no error.log behind, so finding one shows that a new file was created.
  EXPECT_TRUE(Exists(dir / "error.log"));
}

TEST_F(LogFiles, ForkedChildKeepsOnlyInheritedErrorDestinations) {
  ASSERT_EQ(logger->AddLogFile(LU("cm"), 46, true, false), 1);
  ASSERT_EQ(logger->AddLogFile(LU("error"), 46, false, true), 1);
  ASSERT_EQ(logger->AddLogFile(LU("private"), 46, false, false), 1);

  logger->HaveForked();  // same process: nothing changes
  logger->Log(LU("parent\n"));
  // The line "parent" may still be buffered. If the child inherited that buffer and wrote it out
  // as well, the line would be in the file twice, so this call has to come before the fork.
  logger->AboutToFork();

  // A failed expectation in the child would not reach the parent's test result, so the child
  // reports through its exit status.
  const int status = RunChild([&] {
    // The process id has changed this time, so the logger takes over the new one and gives up the
    // event log and "private".
    logger->HaveForked();
    if (LS(ZnLog::ProcInfo()) != "(pid " + std::to_string(getpid()) + ")") return 1;
    logger->Log(LU("child\n"));
    logger->Error(LU("child report\n"));
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // RunChild has already returned the child's status, so the order of the two reports in error.log
  // is fixed.
  logger->Error(LU("parent report\n"));

  EXPECT_EQ(AfterStamp(ReadAll(EventLog("cm"))), "parent\n");
  EXPECT_EQ(ReadAll(dir / "error.log"), "child report\nparent report\n");
  // The child's report is missing because this destination was added without the right to be
  // inherited.
  EXPECT_EQ(ReadAll(dir / "private.log"), "parent report\n");
}

}  // namespace log_test
