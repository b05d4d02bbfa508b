// The workgroup import from one partner: what a pull asks for and keeps,
// when the copy counts as current, and the partner answers that must not
// break it.

#include <gtest/gtest.h>

#include "browser/tests/intranet_partner.h"

namespace intranet_replicate_test {
namespace {

using intranet_partner::Answer;
using intranet_partner::Entry;
using intranet_partner::kC;
using intranet_partner::kPartnerB;
using intranet_partner::Narrow;

const ZnInetAddr kLanBroadcast(192, 168, 1, 255);
const ZnInetAddr kD(10, 0, 2, 21);

// The name spells the address of kPartnerB in hex: 0A 00 02 05 is 10.0.2.5. Its three trailing
// spaces count, because Partner looks up the asked domain by exact string and the tests script the
// workgroup list under this padded name.
ZnMachine Exchange() {
  ZnMachine m(ZnUniString("QLN#0A000205   "), ZnMachine::kWorkgroupExport);
  // kPartnerB is const, so the port is set on a copy.
  ZnInetAddr a = kPartnerB;
  a.Port(139);
  m.Name(a);
  return m;
}

// Member order matters: clock_ points at now_ and partner_ works on loop_, so those two must be
// built before and destroyed after their users. The callback writes to outcomes_ and
// sleepingAtResult_, which are declared after partner_, so it must not run while partner_ is being
// constructed or destroyed.
class ImportPull : public ::testing::Test {
 protected:
  ImportPull()
      : clock_(&now_), partner_(&loop_, Exchange(), kLanBroadcast, [this](ZnGroupReplicate& r, bool ok) {
          outcomes_.push_back(ok);
          // Taken inside the callback, to show that the replicator is already back to sleeping
          // when it reports.
          sleepingAtResult_ = r.Sleeping();
        }) {}

  std::vector<std::string> Names(const ZnGroupReplicate::Servers* list) {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    // The iterator takes a non-const list, but the loop only reads. It stands before the first
    // entry until it++ moves it, so an empty list gives no names.
    ZnDListIterator<ZnSMBCServerObject> it(const_cast<ZnGroupReplicate::Servers&>(*list));
    while (it++) out.push_back(Narrow(it.Current()->name));
    return out;
  }

