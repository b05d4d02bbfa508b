#pragma once
// qlnprint, the print-queue helper that qlnd runs for the queue actions of its
// printer shares: the embedded script in a Tcl interpreter, and its report.

#include <string>

struct Tcl_Interp;

// Runs the helper on its command line; the exit status, always 0 (qlnd learns
// of failures from the queue file and errprint.log).
int ZnPrintHelperMain(int argc, char** argv);

// The helper's interpreter for the command line, its script evaluated (status:
// Tcl_Eval's); the procedures stay defined. The interpreter is never deleted.
Tcl_Interp* ZnPrintHelperRun(int argc, char** argv, int& status);

// A command line word (in Tcl's UTF-8) as a report may show it: inside a
// command (a Tcl list) the word after "--password" becomes "***".
std::string ZnPrintShownCommand(const std::string& word);
