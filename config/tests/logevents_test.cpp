// The log-event functions as the event logs and error.log receive them: the
// line and report frames, the irregular rows, the filter gate, and the
// argument wrappers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>

#include "config/ZnLog.h"
#include "config/ZnLogArgument.h"
#include "config/generated/logevents.h"
#include "config/tests/log_test_util.h"
#include "foundation/ZnError.h"
#include "foundation/ZnOStream.h"
#include "foundation/ZnSysEncoding.h"
#include "system/ZnInetAddr.h"
#include "system/ZnMachine.h"
#include "system/ZnUnixUser.h"

namespace logevents_test {

// Raises events through the generated log functions and compares the whole text that reaches the
// two kinds of log. The fixture gives each of its tests a scratch directory and a new logger with
// an event log and error.log. A test sets the filters if it needs others, calls log functions,
// then reads the results through Events() and Reports(), which take the varying time stamps out.
// The wrapper test at the end needs no logger and prints its values straight into strings.
// Comparisons are exact, so a change of wording, blank or newline in an event's text has to be
// made here too.
const std::string kError = "\nRyk Quillfen(3.0) ERROR:\n";
// The blank after "ERROR:" belongs to the expected text; kError has none there.
const std::string kFatal =
    "\nRyk Quillfen(3.0) FATAL ERROR: \nThe program has encountered an error that means it cannot continue.\nIt will "
    "now exit. A technical description is given below to help\nestablish the cause.\n";

// Sets nothing but the reason, which is why a report on Err("E") shows a bare "E" where the error
// goes.
ZnError Err(const char* reason) {
  ZnError e;
  e.Set(LU(reason));
  return e;
}

// Prints a value through its own stream operator. Expected lines use it for values such as
// ZnMachine, so those tests do not depend on how a machine is spelled.
template <class T>
std::string Text(const T& value) {
  ZnUniString s;
  ZnOSStream out(&s);
  out << value;
  return LS(s);
}

class LogEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is empty when mkdtemp failed. The fatal assertion then leaves SetUp before a logger
    // exists, and the test body is skipped.
    ASSERT_FALSE(dir.Path().empty());
    ZnLog* logger = ZnLog::InitLogs(LU(dir.Path()));
    // The swapped flags make the difference between the logs: "se" receives event lines under a
    // name with the process id added, "error" receives reports under its plain name.
    ASSERT_EQ(logger->AddLogFile(LU("se"), 46, true, false), 1);
    ASSERT_EQ(logger->AddLogFile(LU("error"), 46, false, true), 1);
    // A fixed text, not the real process id, so that the head of each expected report is constant.
    ZnLog::SetProcInfo(LU("se5678"));
    SetFilters({"*"}, false);
  }
  // Runs before dir is destroyed, so the logger is gone when its directory is removed.
  // NothingHappensWithoutALogger has already deleted the logger by then, which works only if
  // the_logger is null again; deleting null does nothing.
  void TearDown() override { delete ZnLog::the_logger; }

  // The event lines so far, without their time stamps.
  std::vector<std::string> Events() {
    // Event lines may still be buffered. Reports() does not flush, so it relies on each report
    // being in the file when the log call returns.
    ZnLog::the_logger->Flush();
    std::vector<std::string> out;
    // A line without a tab comes back as an empty string, so it still counts as an entry and
    // breaks the comparison.
    for (const std::string& line : Lines(ReadAll(dir / ("se" + std::to_string(getpid()) + ".log"))))
      out.push_back(AfterStamp(line));
    return out;
  }
  // error.log so far; each report's time stamp is checked and cut off.
  std::string Reports() {
    std::string all = ReadAll(dir / "error.log");
    // A stamp of another shape is not replaced, stays in the text and makes the comparison fail.
    const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\t)");
    std::string out = std::regex_replace(all, stamp, "<t>");
    return out;
  }
  // Cuts the file while the logger goes on using it. The next report is expected at the very
  // start, so the writer must append rather than keep an old offset.
  void ClearReports() { truncate((dir / "error.log").c_str(), 0); }

  ScratchDir dir;
};

