#!/usr/bin/python3
"""Real clients' logons behind the floods of tests/e2e/address_floods.py,
qlnd against Samba's smbd.

Run as root: python3 bench/address_floods.py [--build build/default]
[--cases requested,negotiated,asking,anonymous,ipc,storm] [--runs 3] [--busy 0]

Both servers serve one share on port 139 of 127.0.0.1 and take turns, each
started afresh for every line, with the same flood and the same clients
behind it (impacket with a 0.3 s and a 1 s pause after its negotiate,
`smbclient ls` and `smbclient -L`, 5 logons of each). Lines, one a case:

- requested, negotiated: one connection from each of 1,000 addresses,
  silent after its session request or its negotiate; and the proportional
  set size of all the server's processes with that flood held, in MiB;
- asking: 300 addresses, each connection repeating a NEGOTIATE or a
  TREE_CONNECT_ANDX before logging on, every 0.1 s;
- anonymous, ipc: 1,100 connections from 22 addresses logged on
  anonymously, and also on IPC$;
- storm: 8 s of connections from 500 addresses, each closed as soon as it
  connects; the seconds from its end until `smbclient ls` lists the share.

A case's logon line gives the slowest of its clients' logons, in seconds
(the pause left out; a failed logon counts as infinite). With `--busy N`,
N busy loops per processor run during the measurements. The median of
`--runs` runs is kept for each line. The test asserts none of these
figures, only that every logon on qlnd gets in within its bound.
"""
import argparse
import contextlib
import math
import sys

import _benchlib

CASES = ("requested", "negotiated", "asking", "anonymous", "ipc", "storm")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd")
    p.add_argument("--cases", default=",".join(CASES), help="the cases to measure, separated by commas")
    p.add_argument("--runs", type=int, default=3, help="runs per server; the median is reported")
    p.add_argument("--busy", type=int, default=0, help="busy loops per processor while measuring")
    args = _benchlib.parse_counts(p, ("runs",), most=20)
    args.cases = args.cases.split(",")
    if not set(args.cases) <= set(CASES) or not 0 <= args.busy <= 8:
        p.error(f"--cases takes {', '.join(CASES)}; --busy 0 to 8")
    return args


_benchlib.reexec_in_namespace("address_floods")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)

import address_floods as af  # noqa: E402
import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402

ALL = list(af.CLIENTS)
FLOODS = {"requested": (af.THOUSAND, ALL), "negotiated": (af.THOUSAND, ALL),
          "asking": (af.addresses(300, 1), ALL),
          "anonymous": (af.addresses(22, 1) * 50, ["impacket, 0.3 s pause", "smbclient ls"]),
          "ipc": (af.addresses(22, 1) * 50, ALL)}


def lines():
    out = []
    for case in ARGS.cases:
        if case == "storm":
            out.append(("storm: answered again after, s", ("storm", None)))
            continue
        out.append((f"{case}: slowest logon, s", (case, "logon")))
        if case in ("requested", "negotiated"):
            out.append((f"{case}: PSS of the server, MiB", (case, "pss")))
    return out


def run_on(name):
    def run(line):
        case, figure = line
        if case == "storm":
            answered = af.storm_answer(name)
            return math.inf if answered is None else answered
        sources, kinds = FLOODS[case]
        results, kib = af.flood_on(name, case, sources, kinds, memory=figure == "pss")
        if figure == "pss":
            return kib / 1024
        return max(math.inf if isinstance(t, str) else t for tries in results.values() for t in tries)
    return run


def main():
    if not h.QLND.exists():
        raise SystemExit(f"address_floods: {h.QLND} is missing; build the qlnd target in {BUILD}")
    qlntest.bring_up_lo()
    qlntest.private_samba_runtime()
    # What the test's helpers print of each run goes with the progress lines.
    try:
        with contextlib.redirect_stdout(sys.stderr):
            sides = _benchlib.take_turns(ARGS.runs, lines(), {"qlnd": run_on("qlnd"), "smbd": run_on("smbd")},
                                         ARGS.busy, 2)
    finally:
        qlntest.stop_all()
    busy_text = f", {ARGS.busy} busy loops a processor" if ARGS.busy else ""
    _benchlib.print_table(f"Logons behind floods, median of {ARGS.runs} runs{busy_text}; ratio < 1 means qlnd "
                          "took less", sides["qlnd"], sides["smbd"], 2)


if __name__ == "__main__":
    main()
