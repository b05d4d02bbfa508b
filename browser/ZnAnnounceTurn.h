#pragma once
// The decisions of a membership's announcement timer and of the answer to
// an announcement request, apart from the sending, so that their timing
// can be followed on any clock.

#include <cstdint>

class ZnNameConfig;

struct ZnAnnounceState {
  // Announcement requests sent while the master browser was not located.
  uint32_t requestsSent = 0;
  // Announcements made while it was located; the low 8 bits go out.
  uint32_t updateCount = 0;
  // Minutes, 0 to 12.
  uint32_t interval = 0;
};

enum class ZnAnnounceAction {
  // The master browser is located: a host announcement to it.
  kAnnounce,
  // A host announcement with periodicity 0, then an announcement request.
  kAnnounceAndRequest,
  // The workgroup's group name is not yet held here: nothing sent.
  kWaitForName,
  // The master stayed silent: force an election.
  kForceElection,
  // The master stayed silent and the membership only joins every
  // workgroup: give the membership up, arm nothing.
  kGiveUp,
};

struct ZnAnnounceTurn {
  ZnAnnounceAction action;
  uint8_t updateCount = 0;
  uint32_t periodicityMs = 0;
  // When the next turn is due, from now.
  uint32_t delaySeconds = 0;
};

// One turn: located when the workgroup's master browser is on record,
// holdsName when the server holds the workgroup's <1E> name on the subnet,
// joinedAll when a membership of the workgroup only joins every workgroup.
ZnAnnounceTurn ZnNextAnnounceTurn(ZnAnnounceState& state, bool located, bool holdsName, bool joinedAll,
                                  const ZnNameConfig& config);

enum class ZnAnnounceReply {
  // Direct group datagram broadcast on the receiving subnet.
  kBroadcast,
  // Direct unique datagram to the source named in the datagram header.
  kToHeaderSource,
  // Direct unique datagram to where the UDP datagram came from.
  kToSender,
  kNone,
};

// The configured reply mode (0 to 5). senderIsHeader: the UDP source equals
// the header's source address and port; headerOnSubnet: the header's source
// address lies on the receiving subnet. A header pointing off the subnet is
// never answered there: a packet body must not aim our replies at others.
ZnAnnounceReply ZnChooseAnnounceReply(uint32_t mode, bool senderIsHeader, bool headerOnSubnet);