TEST_F(LogEvents, FilteredLinesHoldNameAndFields) {
  ZnMachine server(LU("pdc"), ZnMachine::kServer);
  // 0x0602 is 1538 in decimal, the number shown in the expected line.
  Log1021(LU("PC1"), LU("\\\\SRV\\SHARE"), ZnLogSMBError(0x0602));
  Log3755();
  Log3500(LU("PC1"), ZnScalar<unsigned int>(50));
  Log8400(LU("bob"), LU("user"), ZnInetAddr(10, 0, 0, 9));
  // The tab inside the argument is written as it is, so a line can hold more tabs than it has
  // field breaks.
  Log8130(server, LU("no answer\tat all"));
  Log5060(LU("PC1"), LU("bob"), LU("docs"), ZnLogPath("/srv/docs/a.txt"), ZnLogOpenMode(O_RDWR | O_CREAT));
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "share/connect/failure\tPC1\t\\\\SRV\\SHARE\t(1538) ERRSRV__ERRinvnetname",
                          "session/netlogon/UnhandledSAMRrequest",
                          "session/smbrequest/notsupported\tPC1\t50",
                          "session/authentication/success\tbob\tuser\t10.0.0.9:0",
                          "authentication/server/failure\t" + Text(server) + "\tno answer\tat all",
                          "file/open/success\tPC1\tbob\tdocs\t/srv/docs/a.txt\tRDWR | CREAT",
                      }));
  EXPECT_EQ(Reports(), "");
}

// Stands in for the server's statistics: counts how often it is printed.
struct CountingStats {
  // Mutable because the stream operator takes the object by const reference and still has to
  // count.
  mutable int printed = 0;
};
// Has to stay in the namespace of CountingStats, where argument-dependent lookup finds it from
// inside the log function.
ZnOStream& operator<<(ZnOStream& stream, const CountingStats& stats) {
  ++stats.printed;
  return stream << LU("rx=1");
}

TEST_F(LogEvents, SuppressedEventsFormatNothingReportsAlwaysWritten) {
  CountingStats stats;
  // With these filters none of the three events below gives an event line.
  SetFilters({"*:0"}, true);
  Log0010(stats);
  Log8410(LU("bob"), LU("invalid password"), ZnInetAddr(10, 0, 0, 9));
  Log8450(LU("/etc/smbpasswd"), ZnLogUnixError(EMFILE));
  // Zero shows that the filter decides before the arguments are formatted, so a suppressed event
  // costs no printing.
  EXPECT_EQ(stats.printed, 0);
  EXPECT_EQ(Events(), std::vector<std::string>{});
  // Only 8450 has a report, and it is written although its event line is suppressed; 8410 leaves
  // nothing in either log.
  EXPECT_EQ(Reports(), "<t>se5678\t" + kError + " session/authentication/failure\n" +
                           "Failed to open a file required to authenticate the user: /etc/smbpasswd: (24) " +
                           std::strerror(EMFILE) +
                           "\nThe user will only have guest access.\nMake sure the process limits are large enough.\n");

  SetFilters({"statistics/*"}, false);
  Log0010(stats);
  // The same object goes from 0 to 1, so an admitted line formats its argument exactly once.
  EXPECT_EQ(stats.printed, 1);
  EXPECT_EQ(Events(), std::vector<std::string>{"statistics/checkpoint/success\trx=1"});
}

// Start and stop are reports of a single line: process text, event name and product, without the
// ERROR heading of kError.
TEST_F(LogEvents, BannersCarryTheProductText) {
  Log0001();
  Log0003();
  EXPECT_EQ(
      Reports(),
      "<t>se5678\t server/process/start\t Ryk Quillfen(3.0)\n<t>se5678\t server/process/stop\t Ryk Quillfen(3.0)\n");
}

struct ReportCase {
  const char* label;
  // Held as a function so that the event is raised inside the loop, after error.log has been
  // emptied, and not while the table is built.
  std::function<void()> raise;
  std::string header;
  std::string event;
  std::string text;
};

