#pragma once
// The log events of the lock daemon qlnlockd, one function per numbered
// event, and its table of filtered event names.

#include <cstdint>

#include "config/ZnLog.h"
#include "foundation/ZnError.h"
#include "foundation/ZnUniString.h"

extern const ZnLogEventTable qlnlockd_log_events;

// lockd/process/start: the port the daemon answers on.
void Log9500(uint32_t port);
// lockd/process/stop: the signal that ended it.
void Log9501(int signal);
// lockd/setup/failed (error report).
void Log9505(const ZnError& error);
// lockd/comms/failure (error report).
void Log9510(const ZnError& error);
// lockd/comms/baddatagram (error report): the datagrams dropped since the
// last report and the sender of the latest.
void Log9515(uint32_t dropped, const ZnUniString& sender);
// lockd/client/expired: a session process that stopped answering, and the
// sessions dropped with it.
void Log9520(const ZnUniString& address, uint32_t sessions);
// lockd/table/full (error report): which table.
void Log9525(const ZnUniString& table);
// lockd/notify/failure (error report).
void Log9530(const ZnError& error);
// lockd/process/restarted (error report): the serving process that ended,
// and how.
void Log9535(uint32_t pid, const ZnUniString& how);
