#pragma once
// The log streams of a qlnd process: opening them at start-up under the
// process's stream type, giving a forked child its own event log, and the
// report of a fatal signal.

#include "foundation/ZnUniString.h"

// "in" during start-up, "cm", "sm", "se" (or "hp"); set before opening or
// forking the streams.
void SetLogStreamType(const ZnUniString& type);
// 1 when the streams are open; 0 after a "Cannot start." text on standard error.
int OpenLogStreams();
// Reads the configured filter entries and installs them with the two that
// every process adds.
int InitialiseFilters();
// In a new child: drops the parent's event log and opens the child's own (a
// session engine's only with its first event line).
void ForkLogStreams();
// After a rotation: opens every log file again under its name, and makes
// errprint.log again when it has gone; 0 when a log could not be reopened.
int ReopenLogStreams();
void FlushLogStreams();
int CloseLogStreams();
// The stream type and the process id, such as "se1234".
ZnUniString ProcessAsString();
// Prepares the report of SIGSEGV and SIGBUS and arms it, or, when the
// profile asks for core dumps, moves into the core directory instead.
void SetFatalSignalHandlers();
