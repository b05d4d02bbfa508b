#pragma once
// The browse datagrams that more than one browsing handler sends, each
// built in one place, and the server name they stand in under.

#include <cstdint>

#include "browser/ZnBrowseFiles.h"
#include "browser/ZnBrowseGroup.h"
#include "browser/ZnBrowsePort.h"
#include "foundation/ZnUniString.h"

// The server name this server uses for the workgroup on the workgroup's
// subnet (see ZnPseudoServerName).
ZnUniString ZnBrowseStandInName(const ZnBrowsePort& port, const ZnBrowseGroup& w);

inline constexpr uint16_t kBrowseSignature = 0xAA55;

// A host announcement of `name` to the workgroup's <1D> name.
ZnBrowseSend ZnHostAnnouncement(const ZnBrowseGroup& w, const ZnUniString& name, const ZnUniString& comment,
                                uint32_t type, uint8_t updateCount, uint32_t periodicityMs, uint8_t osMajor = 3,
                                uint8_t osMinor = 0);

// A workgroup announcement of `w` to the browser group, naming `source`
// as its master.
ZnBrowseSend ZnWorkgroupAnnouncement(const ZnBrowseGroup& w, const ZnUniString& source, uint8_t sourceType,
                                     uint32_t serverType, uint8_t updateCount, uint32_t minutes);

// An election request from `source` to the workgroup's <1E> name.
ZnBrowseSend ZnElectionRequest(const ZnBrowseGroup& w, const ZnUniString& source, uint8_t version, uint32_t criteria,
                               uint32_t uptime);

// The answer to a backup list request: one backup server, sent straight
// back to the asker.
ZnBrowseSend ZnBackupListReply(const ZnBrowseIncoming& in, const ZnUniString& server);
