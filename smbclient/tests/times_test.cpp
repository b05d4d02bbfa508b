// The client's time conversions, checked against Python's datetime in the
// zones a server may announce and under an explicit host TZ; the NT time's
// edges; UNC names; the share, file and printer objects.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "smbclient/ZnSMBCDateTime.h"
#include "smbclient/ZnSMBCObjects.h"
#include "smbclient/ZnSMBClientUtils.h"
#include "wire/ZnSMBCTimes.h"

namespace times_test {

// Checks the time conversions, the UNC helpers and the share, file and printer objects. For DOS
// times and display times a test writes a Python script, runs it through Python() and compares the
// printed lines with the client's results; the other tests hold their expected values themselves.
// DOS conversions get their zone as an argument, while PrettyTime depends on the process's TZ,
// which HostZone sets and restores. kE is the 1601-to-1970 gap in 100 ns ticks, from which the NT
// time cases are measured.
constexpr uint64_t kE = 116444736000000000ULL;

// Runs a Python script and returns what it printed.
std::string Python(const std::string& script) {
  char path[] = "/tmp/qln-times-XXXXXX";
  const int fd = mkstemp(path);
  // A failure gives an empty string, which callers notice as missing output lines.
  if (fd < 0) return "";
  const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  std::string out;
  if (written) {
    const std::string command = std::string("/usr/bin/python3 ") + path;
    FILE* p = popen(command.c_str(), "r");
    if (p != nullptr) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
      pclose(p);
    }
  }
  unlink(path);
  return out;
}

