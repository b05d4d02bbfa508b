// The WINS server handler inside a name server on a fake clock: start-up
// with static names from the profile and a winsdbase left by an earlier run,
// the expiry passes that follow, the dump schedule, and the database written
// at shut-down and reloaded by the next start.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/ZnLog.h"
#include "config/ZnSMBConfig.h"
#include "foundation/ZnFileDump.h"
#include "netbios/ZnNameServer.h"
#include "netbios/ZnNameServerHost.h"
#include "netbios/ZnWINSDump.h"
#include "netbios/ZnWinsServer.h"
#include "netbios/ZnWinsServerStore.h"
#include "netbios/tests/nameserver_fixture.h"
#include "netbios/tests/nbtns_fake_loop.h"

namespace wins_handler_test {
namespace {

const std::string kKey = "smbserver/netbios/ip/naming/wins/server/";
const ZnInetAddr kHostB(10, 1, 0, 2);
const ZnInetAddr kSource(10, 1, 0, 50);

std::string Text(const ZnUniString& u) {
  std::string s;
  for (uint32_t i = 0; i < u.Length(); ++i) s.push_back(static_cast<char>(u.CharAt(i)));
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using Host = nbtns_fake_loop::LoopHost;

ZnWINSEntry Dynamic(const char* text, uint8_t type, bool group, const ZnInetAddr& address, uint32_t expiry,
                    const ZnInetAddr& source = kSource) {
  ZnWINSEntry e(ZnName(ZnUniString(text), static_cast<ZnMachine::nameType>(type), group), address, source, 1, false);
  e.created = ZnTimeVal(expiry, 0);
  return e;
}

class WinsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(nameserver_fixture::MakeScratchErrorLog("qlnwinsh", dir_, logger_));
    ZnNameServer::shutDown = false;
  }
  void TearDown() override {
    server_.reset();
    ZnSMBConfig::Uninitialise();
    delete ZnLog::the_logger;
    ZnLog::the_logger = nullptr;
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  // Loads a profile with the WINS server on and these static items, then
  // makes the name server and initialises its WINS server.
  void Start(const std::vector<std::string>& statics) {
    std::string list = "{";
    for (const auto& item : statics) list += "(" + item + ")";
    list += "}";
    const std::string profile = dir_ + "/current.prf";
    std::ofstream(profile, std::ios::binary | std::ios::trunc)
        << "[" << kKey << "run={(1)}]\n[" << kKey << "static=" << list << "]\n";
    ASSERT_EQ(ZnSMBConfig::Initialise(ZnUniString(profile.c_str()), ZnUniString("")), 1)
        << Text(ZnSMBConfig::lasterror);
    ZnNameServer::shutDown = false;
    server_ = std::make_unique<ZnNameServer>(host_);
    server_->namingDir = ZnUniString(dir_.c_str());
    Wins().Initialise();
    ASSERT_TRUE(Wins().Running());
  }
  // Shuts the name server down as qlnd does at SIGTERM.
  void Stop() {
    ZnNameServer::shutDown = true;
    Wins().ShutDown();
    server_.reset();
    ZnSMBConfig::Uninitialise();
  }
  ZnWinsServer& Wins() { return server_->WinsServer(); }

  // "NAME<type>" with its addresses' last bytes, "s" for a static entry.
  std::vector<std::string> Listing() {
    std::vector<std::string> out;
    for (const auto& node : Wins().Database().Entries()) {
      const ZnWINSEntry& e = node.entry;
      std::string s = Text(e.TrimmedName()) + "<" + std::to_string(e.Type()) + ">";
      for (uint32_t i = 0; i < e.addresses.Length(); ++i) {
        s += ":" + std::to_string(Member(i, e.addresses)->AsUint32() & 0xFF);
      }
      if (e.IsStatic()) s += " s";
      out.push_back(s);
    }
    return out;
  }
  // A winsdbase as an earlier run would have left it.
  void WriteDump(const std::vector<ZnWINSEntry>& entries) {
    ZnWINSEntryTable table;
    for (const auto& e : entries) table.Append(e);
    ZnWINSDatabaseDump dump;
    ZnWINSStore::DumpOf(table, dump);
    ASSERT_TRUE(ZnFileDump(ZnUniString((dir_ + "/winsdbase").c_str())).Dump(dump.Where(), dump.HowBig()));
  }
  std::string Errors() {
    logger_->Flush();
    return ReadFile(dir_ + "/error.log");
  }

  Host host_;
  std::unique_ptr<ZnNameServer> server_;
  std::string dir_;
  ZnLog* logger_ = nullptr;
};

TEST_F(WinsHandlerTest, StaticNamesFromTheProfile) {
  Start({"PAIR<20>:0:1:10.1.0.7,10.1.0.8", "PAIR:0:2:10.1.0.9", "WG<1C>:1:0:10.1.0.5", "WG<1C>:1:0:10.1.0.6",
         "WG<1C>:0:0:10.1.0.4", "HALF:1", "NOWHERE<20>:0:0:", "DC<00>:0:1:10.1.0.3", "<1B>:0:1:10.1.0.3"});
  // A static name holds both hosts in order; the first definition of a name
  // wins, with a report only when the kinds clash or a unique one repeats.
  // A trailing escape is the type, even <00>.
  const std::vector<std::string> statics{"PAIR<32>:7:8 s", "WG<28>:5 s", "DC<0>:3 s"};
  EXPECT_EQ(Listing(), statics);
  const std::string errors = Errors();
  EXPECT_NE(errors.find("PAIR:0:2:10.1.0.9"), std::string::npos) << errors;
  EXPECT_NE(errors.find("WG<1C>:0:0:10.1.0.4"), std::string::npos) << errors;
  EXPECT_NE(errors.find("HALF:1"), std::string::npos) << errors;
  EXPECT_NE(errors.find("<1B>"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("WG<1C>:1:0:10.1.0.6"), std::string::npos) << errors;
}

TEST_F(WinsHandlerTest, ReloadKeepsStaticNamesAndTheFirstRecordAndExpiresOnTime) {
  const uint32_t now = static_cast<uint32_t>(host_.loop.now.Seconds());
  WriteDump({Dynamic("HOSTB", 0x20, false, kHostB, now + 100),
             // A static name of the profile wins over a dumped record of it.
             Dynamic("PAIR", 0x20, false, ZnInetAddr(10, 1, 0, 99), now + 100),
             Dynamic("STALE", 0x20, false, ZnInetAddr(10, 1, 0, 3), now - 10),
             Dynamic("GRP", 0x1C, true, ZnInetAddr(10, 1, 0, 4), now + 200),
             Dynamic("GRP", 0x1C, true, ZnInetAddr(10, 1, 0, 5), now + 200),
             // Statics come from the profile only.
             Dynamic("SNEAK", 0x20, false, ZnInetAddr(10, 1, 0, 6), now + 100, ZnInetAddr())});
  Start({"PAIR<20>:0:1:10.1.0.7,10.1.0.8"});
  EXPECT_EQ(Listing(), (std::vector<std::string>{"PAIR<32>:7:8 s", "HOSTB<32>:2", "STALE<32>:3", "GRP<28>:4"}));

  // The first pass after start-up drops what expired while the server was
  // down; an entry due exactly now stays until the pass after.
  host_.loop.AdvanceMs(0);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"PAIR<32>:7:8 s", "HOSTB<32>:2", "GRP<28>:4"}));
  host_.loop.AdvanceMs(100 * 1000);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"PAIR<32>:7:8 s", "HOSTB<32>:2", "GRP<28>:4"}));
  host_.loop.AdvanceMs(1000);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"PAIR<32>:7:8 s", "GRP<28>:4"}));
  // Static entries outlive every pass.
  host_.loop.AdvanceMs(100 * 1000);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"PAIR<32>:7:8 s"}));
}

