// The gateway's log events as its error log and event logs receive them:
// its own headers and banner, the filter over its four event names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "config/ZnLog.h"
#include "config/tests/log_test_util.h"
#include "foundation/ZnError.h"
#include "nfsgw/generated/logevents.h"
#include "system/ZnInetAddr.h"

namespace {

ZnInetAddr At(unsigned char a, unsigned char b, unsigned char c, unsigned char d, unsigned int port) {
  ZnInetAddr address(a, b, c, d);
  address.Port(port);
  return address;
}

// Sets up a logger with two files in a scratch directory, since the gateway's events and its
// reports go different ways. The logger and its message table are static, so TearDown has to
// delete the one and put back the other for later tests.
class GatewayLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    ZnLog::SetMessageStrings(qlnmount_log_events);
    ZnLog* logger = ZnLog::InitLogs(LU(dir.Path()));
    // The last two flags choose what a file gets: cl receives the filtered events and error the
    // reports, which is how Events and Reports read them back. 46 is UTF-8.
    ASSERT_EQ(logger->AddLogFile(LU("cl"), 46, true, false), 1);
    ASSERT_EQ(logger->AddLogFile(LU("error"), 46, false, true), 1);
    // A fixed process text in place of the real one makes the start of each report predictable.
    ZnLog::SetProcInfo(LU("cl4242"));
    SetFilters({"*"}, false);
  }
  void TearDown() override {
    delete ZnLog::the_logger;
    ZnLog::SetMessageStrings(qlnd_default);
  }
  std::vector<std::string> Events() {
    // Events are flushed before the file is read, or lines still held by the logger would be
    // missed.
    ZnLog::the_logger->Flush();
    std::vector<std::string> out;
    for (const std::string& line : Lines(ReadAll(dir / ("cl" + std::to_string(getpid()) + ".log"))))
      out.push_back(AfterStamp(line));
    return out;
  }
  std::string Reports() {
    // Time stamps change from run to run, so each becomes "<t>" and the rest can be compared
    // exactly.
    const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\t)");
    return std::regex_replace(ReadAll(dir / "error.log"), stamp, "<t>");
  }

  // Bound while the fixture is constructed, before SetUp puts the gateway's table in place.
  const ZnLogEventTable& qlnd_default = ZnLog::MessageStrings();
  ScratchDir dir;
};

const std::string kError = "\nRyk Quillfen SMB Client(3.0) ERROR:\n";

TEST_F(GatewayLog, ReportsCarryTheGatewaysHeaders) {
  Log102(At(10, 1, 2, 3, 600), LU("only"), LU("127.0.0.1, 10.0.0.5"));
  Log006(ZnScalar<int>(11));
  Log404(LU("SERVER1"), LU(""));
  Log001();
  Log003();
  EXPECT_EQ(Reports(),
            "<t>cl4242\t" + kError +
                " nfs/packet/notlocal\nReceived an NFS packet from 10.1.2.3:600\n"
                "The server will only respond to packets from: 127.0.0.1, 10.0.0.5\n"
                "<t>cl4242\t\nRyk Quillfen SMB Client(3.0) FATAL ERROR: \nThe program has encountered an error that "
                "means it cannot continue.\nIt will now exit. A technical description is given below to help\n"
                "establish the cause.\n nfssmb/process/exit\nCaught a fatal signal: 11\n"
                "<t>cl4242\t" +
                kError +
                " config/machine/failure\n"
                "Failed to connect to machine SERVER1 because of bad configuration.\n\n"
                "<t>cl4242\t nfssmb/process/start\t Ryk Quillfen SMB Client(3.0)\n"
                "<t>cl4242\t nfssmb/process/stop\t Ryk Quillfen SMB Client(3.0)\n");
  // Even with the filter "*" the reports stay out of the event file.
  EXPECT_EQ(Events(), std::vector<std::string>{});
}

TEST_F(GatewayLog, FilteredEventsFollowTheGatewaysNames) {
  Log100(At(127, 0, 0, 1, 1023), LU("x"));
  // From here on only names under share/ pass, so y, logged as nfs/request/recv, is dropped while
  // the same event with x was written.
  SetFilters({"share/*"}, false);
  Log100(At(127, 0, 0, 1, 1023), LU("y"));
  Log201(LU("a"), LU("b"), LU("c"));
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"nfs/request/recv\t127.0.0.1:1023\tx", "share/connect/success\ta\tb\tc"}));
}

}  // namespace
