// A membership's announcement timer on a fake clock, and the choice of
// reply to an announcement request.
#include <gtest/gtest.h>

#include <vector>

#include "browser/ZnAnnounceTurn.h"
#include "netbios/ZnNameConfig.h"

namespace announceturn_test {
namespace {

struct Step {
  uint32_t at;
  ZnAnnounceAction action;
  uint32_t periodicityMs;
};

// Runs turns until `until` seconds; the group name is held from `nameAt` on,
// the master browser located while `located(t)` says so.
template <class Located>
std::vector<Step> RunTurns(uint32_t until, uint32_t nameAt, bool joinedAll, Located located) {
  ZnNameConfig config;
  config.joingroup_annreqretries = 3;
  config.joingroup_annreqinterval = 3;
  config.joingroup_namereginterval = 10;
  config.joingroup_forceelectioninterval = 5;
  ZnAnnounceState state;
  std::vector<Step> steps;
  for (uint32_t t = 0; t <= until;) {
    ZnAnnounceTurn turn = ZnNextAnnounceTurn(state, located(t), t >= nameAt, joinedAll, config);
    steps.push_back({t, turn.action, turn.periodicityMs});
    if (turn.action == ZnAnnounceAction::kGiveUp) break;
    t += turn.delaySeconds;
  }
  return steps;
}

TEST(AnnounceTimeline, SilentMasterForcesAnElectionEveryCycle) {
  const auto steps = RunTurns(30, 1, false, [](uint32_t) { return false; });
  using A = ZnAnnounceAction;
  const std::vector<std::pair<uint32_t, A>> expected = {{0, A::kWaitForName},         {10, A::kAnnounceAndRequest},
                                                        {13, A::kAnnounceAndRequest}, {16, A::kAnnounceAndRequest},
                                                        {19, A::kAnnounceAndRequest}, {22, A::kForceElection},
                                                        {27, A::kAnnounceAndRequest}, {30, A::kAnnounceAndRequest}};
  ASSERT_EQ(steps.size(), expected.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].at, expected[i].first) << i;
    EXPECT_EQ(steps[i].action, expected[i].second) << i;
    EXPECT_EQ(steps[i].periodicityMs, 0u) << i;
  }
}

TEST(AnnounceTimeline, NameJoiningEveryWorkgroupGivesUpInstead) {
  const auto steps = RunTurns(100, 1, true, [](uint32_t) { return false; });
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps.back().at, 22u);
  EXPECT_EQ(steps.back().action, ZnAnnounceAction::kGiveUp);
}

TEST(AnnounceTimeline, IntervalsGrowFromOneToTwelveMinutes) {
  // Located from the start: 1, 2, ... 12 minutes, then 12 for good.
  const auto steps = RunTurns(100 * 60, 0, false, [](uint32_t) { return true; });
  uint32_t t = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const uint32_t minutes = i < 12 ? static_cast<uint32_t>(i) + 1 : 12;
    EXPECT_EQ(steps[i].action, ZnAnnounceAction::kAnnounce);
    EXPECT_EQ(steps[i].at, t) << i;
    EXPECT_EQ(steps[i].periodicityMs, minutes * 60000) << i;
    t += minutes * 60;
  }
}

TEST(AnnounceTimeline, UpdateCountAndRestartAfterLosingTheMaster) {
  ZnNameConfig config;
  config.joingroup_annreqretries = 3;
  ZnAnnounceState state;
  state.updateCount = 255;
  ZnAnnounceTurn turn = ZnNextAnnounceTurn(state, true, true, false, config);
  EXPECT_EQ(turn.updateCount, 255);
  turn = ZnNextAnnounceTurn(state, true, true, false, config);
  EXPECT_EQ(turn.updateCount, 0);  // the count wraps on the wire
  EXPECT_EQ(state.interval, 2u);
  // Master lost: requests carry the count without moving it.
  turn = ZnNextAnnounceTurn(state, false, true, false, config);
  EXPECT_EQ(turn.action, ZnAnnounceAction::kAnnounceAndRequest);
  EXPECT_EQ(turn.updateCount, 1);
  EXPECT_EQ(state.updateCount, 257u);
  // Found again: the interval starts over at one minute.
  turn = ZnNextAnnounceTurn(state, true, true, false, config);
  EXPECT_EQ(turn.periodicityMs, 60000u);
  EXPECT_EQ(state.requestsSent, 0u);
}

TEST(AnnounceReply, ModesAndForeignHeaders) {
  using R = ZnAnnounceReply;
  struct Case {
    uint32_t mode;
    bool senderIsHeader, headerOnSubnet;
    R reply;
  } cases[] = {
      {0, true, true, R::kBroadcast},  {1, false, true, R::kToHeaderSource},
      {1, true, false, R::kBroadcast},  // a header aiming off the subnet is not followed
      {2, false, false, R::kToSender}, {3, true, true, R::kToHeaderSource},
      {3, false, true, R::kBroadcast}, {3, true, false, R::kBroadcast},
      {4, true, false, R::kToSender},  {4, false, true, R::kBroadcast},
      {5, true, true, R::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZnChooseAnnounceReply(c.mode, c.senderIsHeader, c.headerOnSubnet), c.reply)
        << c.mode << c.senderIsHeader << c.headerOnSubnet;
  }
}

}  // namespace
}  // namespace announceturn_test