TEST_F(WinsHandlerTest, ShutDownWritesTheDatabaseTheNextStartReloads) {
  const uint32_t now = static_cast<uint32_t>(host_.loop.now.Seconds());
  Start({"PAIR<20>:0:1:10.1.0.7,10.1.0.8"});
  // Written at start-up already, before any registration.
  EXPECT_NE(ReadFile(dir_ + "/winsdbase").find("PAIR"), std::string::npos);
  Wins().Database().Append(Dynamic("HOSTB", 0x20, false, kHostB, now + 3600));
  Stop();
  const std::string dump = ReadFile(dir_ + "/winsdbase");
  ASSERT_NE(dump.find("HOSTB"), std::string::npos);

  host_.loop.AdvanceMs(60 * 1000);
  Start({"PAIR<20>:0:1:10.1.0.7,10.1.0.8"});
  EXPECT_EQ(Listing(), (std::vector<std::string>{"PAIR<32>:7:8 s", "HOSTB<32>:2"}));
  const ZnWINSEntry& b = Wins().Database().Entries().back().entry;
  EXPECT_EQ(b.created.Seconds(), now + 3600);
  EXPECT_EQ(b.source, kSource);
}

TEST_F(WinsHandlerTest, DumpsAtStartThenAtGrowingIntervals) {
  Start({"PAIR<20>:0:1:10.1.0.7,10.1.0.8"});
  const std::string path = dir_ + "/winsdbase";
  ASSERT_EQ(unlink(path.c_str()), 0) << "no dump at start-up";
  uint32_t elapsed = 0;
  for (uint32_t minute : {1u, 4u, 9u, 16u, 25u, 36u, 48u, 60u, 72u}) {
    host_.loop.AdvanceMs((minute * 60 - 1 - elapsed) * 1000);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "a dump before minute " << minute;
    host_.loop.AdvanceMs(1000);
    elapsed = minute * 60;
    EXPECT_EQ(unlink(path.c_str()), 0) << "no dump at minute " << minute;
  }
}

}  // namespace
}  // namespace wins_handler_test
