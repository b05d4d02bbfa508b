// The traffic counters: their printed form, the checkpoint and its timer,
// and what the circuits count.

#include <memory>

#include "config/generated/logevents.h"
#include "foundation/ZnOStream.h"
#include "server/tests/nbt_fixture.h"

namespace statistics_test {

using nbt::Client;
using nbt::Packet;
using nbt::TestController;
using Stats = ZnSMBServerStats;

// The members reset here are static, so a value one test leaves behind would carry into the next
// test of the same process.
class Statistics : public nbt::Environment {
 protected:
  void SetUp() override {
    Environment::SetUp();
    Stats::interval = 600;
    Stats::running = true;
    // A zeroed last checkpoint keeps the first comparison free of what an earlier test counted.
    Stats::lastCheckpoint = Stats();
  }
  void TearDown() override {
    Stats::running = true;
    Environment::TearDown();
  }
  std::string EventLog() {
    // Lines still buffered in the logger would be missing from the file, so they are flushed
    // before it is read.
    if (ZnLog::the_logger) ZnLog::the_logger->Flush();
    return nbt::ReadFile(diag + "/se" + std::to_string(getpid()) + ".log");
  }
  // Counts over the whole log, so a test has to compare two results to see what one Dump added.
  // The search resumes one character after a hit and so does not find the same hit again.
  size_t Checkpoints() {
    const std::string log = EventLog();
    size_t n = 0;
    for (size_t at = log.find("statistics/checkpoint/success"); at != std::string::npos;
         at = log.find("statistics/checkpoint/success", at + 1))
      ++n;
    return n;
  }
};

TEST_F(Statistics, PrintedForm) {
  Stats stats;
  // Each counter gets its place in the list as its value, so a counter printed out of order shows
  // up. The first one then prints 1 - 3 = -2, and the same bits 0xFFFFFFFF print as 4294967295 in
  // third place but as -1 in seventh: the sign depends on the counter.
  for (int i = 0; i < Stats::kCounters; ++i) stats[Stats::Counter(i)] = uint32_t(i + 1);
  stats.Count(Stats::kCircuitsInUse, -3);
  stats[Stats::kDataSize] = 0xFFFFFFFFu;
  stats[Stats::kBytesSent] = 0xFFFFFFFFu;
  ZnOSStream text;
  text << stats;
  EXPECT_TRUE(ZnUniString(text) == ZnUniString("-2 2 4294967295 4 5 6 -1 8 9 10 11 12"));
}

TEST_F(Statistics, CheckpointLogsOnlyChanges) {
  Load("[smbserver/server/diagnostics/filter={(statistics/*)}]\n");
  server_stats.Dump();
  EXPECT_EQ(Checkpoints(), 1u);
  // Let the logging itself settle the program break, then nothing changes.
  server_stats.Dump();
  server_stats.Dump();
  // The number settled on is measured, not assumed, as the two dumps before it may or may not have
  // logged.
  const size_t settled = Checkpoints();
  server_stats.Dump();
  server_stats.Dump();
  EXPECT_EQ(Checkpoints(), settled);
  // Counters 1 and 2 are not compared; any other is.
  server_stats.Count(Stats::kCircuitsInUse, 5);
  server_stats.Dump();
  EXPECT_EQ(Checkpoints(), settled);
  server_stats.Count(Stats::kPacketsReceived, 7);
  server_stats.Dump();
  EXPECT_EQ(Checkpoints(), settled + 1);
  const std::string log = EventLog();
  // Only the text from the last checkpoint on is looked at. It carries the 5 circuits although
  // that change alone logged nothing, and the 7 packets stand fourth of twelve, followed by eight
  // zeros.
  const std::string last = log.substr(log.rfind("statistics/checkpoint/success"));
  EXPECT_NE(last.find("\t5 "), std::string::npos) << last;
  EXPECT_NE(last.find(" 7 0 0 0 0 0 0 0 0\n"), std::string::npos) << last;
}

TEST_F(Statistics, TimerReadsTheIntervalAndStops) {
  const std::string profile = root + "/current.prf";
  Load("[smbserver/server/diagnostics/statsrate={(0)}]\n");
  TestController loop;
  const unsigned int before = loop.TimeoutCount();

  // A rate that fails its lookup keeps the interval in force.
  server_stats.ItsTime(nullptr, ZnEvent::Happened, &loop);
  EXPECT_EQ(Stats::interval, 600u);
  // A tick called by hand uses up no timeout but registers the next one, so each such call adds
  // one to the count.
  EXPECT_EQ(loop.TimeoutCount(), before + 1);

  // A changed profile is reloaded at the tick and its rate used from then.
  std::string text = nbt::ReadFile(profile);
  text.replace(text.find("{(0)}"), 5, "{(1)}");
  // Both rates are equally long, so the added newline makes the file differ in size as well as in
  // content.
  nbt::WriteFile(profile, text + "\n");
  server_stats.ItsTime(nullptr, ZnEvent::Happened, &loop);
  EXPECT_EQ(Stats::interval, 1u);
  EXPECT_EQ(loop.TimeoutCount(), before + 2);

  // The registered tick comes back by itself.
  const ZnTimeVal first = Stats::lastCheckpointTime;
  EXPECT_TRUE(loop.RunUntil([&] { return !(Stats::lastCheckpointTime == first); }, 3000));
  // The tick that fired was taken off the loop and registered its successor, so the count stays
  // where it was.
  EXPECT_EQ(loop.TimeoutCount(), before + 2);
  StopServerStats();
  // The count is taken after the stop, so the check below sees only what the last tick registers,
  // which must be nothing.
  const unsigned int stopped = loop.TimeoutCount();
  server_stats.ItsTime(nullptr, ZnEvent::Happened, &loop);
  EXPECT_EQ(loop.TimeoutCount(), stopped);
}

// What a connection does to the counters, by how it ends.
TEST_F(Statistics, CircuitCounters) {
  struct Case {
    const char* name;
    std::string profile;
    ZnNetBIOSControllerTCPIP::Role role;
    std::string input;
    // Changes of circuits in use, accepted, immediate shutdowns,
    // established, pending.
    int circuits, accepted, immediate, established, pending;
  };
  // Circuits in use is 1 only in the row whose session stays open; a retargeted call counts as
  // established yet leaves no circuit.
  const std::vector<Case> cases = {
      {"refused by the access list", "[smbserver/netbios/ip/connectionmanager/accesses={(*:*:0)}]\n",
       ZnNetBIOSControllerTCPIP::sessionEngine, "", 0, 1, 1, 0, 0},
      {"retargeted", std::string("[smbserver/netbios/ip/connectionmanager/redirectpatterns={}]\n"),
       ZnNetBIOSControllerTCPIP::connectionManager, nbt::SessionRequest(), 0, 1, 0, 1, 0},
      {"refused request", "", ZnNetBIOSControllerTCPIP::sessionEngine, Packet(0x85, ""), 0, 1, 1, 0, 1},
      {"established", "", ZnNetBIOSControllerTCPIP::sessionEngine, nbt::SessionRequest(), 1, 1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The explicit length keeps the NUL that ends the entry; built from the bare literal the
    // string would stop at five characters.
    nbt::WriteFile(sessionFile, std::string("*:139\0", 6));
    Load(c.profile);
    // Starting from zero lets the columns of the table be compared as plain values.
    server_stats = Stats();
    {
      TestController controller;
      controller.LoadRedirectPatterns();
      ASSERT_EQ(controller.Serve(c.role, ZnInetAddr(127, 0, 0, 1), 0), 1);
      Client client(controller.ListeningAddress().GetPort());
      ASSERT_TRUE(client.Send(controller, c.input));
      // Every row expects one accepted connection, so this condition can be met even where the
      // connection is refused afterwards.
      controller.RunUntil([&] { return server_stats[Stats::kConnectionsAccepted] == 1; });
      client.Await(controller, 100, 300);
      // The signed cast makes a counter that fell below zero show as a small negative number
      // rather than a huge one.
      EXPECT_EQ(int32_t(server_stats[Stats::kCircuitsInUse]), c.circuits);
      EXPECT_EQ(int32_t(server_stats[Stats::kConnectionsAccepted]), c.accepted);
      EXPECT_EQ(int32_t(server_stats[Stats::kImmediateShutdowns]), c.immediate);
      EXPECT_EQ(int32_t(server_stats[Stats::kSessionsEstablished]), c.established);
      EXPECT_EQ(int32_t(server_stats[Stats::kPendingRequests]), c.pending);
      EXPECT_EQ(server_stats[Stats::kPacketsReceived], c.input.empty() ? 0u : 1u);
      EXPECT_EQ(server_stats[Stats::kBytesReceived], uint32_t(c.input.size()));
    }
    // The block above has already destroyed the client and controller, so nothing of this row
    // still runs when its configuration and logger go. The next row loads its own.
    ZnSMBConfig::Uninitialise();
    delete ZnLog::the_logger;
  }
}

}  // namespace statistics_test