// A host zone for one test: TZ set, and put back afterwards.
class HostZone {
 public:
  explicit HostZone(const char* tz) {
    // The old value is copied before setenv, which may overwrite the storage getenv points to;
    // had_ keeps an unset TZ apart from an empty one.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // The C library keeps the zone it last read, so a changed TZ needs tzset, here and again on
    // restoring.
    tzset();
  }
  ~HostZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

const uint32_t kTimes[] = {
    315532800,   // 1980-01-01 00:00:00 UTC
    315532799,   // the second before: 1979 in UTC and zones to the west
    315619199,   // 1980-01-01 23:59:59 UTC
    896720401,   // an odd second
    1616893199,  // the hour before Europe's 2021 switch to summer time
    1616893200,  // the switch
    1635642000,  // and back (2021-10-31 01:00 UTC)
    951782400,   // 2000-02-29
    0x7FFFFFFF,  // the last 31-bit second
    0xFFFFFFFE,  // the last even 32-bit second
    0xFFFFFFFF,  // the last 32-bit second (2106-02-07 06:28:15 UTC)
};
// Minutes west of UTC, so east is negative: 300 is UTC-5, -570 is UTC+9:30, -840 is UTC+14 and 720
// is UTC-12. Python counts east as positive, hence the minus before west in the script.
const int32_t kZones[] = {0, 300, -60, -570, 480, -840, 720};

TEST(ClientTimes, DosDateAndTimeMatchPythonInEveryZone) {
  std::ostringstream script;
  script << "import datetime\n"
         << "for t, west in [";
  for (const uint32_t t : kTimes) {
    for (const int32_t z : kZones) script << "(" << t << "," << z << "),";
  }
  script << "]:\n"
         << "  d = datetime.datetime.fromtimestamp(t, datetime.timezone(datetime.timedelta(minutes=-west)))\n"
         << "  print(t, west, d.year, d.month, d.day, d.hour, d.minute, d.second)\n";
  std::istringstream lines(Python(script.str()));
  uint64_t t;
  int32_t west;
  int year, month, day, hour, minute, second;
  size_t checked = 0;
  while (lines >> t >> west >> year >> month >> day >> hour >> minute >> second) {
    ++checked;
    const ZnTimeVal when(static_cast<uint32_t>(t), 0);
    ZnSMBCDate date;
    ZnSMBCTime time;
    date.FromTimeVal(when, west);
    time.FromTimeVal(when, west);
    const std::string where = std::to_string(t) + " in " + std::to_string(west);
    // The DOS year cannot go below 1980, so an earlier one is held at 0 while month and day stay:
    // 315532799 in zone 0 gives year 0, month 12, day 31.
    EXPECT_EQ(date.year(), year < 1980 ? 0 : year - 1980) << where;
    EXPECT_EQ(date.month(), month) << where;
    EXPECT_EQ(date.day(), day) << where;
    EXPECT_EQ(time.hours(), hour) << where;
    EXPECT_EQ(time.minutes(), minute) << where;
    EXPECT_EQ(time.twosecs(), second / 2) << where;
    if (year < 1980) continue;
    // Read back, date plus time: the same second, odd seconds rounded down.
    const uint64_t back = uint64_t{date.AsTimeVal(west).Seconds()} + time.AsTimeVal().Seconds();
    // Zones are whole minutes, so the local second is odd exactly when t is, and clearing the low
    // bit of t matches the halving: 59 seconds become 29 steps and read back as 58.
    EXPECT_EQ(back, t & ~uint64_t{1}) << where;
    // The wire words read back through the shared arithmetic.
    const uint16_t words[2] = {static_cast<uint16_t>(date.Where()[0] | date.Where()[1] << 8),
                               static_cast<uint16_t>(time.Where()[0] | time.Where()[1] << 8)};
    EXPECT_EQ(ZnDosTime::ToSeconds(ZnDosTime::FromWords(words[0], words[1]), west), t & ~uint64_t{1}) << where;
  }
  // Without this an empty Python result would pass with nothing compared: 11 times in 7 zones must
  // give 77 lines.
  EXPECT_EQ(checked, std::size(kTimes) * std::size(kZones));
}

TEST(ClientTimes, DosFieldsCarryAndSaturate) {
  struct Case {
    ZnDosTime::Fields f;
    int32_t west;
    uint32_t seconds;
  };
  // The fields are years since 1980, month, day, hours, minutes and two-second steps. Month 13 of
  // 1980 lies 366 days after January 1: 315532800 + 31622400 = 347155200. All zeros step back to
  // December 1979 and then to the day before its first, November 30. Results past 32 bits stop at
  // UINT32_MAX.
  const Case cases[] = {
      {{0, 1, 1, 0, 0, 0}, 0, 315532800},    // 1980-01-01
      {{0, 13, 1, 0, 0, 0}, 0, 347155200},   // month 13: January 1981
      {{1, 3, 0, 0, 0, 0}, 0, 352166400},    // day 0: 1981-02-28
      {{20, 2, 30, 0, 0, 0}, 0, 951868800},  // 2000-02-30 is 2000-03-01
      {{0, 1, 1, 31, 63, 31}, 0, 315532800 + 31 * 3600 + 63 * 60 + 62},
      {{0, 1, 1, 0, 0, 0}, -840, 315532800 - 840 * 60},
      {{127, 12, 31, 23, 59, 29}, 0, UINT32_MAX},   // 2107: past 32 bits
      {{126, 2, 7, 6, 28, 7}, 0, 0xFFFFFFFE},       // 2106-02-07 06:28:14
      {{0, 0, 0, 0, 0, 0}, -60, 312768000 - 3600},  // 1979-11-30 00:00 an hour east
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZnDosTime::ToSeconds(c.f, c.west), c.seconds) << c.f.year << "-" << c.f.month << "-" << c.f.day;
  }
  // 6000000 minutes east take 360000000 seconds off 315532800, which would be negative.
  EXPECT_EQ(ZnDosTime::ToSeconds({0, 1, 1, 0, 0, 0}, -6000000), 0u);  // before 1970: 0
}

TEST(ClientTimes, ZeroMeansNoTime) {
  ZnSMBCDate date;
  // A zero ZnTimeVal means no time rather than 1970-01-01, so the zone must not shift it into a
  // date.
  date.FromTimeVal(ZnTimeVal(), 300);
  EXPECT_EQ(date.day() + date.month() + date.year(), 0);
  EXPECT_EQ(date.AsTimeVal(300), ZnTimeVal());
  date.day(1);
  date.month(1);
  EXPECT_EQ(date.AsTimeVal(0), ZnTimeVal(315532800, 0));
  ZnSMBCTime time;
  time.FromTimeVal(ZnTimeVal(49559, 0), 0);  // 13:45:59
  EXPECT_EQ(time.hours(), 13);
  EXPECT_EQ(time.minutes(), 45);
  EXPECT_EQ(time.twosecs(), 29);
  EXPECT_EQ(time.AsTimeVal(), ZnTimeVal(49558, 0));
  EXPECT_TRUE(time.IsDirty());
}

