// The lines a second of one event: the decisions on a fake clock, audited
// lines folded only as exact repeats, then the logger's count lines, where
// they go, and when they are written (the next log call after the second, a
// reopen, the end of the process), a forked child's own budget, and a budget
// shared by the processes forked after it is.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "config/ZnLog.h"
#include "config/ZnLogArgument.h"
#include "config/ZnLogRateLimit.h"
#include "config/generated/logevents.h"
#include "config/tests/log_test_util.h"
#include "foundation/ZnError.h"
#include "system/ZnInetAddr.h"

namespace lograte_test {

using LeftOut = std::vector<std::pair<uint32_t, uint64_t>>;

LeftOut Take(ZnLogRateLimit& limit, uint64_t now, bool all = false) {
  LeftOut out;
  for (const ZnLogRateLimit::LeftOut& left : limit.TakeLeftOut(now, all)) out.emplace_back(left.number, left.count);
  return out;
}

TEST(LogRateLimit, ABurstIsCutAndCountedOnceItsSecondEnds) {
  ZnLogRateLimit limit(3);
  // Event 1 from 0 ms, event 2 from 400 ms: each has its own second and budget.
  const struct {
    uint32_t event;
    uint64_t at;
    bool written;
  } steps[] = {
      {1, 0, true},    {1, 1, true},    {1, 2, true},     // the first three of event 1
      {1, 3, false},   {1, 399, false},                   // left out
      {2, 400, true},  {2, 401, true},  {2, 402, true},   // event 2 is counted apart
      {2, 403, false}, {1, 999, false},                   // the last moment of event 1's second
      {1, 1000, true}, {1, 1001, true}, {1, 1002, true},  // its next second from 1000 ms
      {1, 1003, false},                                   //
      {2, 1399, false}, {2, 1400, true},                  // event 2's second ends at 1400 ms
  };
  for (const auto& s : steps) EXPECT_EQ(limit.Admit(s.event, "x", true, s.at), s.written) << s.event << "@" << s.at;

  ZnLogRateLimit counts(3);
  for (uint64_t at = 0; at < 10; ++at) counts.Admit(7, "x", true, at);
  for (uint64_t at = 500; at < 504; ++at) counts.Admit(8, "y", false, at);
  EXPECT_EQ(Take(counts, 999), LeftOut{});
  EXPECT_EQ(Take(counts, 1000), (LeftOut{{7, 7}}));
  EXPECT_EQ(Take(counts, 1000), LeftOut{});  // handed out once
  EXPECT_EQ(Take(counts, 1500), (LeftOut{{8, 1}}));
  EXPECT_TRUE(counts.Admit(7, "x", true, 1500));  // a new second after the count
}

TEST(LogRateLimit, ASteadyFloodGivesItsLinesAndOneCountEachSecond) {
  // As the logger drives it: the counts due are taken before each decision.
  ZnLogRateLimit limit(5);
  const uint64_t kEvery = 7, kUntil = 3500;
  std::vector<uint64_t> written, counted;
  uint64_t left = 0, total = 0;
  for (uint64_t at = 0; at < kUntil; at += kEvery, ++total) {
    for (const auto& [number, count] : Take(limit, at)) {
      EXPECT_EQ(number, 42u);
      counted.push_back(at);
      left += count;
    }
    if (limit.Admit(42, "x", true, at)) written.push_back(at);
  }
  for (const auto& [number, count] : Take(limit, kUntil, true)) left += count;

  EXPECT_EQ(written.size() + left, total);  // nothing lost, nothing twice
  for (uint64_t second = 0; second < 3; ++second) {
    int in = 0;
    for (uint64_t at : written) in += at / 1000 == second ? 1 : 0;
    EXPECT_EQ(in, 5) << "second " << second;
  }
  ASSERT_EQ(counted.size(), 3u);
  for (size_t i = 1; i < counted.size(); ++i) EXPECT_GE(counted[i] - counted[i - 1], 1000u);
}

TEST(LogRateLimit, NoBoundAllAtOnceAndClear) {
  ZnLogRateLimit unbounded(0);
  for (uint64_t at = 0; at < 100; ++at) EXPECT_TRUE(unbounded.Admit(1, "x", true, 0));
  EXPECT_EQ(Take(unbounded, 5000, true), LeftOut{});

  ZnLogRateLimit limit(1);
  limit.Admit(1, "x", true, 0);
  limit.Admit(1, "x", true, 0);
  limit.Admit(2, "x", true, 0);
  limit.Admit(2, "x", true, 0);
  limit.Admit(2, "x", true, 0);
  EXPECT_EQ(Take(limit, 10), LeftOut{});
  EXPECT_EQ(Take(limit, 10, true), (LeftOut{{1, 1}, {2, 2}}));  // in the middle of the second
  EXPECT_FALSE(limit.Admit(1, "x", true, 20));                   // that second goes on
  limit.Clear();
  EXPECT_EQ(Take(limit, 5000, true), LeftOut{});
  EXPECT_TRUE(limit.Admit(1, "x", true, 20));
}

std::u16string U(const std::string& text) { return std::u16string(text.begin(), text.end()); }

using Fields = std::vector<ZnLogRateLimit::Field>;

// A failed logon as the catalogue makes it: account and address (known
// without the port) name the actor, the reason may vary.
Fields Logon(const std::string& account, const std::string& reason, const std::string& host, int port) {
  return {{U(account), true, {}}, {U(reason), false, {}}, {U(host + ":" + std::to_string(port)), true, U(host)}};
}

std::vector<std::u16string> Shown(std::initializer_list<const char*> fields) {
  std::vector<std::u16string> out;
  for (const char* f : fields) out.push_back(U(f));
  return out;
}

TEST(LogRateLimit, AnActorsAuditedLinesAreFoldedWhateverElseVaries) {
  ZnLogRateLimit limit(5);
  // Sixty accounts within a second, each once, beside a flood of one of
  // them from one address whose reason and port change with every try.
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(limit.AdmitRepeat(8410, "x", false, Logon("user" + std::to_string(i), "bad", "10.0.0.1", 1), 10 + i));
    EXPECT_EQ(limit.AdmitRepeat(8410, "x", false, Logon("bob", "reason" + std::to_string(i), "10.0.0.9", 2000 + i),
                                10 + i),
              i < 5)
        << i;
  }
  // Another address, another event and the per-event budget of 8410 are
  // each counted apart.
  EXPECT_TRUE(limit.AdmitRepeat(8410, "x", false, Logon("bob", "bad", "10.0.0.8", 1), 80));
  EXPECT_TRUE(limit.AdmitRepeat(8400, "y", false, Logon("bob", "bad", "10.0.0.9", 1), 80));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limit.Admit(8410, "x", false, 80));
  // Lines that name the same actor the same way but vary in one field only.
  for (int i = 0; i < 8; ++i)
    limit.AdmitRepeat(8410, "x", false, Logon("eve", "bad", "10.0.0.7", 3000 + i % 2), 90 + i);
  EXPECT_TRUE(limit.TakeLeftOut(999, false).empty());

  std::vector<ZnLogRateLimit::LeftOut> left = limit.TakeLeftOut(1100, false);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].repeat && left[1].repeat);
  EXPECT_EQ(left[0].number, 8410u);
  // Each field as every counted line had it; one that differed is the
  // actor's key, or "*".
  EXPECT_EQ(left[0].count, 55u);
  EXPECT_EQ(left[0].fields, Shown({"bob", "*", "10.0.0.9"}));
  EXPECT_EQ(left[1].count, 3u);
  EXPECT_EQ(left[1].fields, Shown({"eve", "bad", "10.0.0.7"}));
  EXPECT_TRUE(limit.AdmitRepeat(8410, "x", false, Logon("bob", "bad", "10.0.0.9", 1), 1100));  // its next second

  // Three counted lines that agree keep their whole fields, port included.
  ZnLogRateLimit same(1);
  for (int i = 0; i < 4; ++i) same.AdmitRepeat(8410, "x", false, Logon("bob", "bad", "10.0.0.9", 5), 0);
  left = same.TakeLeftOut(1000, false);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].fields, Shown({"bob", "bad", "10.0.0.9:5"}));
}