  // Clock reads this through a pointer, so assigning a new value moves the replicator's time at
  // once.
  ZnTimeVal now_{500000, 0};
  intranet_partner::Clock clock_;
  intranet_partner::Loop loop_;
  intranet_partner::Partner partner_;
  std::vector<bool> outcomes_;
  bool sleepingAtResult_ = false;
};

// WG2 and wg2 count as one workgroup under the first spelling, while the server lists are asked
// for in lower case. Four entries thus lead to three server calls. Broken has no scripted answer,
// so Partner gives it an empty list.
TEST_F(ImportPull, CopiesWorkgroupsThenEachServerListOnce) {
  // Before any pull the copy is current but holds nothing.
  ZnInetAddr address;
  EXPECT_TRUE(partner_.ReplicationOkay());
  EXPECT_FALSE(partner_.Replicating(ZnUniString("WG2"), kLanBroadcast));
  // Constness of the second argument picks the overload: a const or temporary address is the
  // interface of a workgroup, a plain variable receives the address of a server.
  EXPECT_FALSE(partner_.Replicating(ZnUniString("CHOST"), address));

  partner_.answers["QLN#0A000205   "] = Answer{{Entry("WG2"), Entry("wg2"), Entry("Quiet"), Entry("Broken")}};
  partner_.answers["wg2"] = Answer{{Entry("CHOST", kC, "c"), Entry("DHOST", kD, "d"), Entry("NOADDR")}};
  // No browse server for that workgroup: an empty list, not a failed pull.
  partner_.answers["quiet"] = Answer{{}, true, ZnRAPStatus::kNoBrowserServers};
  partner_.Pull(loop_);

  EXPECT_EQ(partner_.asked, (std::vector<std::string>{"QLN#0A000205   /C0000000", "wg2/FFFFFFFF", "quiet/FFFFFFFF",
                                                      "broken/FFFFFFFF"}));
  EXPECT_EQ(outcomes_, std::vector<bool>{true});
  EXPECT_TRUE(sleepingAtResult_);
  for (bool sleeping : partner_.sleepingDuring) EXPECT_FALSE(sleeping);
  EXPECT_EQ(Names(partner_.ListOfWorkgroups()), (std::vector<std::string>{"WG2", "Quiet", "Broken"}));

  ZnGroupReplicate::Servers servers(4);
  ASSERT_TRUE(partner_.ListOfServers(ZnUniString("Wg2"), servers));
  EXPECT_EQ(Names(&servers), (std::vector<std::string>{"CHOST", "DHOST", "NOADDR"}));
  ASSERT_TRUE(partner_.ListOfServers(ZnUniString("QUIET"), servers));
  // The list still held three servers from the WG2 call, so length 0 shows that the old content is
  // replaced, not added to.
  EXPECT_EQ(servers.Length(), 0u);
  EXPECT_FALSE(partner_.ListOfServers(ZnUniString("ELSEWHERE"), servers));

  EXPECT_TRUE(partner_.Replicating(ZnUniString("wg2"), kLanBroadcast));
  EXPECT_FALSE(partner_.Replicating(ZnUniString("WG2"), ZnInetAddr(192, 168, 7, 255)));
  ASSERT_TRUE(partner_.Replicating(ZnUniString("DHOST"), address));
  EXPECT_EQ(address.AsUint32(), kD.AsUint32());
  // Server names compare exactly; an entry without an address is no answer.
  EXPECT_FALSE(partner_.Replicating(ZnUniString("dhost"), address));
  EXPECT_FALSE(partner_.Replicating(ZnUniString("NOADDR"), address));
}

// Age counts in whole seconds: 2370.999999 s is still current, 2371 s is not.
TEST_F(ImportPull, CurrentFor2370SecondsAfterTheLastPull) {
  partner_.answers["QLN#0A000205   "] = Answer{{Entry("WG2")}};
  // The pull comes 60 s after construction, so that an age counted from construction would show.
  // Current must last from 500060 to the end of second 502430.
  now_ = now_ + ZnTimeVal(60, 0);
  partner_.Pull(loop_);
  const ZnTimeVal pulled = now_;
  struct Case {
    uint32_t after;
    uint32_t micro;
    bool current;
  } cases[] = {{2370, 0, true}, {2370, 999999, true}, {2371, 0, false}};
  for (const Case& c : cases) {
    now_ = pulled + ZnTimeVal(c.after, c.micro);
    EXPECT_EQ(partner_.ReplicationOkay(), c.current) << c.after;
    // The workgroup is still held after the limit, but a stale copy no longer vouches for it.
    EXPECT_EQ(partner_.Replicating(ZnUniString("WG2"), kLanBroadcast), c.current) << c.after;
  }
}

TEST_F(ImportPull, FailuresReportAndKeepWhatArrived) {
  partner_.answers["QLN#0A000205   "] = Answer{{Entry("WG2"), Entry("WG3")}};
  partner_.answers["wg2"] = Answer{{Entry("CHOST", kC)}};
  // Status 0 makes Partner fail the call with ErrRead instead of a RAP status. By then the
  // workgroup list and the servers of WG2 have arrived.
  partner_.answers["wg3"] = Answer{{}, true, 0};
  partner_.Pull(loop_);
  EXPECT_EQ(outcomes_, std::vector<bool>{false});
  EXPECT_TRUE(partner_.Sleeping());
  EXPECT_TRUE(partner_.Replicating(ZnUniString("WG3"), kLanBroadcast));
  ZnInetAddr address;
  EXPECT_TRUE(partner_.Replicating(ZnUniString("CHOST"), address));
  ZnGroupReplicate::Servers servers(4);
  // The workgroup whose own server call failed is still known, so the lookup succeeds.
  EXPECT_TRUE(partner_.ListOfServers(ZnUniString("wg3"), servers));

  // Any other status than "no browse server" fails the pull too.
  partner_.answers["wg3"] = Answer{{}, true, 2351};
  partner_.Pull(loop_);
  EXPECT_EQ(outcomes_, (std::vector<bool>{false, false}));

  // A session that does not open leaves the copy as it was.
  partner_.openFails = true;
  // With openFails set, Pull reports the failure and returns before a list is asked for.
  partner_.Pull(loop_);
  EXPECT_EQ(outcomes_, (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(partner_.Replicating(ZnUniString("CHOST"), address));
  // Each timer event arms the next, one period on.
  EXPECT_EQ(loop_.Timers(), 1u);
}

// For wg2 one of three servers fits at first and two fit the largest buffer. That second answer
// still says "more data", yet there is no third call and the pull counts as a success.
TEST_F(ImportPull, ListsThatDoNotFitAreAskedOnceWithTheLargestBuffer) {
  Answer workgroups{{Entry("WG2"), Entry("WG3")}};
  workgroups.fits = 1;
  partner_.answers["QLN#0A000205   "] = workgroups;
  Answer big{{Entry("S1", kC), Entry("S2", kC), Entry("S3", kC)}};
  big.fits = 1;
  big.fitsLargest = 2;
  partner_.answers["wg2"] = big;
  partner_.answers["wg3"] = Answer{{Entry("S4", kD)}};
  partner_.Pull(loop_);
  EXPECT_EQ(outcomes_, std::vector<bool>{true});
  EXPECT_EQ(partner_.asked, (std::vector<std::string>{"QLN#0A000205   /C0000000", "QLN#0A000205   /C0000000 large",
                                                      "wg2/FFFFFFFF", "wg2/FFFFFFFF large", "wg3/FFFFFFFF"}));
  // Still too large with the largest buffer: what came is kept.
  ZnGroupReplicate::Servers servers(4);
  ASSERT_TRUE(partner_.ListOfServers(ZnUniString("WG2"), servers));
  EXPECT_EQ(Names(&servers), (std::vector<std::string>{"S1", "S2"}));
  ASSERT_TRUE(partner_.ListOfServers(ZnUniString("WG3"), servers));
  EXPECT_EQ(Names(&servers), (std::vector<std::string>{"S4"}));
}

// Workgroups past the cap are not asked for their servers, hence one call for the workgroup list
// plus kMaxWorkgroups. The server cap is shared: with 100 servers offered per workgroup, the lists
// of all kept workgroups add up to kMaxServers.
TEST_F(ImportPull, ManyWorkgroupsAndServersStopAtTheCaps) {
  Answer workgroups;
  for (uint32_t i = 0; i < ZnGroupReplicate::kMaxWorkgroups + 10; ++i) {
    workgroups.list.push_back(Entry(("WG" + std::to_string(i)).c_str()));
  }
  partner_.answers["QLN#0A000205   "] = workgroups;
  Answer many;
  for (uint32_t i = 0; i < 100; ++i) many.list.push_back(Entry(("S" + std::to_string(i)).c_str(), kC));
  for (uint32_t i = 0; i < ZnGroupReplicate::kMaxWorkgroups + 10; ++i) {
    partner_.answers["wg" + std::to_string(i)] = many;
  }
  partner_.Pull(loop_);
  EXPECT_EQ(outcomes_, std::vector<bool>{true});
  EXPECT_EQ(partner_.asked.size(), 1u + ZnGroupReplicate::kMaxWorkgroups);
  EXPECT_EQ(partner_.ListOfWorkgroups()->Length(), ZnGroupReplicate::kMaxWorkgroups);
  uint32_t total = 0;
  for (uint32_t i = 0; i < ZnGroupReplicate::kMaxWorkgroups; ++i) {
    ZnGroupReplicate::Servers servers(4);
    // A workgroup reached after the server cap is used up must still be found, if with an empty
    // list.
    ASSERT_TRUE(partner_.ListOfServers(ZnUniString(("wg" + std::to_string(i)).c_str()), servers));
    total += servers.Length();
  }
  EXPECT_EQ(total, ZnGroupReplicate::kMaxServers);
}

TEST(ImportPullLife, DeletingDuringAPullLeavesNoTimerAndTellsNobody) {
  ZnTimeVal now(500000, 0);
  intranet_partner::Clock clock(&now);
  intranet_partner::Loop loop;
  int told = 0;
  {
    intranet_partner::Partner partner(&loop, Exchange(), kLanBroadcast, [&](ZnGroupReplicate&, bool) { ++told; });
    partner.answers["QLN#0A000205   "] = Answer{{Entry("WG2")}};
    // The constructor has already armed the first timer.
    EXPECT_EQ(loop.Timers(), 1u);
    loop.FireFirst();
    EXPECT_EQ(partner.GetState(), ZnReplication::kOpening);
    partner.ApiCB(nullptr, ZnSMBClient::kDone);
    // The workgroup list is still being asked for.
    partner.Outstanding();
  }
  // The inner block destroyed the partner while the loop and told still live, so both can be
  // checked afterwards.
  EXPECT_EQ(loop.Timers(), 0u);
  EXPECT_EQ(told, 0);
}

}  // namespace
}  // namespace intranet_replicate_test