// Each row is an event whose text uses its arguments in an unusual way: out of order, twice,
// empty, or at the very beginning. The lambdas capture the locals by reference, so they may run
// only within this test.
TEST_F(LogEvents, ReportTextsIncludingTheIrregularRows) {
  const ZnError e = Err("E");
  ZnMachine calling(LU("client"), ZnMachine::kWorkstation);
  ZnMachine called(LU("server"), ZnMachine::kServer);
  const ReportCase cases[] = {
      {"arguments in reverse order", [&] { Log1002(e, ZnInetAddr(10, 0, 0, 1)); }, kFatal,
       "connection/bindfailed/badaddr",
       "Failed to bind to socket address 10.0.0.1:0: E\nThe server won't run unless this address/port combination is "
       "available.\nChange the port in the profile or stop any process that is using the same port."},
      {"share name before the error text", [&] { Log1026(LU("No such configuration key: k"), LU("docs")); }, kError,
       "share/config/failure",
       "The access rights for share docs are invalid: No such configuration key: k\nThe share may not be "
       "accessible.\nRun the Profile Editor and enter valid settings."},
      {"first argument twice", [&] { Log8070(LU("authentication method"), LU("why")); }, kFatal,
       "authentication/init/badconfig",
       "Failed to read authentication method from the profile: why\nAuthentication would have been impossible.\n"
       "Reconfigure the profile to have a valid authentication method."},
      {"second argument twice", [&] { Log9250(LU("smbserver/k"), LU("wins1")); }, kError, "nameserver/network/dns",
       "Error in nameserver configuration key: smbserver/k\nwins1 could not be resolved using DNS.\nEnsure that wins1 "
       "is "
       "a valid DNS name or IP address and that your DNS settings are correct."},
      {"process id twice after the error", [&] { Log9448(ZnScalar<unsigned int>(77), e); }, kError,
       "netbios/tcpip/unabletofork",
       "Failed to fork SMB engine: E\nA connection failed.\nSend HUP signal to process 77 to try again (kill -HUP "
       "77).\nYou may need to kill some other processes first."},
      {"path twice", [&] { Log5601(ZnLogPath("/s/a")); }, kError, "file/process/preprocessfailure",
       "The shadow file for /s/a does not have the same file mode.\nPreprocessing cannot be done.\nCheck that /s/a is "
       "not a special file."},
      {"text ending in a newline", [&] { Log5603(ZnLogPath("/s/a")); }, kError, "file/process/preprocessfailure",
       "Inbuilt preprocessor failure.\n File /s/a will not be preprocessed.\n"},
      {"empty peer text", [&] { Log9412(e, LU("")); }, kError, "netbios/tcpip/packet",
       "There was an error while reading a netbios packet header from : E\nThe connection with the client was "
       "closed.\nCheck the client PC is working and there is a TCP/IP connection.\nThe PC was probably rebooted."},
      {"no blank after the list", [&] { Log8100(LU("DOM ")); }, kFatal, "authentication/lookup/failure",
       "The domain or servers DOM were not located using NetBIOS or DNS.\nAuthentication is not possible and the "
       "server has not started.\nRun quillfen setup to fix these settings."},
      {"guest user", [&] { Log3100(ZnUser(LU("bob"), false), e); }, kError, "session/user/failed",
       "Failed to become user bob<GUEST>: E\nA transaction has failed.\nCheck the UNIX user still exists. Check the "
       "users group IDs are legal and that the number of group IDs does not exceed a system specific limit."},
      {"both names labelled called", [&] { Log1008(called, calling, LU("10.0.0.2:139"), e); }, kError,
       "connection/redirect/failed",
       "Called name " + Text(called) + ", called name " + Text(calling) +
           ",\nredirect address \"10.0.0.2:139\" failed: E.\nClient has been told that the called name is not being "
           "listened for."},
      {"text beginning with the argument", [&] { Log5007(LU("PC1"), LU("lpq"), ZnLogUnixError(ENOENT)); }, kError,
       "print/listprog/failure",
       "PC1 Failed to run print queue listing program lpq: (2) " + std::string(std::strerror(ENOENT)) +
           "\nThe print queue will appear empty even if it isn't.\nCheck the installation tree has not become "
           "corrupted."},
      {"quotes in the literal", [&] { Log0150(); }, kError, "server/authentication/initfailure",
       "Could not retrieve any user entries from the authentication database.\n Without an authentication database "
       "only guest access to the server is allowed.\n Add entries to the authentication database with the \"quillfen "
       "password\" command."},
  };
  for (const ReportCase& c : cases) {
    // Leaves one report in the file at a time, so the comparison covers all of it and would also
    // show an extra one.
    ClearReports();
    c.raise();
    // The frame adds a newline after the text even if the text ends in one, so the 5603 row
    // expects two at its end.
    EXPECT_EQ(Reports(), "<t>se5678\t" + c.header + " " + c.event + "\n" + c.text + "\n") << c.label;
  }
}

