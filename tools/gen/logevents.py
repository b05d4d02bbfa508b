#!/usr/bin/python3
"""The log-event functions of qlnd (Log0001 ... Log9456) and its event-name
table, from logevents.tsv and logevents-names.tsv.

Writes config/generated/logevents.{h,cpp}; --check fails when they are stale.
"""
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import _genlib  # noqa: E402
from _genlib import emit  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent

class DataSet:
    def __init__(self, events, names, digits, expected_events, expected_table, folder, table, program, headers):
        self.events, self.names = HERE / events, HERE / names
        self.digits, self.expected_events, self.expected_table = digits, expected_events, expected_table
        self.folder, self.table, self.program, self.headers = folder, table, program, headers


QLND = DataSet("logevents.tsv", "logevents-names.tsv", 4, 199, 63, "config/generated", "qlnd_log_events", "qlnd",
               None)
# The gateway's reports carry its own headers and banner.
GATEWAY = DataSet("nfsgw-logevents.tsv", "nfsgw-logevents-names.tsv", 3, 24, 4, "nfsgw/generated",
                  "qlnmount_log_events", "qlnmount", {
                      "errorheader": "\nRyk Quillfen SMB Client(3.0) ERROR:\n",
                      "fatalheader": "\nRyk Quillfen SMB Client(3.0) FATAL ERROR: \nThe program has encountered an "
                                     "error that means it cannot continue.\nIt will now exit. A technical "
                                     "description is given below to help\nestablish the cause.\n",
                      "producttext": " Ryk Quillfen SMB Client(3.0)",
                  })

# Argument type: how the function writes it. A scalar is written as its value.
TYPES = {
    "ZnUniString": "{a}",
    "ZnError": "{a}",
    "ZnInetAddr": "{a}",
    "ZnMachine": "{a}",
    "ZnUser": "{a}",
    "ZnLogPath": "{a}",
    "ZnLogUnixError": "{a}",
    "ZnUnixError": "{a}",
    "ZnLogSMBError": "{a}",
    "ZnLogOpenMode": "{a}",
    "ZnScalar<int>": "static_cast<int>({a})",
    "ZnScalar<unsigned int>": "static_cast<unsigned int>({a})",
    "ZnScalar<unsigned long>": "static_cast<unsigned long>({a})",
    "unsigned int": "{a}",
    # The server's statistics live above this layer: the function is a
    # template in the header, instantiated where the server calls it.
    "ZnSMBServerStats": "{a}",
}
UPPER_LAYER = {"ZnSMBServerStats"}
KINDS = {"banner", "filtered", "error", "fatal"}
# hidehash: see logevents.tsv. audit: an event an administrator audits
# (logons, share connections, refused connections), never left out for the
# lines of another actor; actor=N+M: the arguments that name the actor
# (every one when none is given), whose lines past the bound are folded into
# a count whatever the others say.
FLAGS = {"hidehash", "audit"}
ACTOR = re.compile(r"actor=(\d+(?:\+\d+)*)")


def fail(msg):
    print(f"logevents: {msg}", file=sys.stderr)
    sys.exit(1)


def unescape(text, where):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        nxt = text[i + 1:i + 2]
        if nxt == "n":
            out.append("\n")
        elif nxt == "\\":
            out.append("\\")
        else:
            fail(f"{where}: unknown escape \\{nxt}")
        i += 2
    return "".join(out)


def cstr(text):
    return _genlib.cstr(text, "logevents", newlines=True)


def parse_text(text, nargs, where):
    """Pieces of a report text: ("lit", text) or ("arg", n)."""
    pieces = []
    for part in re.split(r"(\{\d+\})", text):
        if not part:
            continue
        m = re.fullmatch(r"\{(\d+)\}", part)
        if m:
            n = int(m.group(1))
            if not 1 <= n <= nargs:
                fail(f"{where}: argument {n} of {nargs}")
            pieces.append(("arg", n))
            continue
        if "{" in part or "}" in part:
            fail(f"{where}: stray brace")
        pieces.append(("lit", unescape(part, where)))
    used = {n for kind, n in pieces if kind == "arg"}
    if used != set(range(1, nargs + 1)):
        fail(f"{where}: text does not write every argument")
    return pieces