TEST(ClientTimes, NTTimeEdges) {
  struct Case {
    uint64_t value;
    ZnTimeVal time;
  };
  // Ticks below a microsecond are dropped: 10000015 past kE is 1 second and 15 ticks, which reads
  // as 1 microsecond. Values up to kE read as no time, and seconds beyond 32 bits stop at
  // 0xFFFFFFFF with microseconds 0.
  const Case reads[] = {{0, ZnTimeVal()},
                        {kE - 1, ZnTimeVal()},
                        {kE, ZnTimeVal()},
                        {kE + 10000015, ZnTimeVal(1, 1)},
                        {kE + uint64_t{0xFFFFFFFF} * 10000000 + 9999999, ZnTimeVal(0xFFFFFFFF, 999999)},
                        {kE + uint64_t{0x100000000} * 10000000, ZnTimeVal(0xFFFFFFFF, 0)},
                        {UINT64_MAX, ZnTimeVal(0xFFFFFFFF, 0)}};
  for (const Case& c : reads) {
    ZnSMBCTimeDCE t;
    t.time(c.value);
    EXPECT_EQ(t.AsTimeVal(), c.time) << c.value;
  }
  ZnSMBCTimeDCE t;
  t.FromTimeVal(ZnTimeVal(1, 1));
  EXPECT_EQ(t.time(), kE + 10000010);
  t.FromTimeVal(ZnTimeVal());
  // Zero is written as 0 and not as kE, so no time stays no time when read back.
  EXPECT_EQ(t.time(), 0u);
  t.FromTimeVal(ZnTimeVal(0xFFFFFFFF, 999999));
  EXPECT_EQ(t.time(), kE + uint64_t{0xFFFFFFFF} * 10000000 + 9999990);
  // The server's copy is the same arithmetic.
  EXPECT_EQ(SMB_TIME_DCE(ZnTimeVal(1, 1)).Value(), kE + 10000010);
}

TEST(ClientTimes, PrettyTimeInTheHostZone) {
  // Set before any conversion and inherited by the Python child, so both sides use one zone. POSIX
  // offsets count west, so CET-1 is an hour east of UTC, with summer time from the last Sunday of
  // March to that of October.
  const HostZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  ZnTimeVal now;
  now.now();
  // The current time is there to take the hour-and-minute form; the fixed values fall on other
  // days and print as dates, 1047168000 as 09/03/03.
  const uint32_t times[] = {now.Seconds(), 1047168000 /* 2003-03-09 */, 1616893199, 1616893200, 1635642000, 315532800,
                            0xFFFFFFFF};
  std::ostringstream script;
  script << "import time\n"
         << "now = time.localtime()\n"
         << "for t in [";
  for (const uint32_t t : times) script << t << ",";
  script << "]:\n"
         << "  lt = time.localtime(t)\n"
         << "  if lt[:3] == now[:3]: print('%02d:%02d' % (lt.tm_hour, lt.tm_min))\n"
         << "  else: print('%02d/%02d/%02d' % (lt.tm_mday, lt.tm_mon, lt.tm_year % 100))\n";
  std::istringstream lines(Python(script.str()));
  std::string want;
  for (const uint32_t t : times) {
    ASSERT_TRUE(lines >> want) << t;
    ZnUniString text("unchanged");
    EXPECT_EQ(ZnSMBClientUtils::PrettyTime(ZnTimeVal(t, 0), text), 1);
    EXPECT_EQ(text, ZnUniString(want.c_str())) << t;
  }
}

