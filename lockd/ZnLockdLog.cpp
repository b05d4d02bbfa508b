/*
 * Turns what happens in the lock daemon into log output, in two forms. Starts, stops and expired
 * clients become event lines made of bare fields; failures become error reports whose text gives
 * the trouble, its effect and what to check. Each function builds its line or report on the stack,
 * returns if that object tests false, and otherwise fills it and sends it. None keeps state
 * between calls.
 */
#include "lockd/ZnLockdLog.h"

#include "config/ZnLogEvent.h"

namespace {

// These are the names that the three event lines below pass; the names of the error reports are
// not listed.
const char* const kEventNames[] = {
    "lockd/process/start",
    "lockd/process/stop",
    "lockd/client/expired",
};

}  // namespace

// The 3 is the length of kEventNames written by hand, so a name added there is not covered until
// this count grows too.
const ZnLogEventTable qlnlockd_log_events = {kEventNames, 3};

void Log9500(uint32_t port) {
  // The 0 agrees with the place of this name in kEventNames, as 1 does for 9501 and 2 for 9520;
  // keep number, name and table in step.
  ZnLogEventLine line(9500, 0, "lockd/process/start");
  if (!line) return;
  line.Field() << port;
  line.Send();
}

void Log9501(int signal) {
  ZnLogEventLine line(9501, 1, "lockd/process/stop");
  if (!line) return;
  line.Field() << signal;
  line.Send();
}

void Log9505(const ZnError& error) {
  ZnLogReport report(ZnLogReport::kError, 9505, "lockd/setup/failed");
  if (!report) return;
  report.Text() << ZnUniString("The lock daemon could not start: ") << error.Reason()
                << ZnUniString(
                       "\nSession processes cannot coordinate their locks.\n"
                       "Check that the port is free and the command line is valid.");
  report.Send();
}

void Log9510(const ZnError& error) {
  ZnLogReport report(ZnLogReport::kError, 9510, "lockd/comms/failure");
  if (!report) return;
  report.Text() << ZnUniString("The lock daemon failed to send or receive: ") << error.Reason()
                << ZnUniString(
                       "\nA session process may miss an answer or a notice.\n"
                       "Check the system's socket buffer limits.");
  report.Send();
}

void Log9515(uint32_t dropped, const ZnUniString& sender) {
  ZnLogReport report(ZnLogReport::kError, 9515, "lockd/comms/baddatagram");
  if (!report) return;
  report.Text() << ZnUniString("Dropped ") << dropped
                << ZnUniString(" datagrams that were not valid lock requests, the latest from ") << sender
                << ZnUniString(
                       ".\nA process may be sending packets to the lock daemon's port.\n"
                       "Check which processes use that port.");
  report.Send();
}

void Log9520(const ZnUniString& address, uint32_t sessions) {
  ZnLogEventLine line(9520, 2, "lockd/client/expired");
  if (!line) return;
  line.Field() << address;
  line.Field() << sessions;
  line.Send();
}

// The argument lands after "table of", so it reads best as a plural noun: "opens" gives "table of
// opens is full".
void Log9525(const ZnUniString& table) {
  ZnLogReport report(ZnLogReport::kError, 9525, "lockd/table/full");
  if (!report) return;
  report.Text() << ZnUniString("The lock daemon's table of ") << table
                << ZnUniString(
                       " is full.\nNew opens or locks are refused until entries are released.\n"
                       "Check for session processes that keep files open.");
  report.Send();
}

// Both arguments go into one sentence: 812 and "signal 9" give "process 812 ended (signal 9) and
// was started again".
void Log9535(uint32_t pid, const ZnUniString& how) {
  ZnLogReport report(ZnLogReport::kError, 9535, "lockd/process/restarted");
  if (!report) return;
  report.Text() << ZnUniString("The lock daemon's process ") << pid << ZnUniString(" ended (") << how
                << ZnUniString(
                       ") and was started again; the opens and locks it held are gone.\n"
                       "Session processes that held some end their connections.\n"
                       "Check the system log for the reason it ended.");
  report.Send();
}

void Log9530(const ZnError& error) {
  ZnLogReport report(ZnLogReport::kError, 9530, "lockd/notify/failure");
  if (!report) return;
  report.Text() << ZnUniString("Cannot watch a directory for change notification: ") << error.Reason()
                << ZnUniString(
                       "\nClients are not told of changes there.\n"
                       "Raise fs.inotify.max_user_watches if the limit was reached.");
  report.Send();
}