def read_names(ds):
    names = {}
    for lineno, line in enumerate(ds.names.read_text(encoding="utf-8").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != 2:
            fail(f"{ds.names.name} line {lineno}: expected index, name")
        index = int(fields[0])
        if index in names:
            fail(f"{ds.names.name} line {lineno}: index {index} twice")
        names[index] = fields[1]
    return names


def read_events(ds):
    events = []
    for lineno, line in enumerate(ds.events.read_text(encoding="utf-8").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        where = f"{ds.events.name} line {lineno}"
        if len(fields) != 7:
            fail(f"{where}: expected 7 fields")
        number, kind, index, name, types, text, flags = fields
        flagset = set() if flags == "-" else set(flags.split(","))
        actors = set()
        for flag in [f for f in flagset if ACTOR.fullmatch(f)]:
            flagset.discard(flag)
            actors = {int(n) for n in flag[len("actor="):].split("+")}
            if "audit" not in flagset or not actors <= set(range(1, types.count(",") + 2)) or types == "-":
                fail(f"{where}: actor names arguments of an audited event")
        if (not re.fullmatch(r"\d{%d}" % ds.digits, number) or kind not in KINDS or not flagset <= FLAGS
                or (flags != "-" and len(flagset) + (1 if actors else 0) != len(flags.split(",")))):
            fail(f"{where}: bad number, kind or flags")
        args = [] if types == "-" else types.split(",")
        for t in args:
            if t not in TYPES:
                fail(f"{where}: unknown type {t}")
        event = {"number": number, "kind": kind, "name": name, "args": args, "flags": flagset, "actors": actors}
        if kind == "filtered":
            if not index.isdigit() or text != "-":
                fail(f"{where}: a filtered event has an index and no text")
            event["index"] = int(index)
        else:
            if index != "-":
                fail(f"{where}: only filtered events have an index")
            if kind == "banner":
                if args or text != "-":
                    fail(f"{where}: a banner has no arguments or text")
            else:
                event["pieces"] = parse_text(text, len(args), where)
        if "hidehash" in flagset and (kind != "filtered" or args != ["ZnUniString"] * 3):
            fail(f"{where}: hidehash needs a filtered event of three strings")
        if "audit" in flagset and kind not in ("filtered", "error"):
            fail(f"{where}: only filtered events and error reports are audited")
        events.append(event)
    numbers = [e["number"] for e in events]
    if numbers != sorted(set(numbers)):
        fail("event numbers are not sorted and unique")
    if len(events) != ds.expected_events:
        fail(f"{len(events)} events, expected {ds.expected_events}")
    return events


def build_table(ds, events, names):
    table = {}
    for e in events:
        if e["kind"] != "filtered":
            continue
        if e["index"] in table:
            fail(f"Log{e['number']}: index {e['index']} used twice")
        table[e["index"]] = e["name"]
    if table != names:
        fail(f"the filtered events and {ds.names.name} disagree")
    count = max(table) + 1
    if count != ds.expected_table:
        fail(f"table of {count} slots, expected {ds.expected_table}")
    return [table.get(i) for i in range(count)]


def params(e):
    return ", ".join(f"const {t}& a{i}" for i, t in enumerate(e["args"], 1))


def write_arg(e, n):
    return TYPES[e["args"][n - 1]].format(a=f"a{n}")


def field(e, n, plain="Field"):
    """How argument n is written: a plain field, or one that names the actor
    (an address by itself, whatever port the client used)."""
    if n not in e["actors"]:
        return f"{plain}()"
    if e["args"][n - 1] == "ZnInetAddr":
        return f"Actor(a{n}.AsString(false))"
    return "Actor()"


def body(e):
    name = cstr(e["name"])
    kind = e["kind"]
    lines = []
    audit = ", ZnLogAudit::kYes" if "audit" in e["flags"] else ""
    if kind == "filtered":
        lines.append(f"  ZnLogEventLine line({int(e['number'])}, {e['index']}, {name}{audit});")
        lines.append("  if (!line) return;")
        for n in range(1, len(e["args"]) + 1):
            value = write_arg(e, n)
            if "hidehash" in e["flags"] and n > 1:
                value = f"ZnLogHashSafe(a{n}, a{5 - n})"
            lines.append(f"  line.{field(e, n)} << {value};")
        lines.append("  line.Send();")
        return lines
    report = {"banner": "kBanner", "error": "kError", "fatal": "kFatal"}[kind]
    lines.append(f"  ZnLogReport report(ZnLogReport::{report}, {int(e['number'])}, {name}{audit});")
    lines.append("  if (!report) return;")
    if audit:
        for n in range(1, len(e["args"]) + 1):
            lines.append(f"  report.{field(e, n, 'Argument')} << {write_arg(e, n)};")
    if kind != "banner":
        parts = []
        for piece_kind, value in e["pieces"]:
            parts.append(cstr(value) if piece_kind == "lit" else write_arg(e, value))
        lines.append("  report.Text() << " + "\n                << ".join(
            f"ZnUniString({p})" if p.startswith('"') else p for p in parts) + ";")
    lines.append("  report.Send();")
    return lines


def is_upper(e):
    return any(t in UPPER_LAYER for t in e["args"])


HEADER_HEAD = {
    "qlnd": """\
#pragma once
// Generated by tools/gen/logevents.py from logevents.tsv; do not edit.
// The log events of qlnd, one function per numbered event, and its table of
// filtered event names.

#include "config/ZnLog.h"
#include "config/ZnLogEvent.h"
#include "foundation/ZnAtomRegistry.h"
#include "foundation/ZnUniString.h"

class ZnError;
class ZnInetAddr;
class ZnMachine;
class ZnUser;
class ZnLogPath;
class ZnLogUnixError;
class ZnLogSMBError;
class ZnLogOpenMode;

// qlnd's event-name table: ZnLog::MessageStrings unless a program sets its own.
extern const ZnLogEventTable qlnd_log_events;

""",
    "qlnmount": """\
#pragma once
// Generated by tools/gen/logevents.py from nfsgw-logevents.tsv; do not edit.
// The log events of qlnmount, one function per numbered event, and its table
// of filtered event names and report headers.

#include "config/ZnLog.h"
#include "config/ZnLogEvent.h"
#include "foundation/ZnAtomRegistry.h"
#include "foundation/ZnUniString.h"

class ZnInetAddr;
class ZnUnixError;

// qlnmount's event table, installed with ZnLog::SetMessageStrings at start-up.
extern const ZnLogEventTable qlnmount_log_events;

""",
}

SOURCE_HEAD = {
    "qlnd": """\
// Generated by tools/gen/logevents.py from logevents.tsv; do not edit.
#include "config/generated/logevents.h"

#include "config/ZnLogArgument.h"
#include "foundation/ZnError.h"
#include "foundation/ZnOStream.h"
#include "system/ZnInetAddr.h"
#include "system/ZnMachine.h"
#include "system/ZnUnixUser.h"

""",
    "qlnmount": """\
// Generated by tools/gen/logevents.py from nfsgw-logevents.tsv; do not edit.
#include "nfsgw/generated/logevents.h"

#include "foundation/ZnError.h"
#include "foundation/ZnOStream.h"
#include "system/ZnInetAddr.h"

""",
}


def generate(ds):
    events = read_events(ds)
    table = build_table(ds, events, read_names(ds))
    header = [HEADER_HEAD[ds.program]]
    source = [SOURCE_HEAD[ds.program]]
    slots = "".join(f"    {cstr(n) if n else 'nullptr'},\n" for n in table)
    source.append(f"namespace {{\n\nconst char* const kEventNames[{len(table)}] = {{\n{slots}}};\n\n}}  // namespace\n\n")
    if ds.headers:
        texts = ", ".join(cstr(unescape(ds.headers[k], ds.program)) for k in ("errorheader", "fatalheader",
                                                                          "producttext"))
        source.append(f"const ZnLogEventTable {ds.table} = {{kEventNames, {len(table)}, {texts}}};\n")
    else:
        source.append(f"const ZnLogEventTable {ds.table} = {{kEventNames, {len(table)}}};\n")
    for e in events:
        fn = f"Log{e['number']}"
        if is_upper(e):
            header.append(f"// Stats is the server's ZnSMBServerStats, which lives above this layer.\n")
            header.append(f"template <class Stats>\nvoid {fn}({params(e).replace('ZnSMBServerStats', 'Stats')}) {{\n")
            header.append("\n".join(body(e)) + "\n}\n")
            continue
        header.append(f"void {fn}({params(e)});\n")
        source.append(f"\nvoid {fn}({params(e)}) {{\n" + "\n".join(body(e)) + "\n}\n")
    return {f"{ds.folder}/logevents.h": "".join(header), f"{ds.folder}/logevents.cpp": "".join(source)}


def main():
    outputs = {}
    for ds in (QLND, GATEWAY):
        outputs.update(generate(ds))
    emit(outputs)


if __name__ == "__main__":
    main()