TEST(LogRateLimit, LongFieldsFoldAndActorsStayApartPastWhatIsShown) {
  ZnLogRateLimit limit(2);
  const std::string share(400, 's');
  const std::string longest(1000, 'a');
  auto tree = [](const std::string& client, const std::string& share) {
    return Fields{{U(client), true, {}}, {U(share), false, {}}, {U(std::string("(1538) invnetname")), false, {}}};
  };
  // A 400-character share refused over and over, and accounts longer than
  // a count line shows that differ only in their last character.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(limit.AdmitRepeat(1021, "x", false, tree("PC1", share), i), i < 2) << i;
    EXPECT_EQ(limit.AdmitRepeat(1021, "x", false, tree(longest + "1", "s"), i), i < 2) << i;
    EXPECT_EQ(limit.AdmitRepeat(1021, "x", false, tree(longest + "2", "s"), i), i < 2) << i;
  }
  // A line of more fields than are told apart is always written.
  const Fields wide(ZnLogRateLimit::kFields + 1, ZnLogRateLimit::Field{U("f"), true, {}});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limit.AdmitRepeat(1021, "x", false, wide, 20));

  std::vector<ZnLogRateLimit::LeftOut> left = limit.TakeLeftOut(1000, false);
  ASSERT_EQ(left.size(), 3u);
  const std::string cut = "... [400 characters]";
  const std::string cutAccount = std::string(ZnLogRateLimit::kFieldUnits, 'a') + "... [1001 characters]";
  std::vector<std::vector<std::u16string>> fields;
  for (const auto& l : left) {
    EXPECT_EQ(l.count, 8u);
    fields.push_back(l.fields);
  }
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields[0], (std::vector<std::u16string>{U("PC1"), U(std::string(ZnLogRateLimit::kFieldUnits, 's') + cut),
                                                     U("(1538) invnetname")}));
  EXPECT_EQ(fields[1], (std::vector<std::u16string>{U(cutAccount), U("s"), U("(1538) invnetname")}));
  EXPECT_EQ(fields[2], fields[1]);  // two actors, each counted on its own
}