TEST_F(LogEvents, PasswordHashesAreShownOnlyByLength) {
  // Fifteen characters, one short of the sixteen the message asks for, hence "[15 characters]"
  // below.
  const char* hash = "0123456789ABCDE";
  Log8430(LU("bob"), LU(" : hash password must have 16 chars"), LU(hash));
  // The same two texts swapped: the hash must be hidden in either position.
  Log8430(LU("bob"), LU(hash), LU(" : hash password must have 16 chars"));
  // The counterpart: with another message the last argument is shown in full, though it stands
  // where the hash stood in the first call.
  Log8430(LU("bob"), LU(" : Mapped to non-existent unix user "), LU("robert"));
  const std::vector<std::string> events = Events();
  // Fatal, because the lines below index three entries.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "session/authentication/failure\tbob\t : hash password must have 16 chars\t[15 characters]");
  EXPECT_EQ(events[1], "session/authentication/failure\tbob\t[15 characters]\t : hash password must have 16 chars");
  EXPECT_EQ(events[2], "session/authentication/failure\tbob\t : Mapped to non-existent unix user \trobert");
}

// Covers event lines, reports and the banner. With the_logger gone the calls must return without
// touching it, and the count shows that the argument was not printed either.
TEST_F(LogEvents, NothingHappensWithoutALogger) {
  delete ZnLog::the_logger;
  CountingStats stats;
  Log0010(stats);
  Log1020(LU("PC1"), LU("x"));
  Log0006();
  Log0001();
  EXPECT_EQ(stats.printed, 0);
}

TEST(LogArguments, Wrappers) {
  const struct {
    int flags;
    const char* text;
  } modes[] = {
      {O_WRONLY | O_CREAT | O_TRUNC, "WRONLY | CREAT | TRUNC"},
      {O_RDONLY, "RDONLY"},
      {O_RDWR | O_APPEND | O_NOCTTY | O_EXCL, "RDWR | EXCL | APPEND | NOCTTY"},
      {O_ACCMODE | O_CREAT, " | CREAT"},
      {O_RDONLY | O_NONBLOCK, "RDONLY | NONBLOCK | NDELAY"},  // one bit on this system
  };
  // Names come in the printer's own order, not that of the expression: EXCL precedes APPEND and
  // NOCTTY. The access mode is compared as a whole, so O_ACCMODE, which is none of the three
  // modes, gives no name and leaves the leading " | ".
  for (const auto& m : modes) EXPECT_EQ(Text(ZnLogOpenMode(m.flags)), m.text);

  EXPECT_EQ(Text(ZnLogUnixError(2)), std::string("(2) ") + std::strerror(2));
  EXPECT_EQ(Text(ZnLogSMBError(0x0501)), "(1281) ERRDOS__ERRnoaccess");
  // 0x20101 is 131072 + 257 = 131329; the number is printed whole, with the bits above the lower
  // sixteen.
  EXPECT_EQ(Text(ZnLogSMBError(0x20101)), "(131329) ERRDOS__ERRnotalink");
  // A code without a name still shows its number.
  EXPECT_EQ(Text(ZnLogSMBError(0x0002)), "(2) Unknown error");

  // A null path is allowed and prints as nothing.
  EXPECT_EQ(Text(ZnLogPath(nullptr)), "");
  EXPECT_EQ(Text(ZnLogPath(ZnCString("/srv/a\tb"))), "/srv/a\tb");
  // The setting is shared by the whole process, so it is put back for the tests that follow. A
  // failed EXPECT does not return, so the restoring line is reached in that case too.
  const unsigned int saved = ZnSysEncoding::filesystem;
  ZnSysEncoding::filesystem = 30;  // ISO-8859-1: the byte E9 is e-acute
  // The single byte E9 is read in the file system's encoding and comes out as the two UTF-8 bytes
  // C3 A9.
  EXPECT_EQ(Text(ZnLogPath("/srv/caf\xe9")), "/srv/caf\xc3\xa9");
  ZnSysEncoding::filesystem = saved;
}

}  // namespace logevents_test
