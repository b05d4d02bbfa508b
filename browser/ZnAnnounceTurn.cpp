/*
 * Decides what an announcement timer does next and how an announcement request is answered,
 * without sending anything. The caller keeps the state between turns, carries out the returned
 * action and waits the returned delay. Locating the master clears the count of requests, and
 * losing it restarts the interval from zero.
 */
#include "browser/ZnAnnounceTurn.h"

#include "netbios/ZnNameConfig.h"

namespace {
constexpr uint32_t kMaxIntervalMinutes = 12;
}

ZnAnnounceTurn ZnNextAnnounceTurn(ZnAnnounceState& state, bool located, bool holdsName, bool joinedAll,
                                  const ZnNameConfig& config) {
  ZnAnnounceTurn turn{ZnAnnounceAction::kWaitForName};
  // Taken before the increment below, so the first announcement carries 0 and the 257th carries 0
  // again.
  turn.updateCount = static_cast<uint8_t>(state.updateCount & 0xFF);
  if (located) {
    state.requestsSent = 0;
    ++state.updateCount;
    // Raised before use: the first located turn gives 60000 ms and 60 s, the twelfth and later
    // ones 720000 ms and 720 s.
    if (state.interval < kMaxIntervalMinutes) ++state.interval;
    turn.action = ZnAnnounceAction::kAnnounce;
    turn.periodicityMs = state.interval * 60000;
    turn.delaySeconds = state.interval * 60;
    return turn;
  }
  // With a retry setting of 3, counts 0 to 3 pass, making four requests. Waiting for the name uses
  // up none.
  if (state.requestsSent <= config.joingroup_annreqretries) {
    if (!holdsName) {
      turn.delaySeconds = config.joingroup_namereginterval;
      return turn;
    }
    state.interval = 0;
    ++state.requestsSent;
    turn.action = ZnAnnounceAction::kAnnounceAndRequest;
    turn.delaySeconds = config.joingroup_annreqinterval;
    return turn;
  }
  if (joinedAll) {
    turn.action = ZnAnnounceAction::kGiveUp;
    return turn;
  }
  state.requestsSent = 0;
  state.interval = 0;
  turn.action = ZnAnnounceAction::kForceElection;
  turn.delaySeconds = config.joingroup_forceelectioninterval;
  return turn;
}

ZnAnnounceReply ZnChooseAnnounceReply(uint32_t mode, bool senderIsHeader, bool headerOnSubnet) {
  switch (mode) {
    case 0: return ZnAnnounceReply::kBroadcast;
    case 1: return headerOnSubnet ? ZnAnnounceReply::kToHeaderSource : ZnAnnounceReply::kBroadcast;
    case 2: return ZnAnnounceReply::kToSender;
    case 3: return senderIsHeader && headerOnSubnet ? ZnAnnounceReply::kToHeaderSource : ZnAnnounceReply::kBroadcast;
    case 4: return senderIsHeader ? ZnAnnounceReply::kToSender : ZnAnnounceReply::kBroadcast;
    default: return ZnAnnounceReply::kNone;
  }
}
