// Arbitrary command output through the printer-list and job-queue parsers of
// qlnprint's script: every listing ends in entries, the two messages of a
// listing the parsers refuse, or the one error of a size line without a job.
// The Tcl library has no coverage to guide the search, so input bytes pick
// pieces of real listings more often than raw characters.

#include <tcl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "printtools/ZnPrintHelper.h"

namespace {

constexpr const char kCheck[] = R"(
set errval ""
if {[catch {parse_queue {lpq -P lp} $fuzz_input} entries options]} {
    if {[dict get $options -errorcode] ne "QLN_NODUMP" &&
        ![string match "size line before any job line*" $entries]} {
        error "unexpected: $entries"
    }
    set entries ""
}
foreach line [split $entries "\n"] {
    if {$line eq ""} continue
    set fields [split $line " "]
    if {[llength $fields] != 8 || "" in $fields} {error "bad entry line: $line"}
}
parse_printers $fuzz_input
)";

constexpr const char* kPieces[] = {
    "\n",
    " ",
    "  ",
    "\t",
    ":",
    "*",
    "lp-5",
    "dave",
    "1024",
    "7",
    "Jun",
    "12",
    "09:30",
    "10:15:01",
    " bytes",
    " on ",
    "priority ",
    "no entries",
    "Password for bob ",
    "device for lp0: /dev/null",
    "Req-Id   Owner   Size   Date",
    "system for lp2: ",
    " (as printer q) ",
    "remote to: q on h",
    "Queue   Dev   Status    Job Files              User         PP %   Blks  Cp Rnk",
    "QUEUED",
    "1st",
    "[exec x]",
    "$env(HOME)",
    "{",
    "\"",
    "\\",
};
constexpr size_t kPieceCount = sizeof kPieces / sizeof kPieces[0];

// Bytes below 0x80 pick a piece; the others stand for themselves.
std::string Listing(const uint8_t* data, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] < 0x80) {
      text += kPieces[data[i] % kPieceCount];
    } else {
      text += static_cast<char>(data[i]);
    }
  }
  return text;
}

Tcl_Interp* Interp() {
  static Tcl_Interp* interp = [] {
    char program[] = "qlnprint";
    char* argv[] = {program, nullptr};
    int status = 0;
    return ZnPrintHelperRun(1, argv, status);
  }();
  return interp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Tcl_Interp* interp = Interp();
  const std::string listing = Listing(data, size);
  Tcl_DString text;
  Tcl_ExternalToUtfDString(Tcl_GetEncoding(nullptr, "iso8859-1"), listing.data(), static_cast<int>(listing.size()),
                           &text);
  Tcl_SetVar(interp, "fuzz_input", Tcl_DStringValue(&text), TCL_GLOBAL_ONLY);
  Tcl_DStringFree(&text);
  if (Tcl_Eval(interp, kCheck) != TCL_OK) std::abort();
  return 0;
}