TEST(LogRateLimit, NoRoomIsNeverAReasonToLeaveALineOut) {
  // More actors in a second than the table holds are all written, and the
  // lines of the ones kept are still folded.
  ZnLogRateLimit full(1);
  for (unsigned int i = 0; i < ZnLogRateLimit::kRepeats + 20; ++i)
    EXPECT_TRUE(full.AdmitRepeat(8410, "x", false, Logon("spray" + std::to_string(i), "bad", "10.0.0.1", 1), 5000))
        << i;
  EXPECT_FALSE(full.AdmitRepeat(8410, "x", false, Logon("spray0", "other", "10.0.0.1", 2), 5001));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(full.AdmitRepeat(8410, "x", false, Logon("spray999", "bad", "10.0.0.1", 1), 5002));
  // A second later the places are free again.
  EXPECT_EQ(full.TakeLeftOut(6001, false).size(), 1u);
  EXPECT_TRUE(full.AdmitRepeat(8410, "x", false, Logon("new", "bad", "10.0.0.1", 1), 6001));
  EXPECT_FALSE(full.AdmitRepeat(8410, "x", false, Logon("new", "bad", "10.0.0.1", 1), 6002));
}

uint64_t fake_now = 0;
uint64_t FakeClock() { return fake_now; }

const std::regex kStamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\t)");

class LogRate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    fake_now = 100000;
    ZnLog::SetClock(FakeClock);
    logger = ZnLog::InitLogs(LU(dir.Path()));
    ASSERT_EQ(logger->AddLogFile(LU("se"), 46, true, false), 1);
    ASSERT_EQ(logger->AddLogFile(LU("error"), 46, false, true), 1);
    ZnLog::SetProcInfo(LU("se5678"));
    SetFilters({"*"}, false);
  }
  void TearDown() override {
    delete ZnLog::the_logger;
    ZnLog::SetClock(nullptr);
  }

  std::string Reports(const std::string& name = "error.log") {
    return std::regex_replace(ReadAll(dir / name), kStamp, "<t>");
  }
  std::string Events(const std::string& name) {
    ZnLog::the_logger->Flush();
    return std::regex_replace(ReadAll(dir / name), kStamp, "<t>");
  }
  std::string EventLog() const { return "se" + std::to_string(getpid()) + ".log"; }

  static void Garbage(int n) {
    for (int i = 0; i < n; ++i) Log1004(i);
  }
  static std::string BadType(int type) {
    return "<t>se5678\t\nRyk Quillfen(3.0) ERROR:\n connection/request/badtype\nDidn't understand connection "
           "request packet type (" +
           std::to_string(type) +
           "), expected 128.\nThe connection failed.\nCheck machines are using supported network protocols.\n";
  }

  ScratchDir dir;
  ZnLog* logger = nullptr;
};