TEST(ClientUtils, DecodeUNC) {
  struct Case {
    const char* unc;
    int result;
    const char* server;
    const char* share;
    const char* uncShare;
    const char* path;
  };
  // Either slash separates, and paths come back with backslashes. A third leading separator ends
  // an empty server name, so the next part becomes the share; a doubled one after the server gives
  // an empty share. A single leading separator, or nothing after the pair, returns 0.
  const Case cases[] = {
      {"//srv/docs/a/b.txt", 1, "srv", "docs", "\\\\srv\\docs", "\\a\\b.txt"},
      {"\\\\srv\\docs", 1, "srv", "docs", "\\\\srv\\docs", ""},
      {"\\\\srv", 1, "srv", "", "", ""},
      {"\\\\srv\\", 1, "srv", "", "", ""},
      {"\\/srv/lp/", 1, "srv", "lp", "\\\\srv\\lp", "\\"},
      {"\\\\\\srv", 1, "", "srv", "\\\\\\srv", ""},
      {"\\\\srv\\\\x", 1, "srv", "", "\\\\srv\\", "\\x"},
      {"\\srv\\docs", 0, "", "", "", ""},
      {"srv", 0, "", "", "", ""},
      {"//", 0, "", "", "", ""},
      {"", 0, "", "", "", ""},
  };
  for (const Case& c : cases) {
    // Seeded so that an output left untouched is caught: failure has to empty all four.
    ZnUniString server("x"), share("x"), uncShare("x"), path("x");
    EXPECT_EQ(ZnSMBClientUtils::DecodeUNC(ZnUniString(c.unc), server, share, uncShare, path), c.result) << c.unc;
    EXPECT_EQ(server, ZnUniString(c.server)) << c.unc;
    EXPECT_EQ(share, ZnUniString(c.share)) << c.unc;
    EXPECT_EQ(uncShare, ZnUniString(c.uncShare)) << c.unc;
    EXPECT_EQ(path, ZnUniString(c.path)) << c.unc;
  }
  ZnUniString unc;
  EXPECT_EQ(ZnSMBClientUtils::EncodeUNC("srv", "IPC$", "", unc), 1);
  EXPECT_EQ(unc, ZnUniString("\\\\srv\\IPC$"));
  ZnSMBClientUtils::EncodeUNC("srv", "IPC$", "/x/y", unc);
  // The reused output is replaced rather than appended to, and slashes in the path become
  // backslashes.
  EXPECT_EQ(unc, ZnUniString("\\\\srv\\IPC$\\x\\y"));
}

TEST(ClientObjects, TreeFileAndPrinterObjects) {
  const ZnMachine server(ZnUniString("fileserver"), ZnMachine::kServer);
  const ZnSMBCTreeObject tree(server, ZnUniString("public"));
  EXPECT_EQ(tree.sharename, ZnUniString("PUBLIC"));
  EXPECT_EQ(tree.UNCShare(), ZnUniString("\\\\FILESERVER\\PUBLIC"));
  EXPECT_EQ(tree.tid, 0xFFFF);
  EXPECT_EQ(tree.service, kZnSMBCServiceUnknown);
  const std::map<std::string, uint32_t> services = {{"A:", 0},    {"LPT1:", 1}, {"COMM", 2}, {"IPC", 3},
                                                    {"?????", 4}, {"a:", 4},    {"IPC$", 4}, {"", 4}};
  for (const auto& [text, service] : services) {
    EXPECT_EQ(ZnSMBCTreeObject::ServiceType(ZnUniString(text.c_str())), service) << text;
    if (service != 4 || text == "?????") {
      EXPECT_EQ(ZnSMBCTreeObject::ServiceString(service), ZnUniString(text.c_str()));
    }
  }
  EXPECT_EQ(ZnSMBCTreeObject::ServiceString(99), ZnUniString("?????"));

  // The object takes the clock when it is built, so readings before and after must bracket its
  // time.
  ZnTimeVal before;
  before.now();
  const ZnSMBCFileObject file(tree, ZnUniString("\\a.txt"), 2);
  ZnTimeVal after;
  after.now();
  EXPECT_EQ(file.fid, 0xFFFF);
  EXPECT_EQ(file.open, 0u);
  EXPECT_EQ(file.sharename, ZnUniString("PUBLIC"));
  EXPECT_EQ(file.createtime, file.modtime);
  EXPECT_EQ(file.accesstime, file.modtime);
  EXPECT_LE(before, file.modtime);
  EXPECT_LE(file.modtime, after);
  EXPECT_TRUE(file.attribs.IsDirty());
  const ZnSMBCDirectoryObject dir(tree, ZnUniString("\\d"), 0);
  EXPECT_EQ(dir.attribs.directory(), 1);

  ZnSMBCFileObject big = file;
  // The cast comes before the addition; in 32 bits the sum would wrap to 9.
  big.size = uint64_t{0xFFFFFFFF} + 10;  // 64 bits inside
  EXPECT_EQ(big.size, 0x100000009ULL);

  ZnSMBCPrinterObject printer;
  const char* texts[] = {"<Active>", "<Paused>", "", ""};
  for (uint32_t status = 0; status < 4; ++status) {
    printer.status = status;
    EXPECT_EQ(printer.PrinterStatusString(), ZnUniString(texts[status]));
  }
}

}  // namespace times_test