TEST_F(LogRate, CountLinesInTheFrameOfTheirEventAtTheNextCallOfAnyEvent) {
  logger->SetEventRate(2);
  Garbage(7);
  for (int i = 0; i < 4; ++i) Log1021(LU("PC1"), LU("\\\\SRV\\X"), ZnLogSMBError(0x0602));
  const std::string twoReports = BadType(0) + BadType(1);
  EXPECT_EQ(Reports(), twoReports);

  fake_now += 999;
  Log0006();  // still inside both seconds: nothing counted yet
  const std::string exiting = "<t>se5678\t\nRyk Quillfen(3.0) ERROR:\n server/process/exit\nExiting process\n";
  EXPECT_EQ(Reports(), twoReports + exiting);

  fake_now += 1;
  Log0006();
  EXPECT_EQ(Reports(), twoReports + exiting +
                           "<t>se5678\t connection/request/badtype\tleft out 5 more of event 1004 within a second\n" +
                           exiting);
  const std::string failure = "<t>share/connect/failure\tPC1\t\\\\SRV\\X\t(1538) ERRSRV__ERRinvnetname";
  EXPECT_EQ(Events(EventLog()),
            failure + "\n" + failure + "\n" + failure + "\trepeated 2 more times within a second\n");
}

TEST_F(LogRate, ReopenAndTheEndOfTheProcessWriteWhatIsCounted) {
  logger->SetEventRate(1);
  Garbage(4);
  ASSERT_EQ(rename((dir / "error.log").c_str(), (dir / "error.old").c_str()), 0);
  EXPECT_EQ(logger->ReOpen(), 1);
  EXPECT_EQ(Reports("error.old"),
            BadType(0) + "<t>se5678\t connection/request/badtype\tleft out 3 more of event 1004 within a second\n");
  Garbage(2);  // the same second goes on
  EXPECT_EQ(Reports(), "");

  // A process that exits by exit(): the count of the second it was in.
  const int status = RunChild([&] {
    logger->HaveForked();
    ZnLog::SetProcInfo(LU("se5678"));
    Garbage(3);
    std::exit(0);
    return 1;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Reports(),
            BadType(0) + "<t>se5678\t connection/request/badtype\tleft out 2 more of event 1004 within a second\n");

  delete ZnLog::the_logger;  // the parent's own count, only now
  EXPECT_EQ(Reports(), BadType(0) +
                           "<t>se5678\t connection/request/badtype\tleft out 2 more of event 1004 within a second\n" +
                           "<t>se5678\t connection/request/badtype\tleft out 2 more of event 1004 within a second\n");
}

TEST_F(LogRate, AForkedChildStartsWithItsOwnBudget) {
  Garbage(6);  // the built-in five, one left out
  logger->AboutToFork();
  const int status = RunChild([&] {
    // Even one that never calls HaveForked.
    Log1004(100);
    fake_now += 5000;
    Log0006();
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  std::string expected = BadType(0) + BadType(1) + BadType(2) + BadType(3) + BadType(4) + BadType(100) +
                         "<t>se5678\t\nRyk Quillfen(3.0) ERROR:\n server/process/exit\nExiting process\n";
  EXPECT_EQ(Reports(), expected);  // the parent's count is the parent's to write

  fake_now += 1000;
  logger->AboutToFork();
  EXPECT_EQ(Reports(),
            expected + "<t>se5678\t connection/request/badtype\tleft out 1 more of event 1004 within a second\n");
}

ZnInetAddr Address(unsigned char last, uint16_t port) {
  ZnInetAddr address(10, 0, 0, last);
  address.Port(port);
  return address;
}

TEST_F(LogRate, AuditedEventsKeepEveryAccountAndNameTheActorTheyFold) {
  // Sixty accounts tried on one connection: sixty lines, each named.
  for (int i = 0; i < 60; ++i) Log8410(LU("user" + std::to_string(i)), LU("invalid password"), Address(9, 1234));
  // Sixty tries of one, each on a new connection: the first five, then one
  // line with account and address.
  for (int i = 0; i < 60; ++i) Log8410(LU("bob"), LU("invalid password"), Address(9, 1000 + i));
  // Sixty shares refused to one client, each named by 400 characters.
  for (int i = 0; i < 60; ++i) Log1021(LU("PC2"), LU(std::to_string(i) + std::string(400, 's')), ZnLogSMBError(0x0602));
  // A report: the refusal of one address, with its arguments as fields.
  ZnError refused;
  refused.Set(LU("10.0.0.9 holds 64 connections"));
  for (int i = 0; i < 40; ++i) Log9404(refused);
  fake_now += 1000;
  Log0006();

  std::string expected;
  for (int i = 0; i < 60; ++i)
    expected += "<t>session/authentication/failure\tuser" + std::to_string(i) + "\tinvalid password\t10.0.0.9:1234\n";
  const std::string bob = "<t>session/authentication/failure\tbob\tinvalid password\t10.0.0.9";
  for (int i = 0; i < 5; ++i) expected += bob + ":" + std::to_string(1000 + i) + "\n";
  // A field longer than a count line shows is cut in every line.
  for (int i = 0; i < 5; ++i)
    expected += "<t>share/connect/failure\tPC2\t" + std::to_string(i) + std::string(127, 's') +
                "... [401 characters]\t(1538) ERRSRV__ERRinvnetname\n";
  // Count lines come in the order of event numbers.
  expected += "<t>share/connect/failure\tPC2\t*\t(1538) ERRSRV__ERRinvnetname\trepeated 55 more times within a second\n";
  expected += bob + "\trepeated 55 more times within a second\n";
  EXPECT_EQ(Events(EventLog()), expected);

  const std::string report =
      "<t>se5678\t\nRyk Quillfen(3.0) ERROR:\n netbios/tcpip/acceptfailed\nA call to accept failed: 10.0.0.9 holds 64 "
      "connections\nThe client probably timed out while server was busy.\nTry again.\n";
  const std::string exiting = "<t>se5678\t\nRyk Quillfen(3.0) ERROR:\n server/process/exit\nExiting process\n";
  EXPECT_EQ(Reports(), report + report + report + report + report +
                           "<t>se5678\t netbios/tcpip/acceptfailed\t10.0.0.9 holds 64 connections\trepeated 35 more "
                           "times within a second\n" +
                           exiting);
}

TEST_F(LogRate, ProcessesForkedAfterSharingShareOneBudget) {
  ASSERT_TRUE(logger->ShareLimit());
  logger->SetEventRate(3);
  // Engines that each log a little and end within one second, as a client
  // reconnecting does; they leave the count of the running second to
  // whoever goes on.
  for (int child = 0; child < 4; ++child) {
    const int status = RunChild([&] {
      logger->HaveForked();
      logger->SetSettlesAtEnd(false);
      ZnLog::SetProcInfo(LU("se" + std::to_string(child)));
      Log1004(child);
      Log8410(LU("bob"), LU("invalid password"), Address(9, 1234));
      std::exit(0);
      return 1;
    });
    ASSERT_TRUE(WIFEXITED(status));
    fake_now += 10;
  }
  std::string reports;
  for (int child = 0; child < 3; ++child) {
    reports += "<t>se" + std::to_string(child) + "\t\nRyk Quillfen(3.0) ERROR:\n connection/request/badtype\nDidn't "
               "understand connection request packet type (" + std::to_string(child) +
               "), expected 128.\nThe connection failed.\nCheck machines are using supported network protocols.\n";
  }
  EXPECT_EQ(Reports(), reports);

  // The second ends: the next process to log writes both counts.
  fake_now += 1000;
  Log0006();
  EXPECT_EQ(Reports(), reports + "<t>se5678\t connection/request/badtype\tleft out 1 more of event 1004 within a second\n" +
                           "<t>se5678\t\nRyk Quillfen(3.0) ERROR:\n server/process/exit\nExiting process\n");
  EXPECT_EQ(Events(EventLog()),
            "<t>session/authentication/failure\tbob\tinvalid password\t10.0.0.9:1234\trepeated 1 more time within a "
            "second\n");

  // A process that settles at its end writes a running second's count.
  Log1004(7);
  Log1004(7);
  Log1004(7);
  Log1004(7);
  delete ZnLog::the_logger;
  const std::string all = Reports();
  const std::string count = "connection/request/badtype\tleft out 1 more of event 1004 within a second\n";
  EXPECT_NE(all.find(count, all.find(count) + 1), std::string::npos) << all;
}

}  // namespace lograte_test
