#!/usr/bin/python3
"""What one connection's backlog costs the others and its server, qlnd
against Samba's smbd: a client that sends big ECHOs and never reads, a
flood of NEGOTIATEs that nobody reads ahead of real logons, and idle
connections that have negotiated.

Run as root: python3 bench/engine_backlog.py [--build build/default]
[--echoes 400] [--flood 300] [--flood-addresses 10] [--negotiates 3000]
[--idle 1000] [--runs 1] [--busy 0]

Both servers listen on port 139 of 127.0.0.1 and take turns, each started
afresh for every line. Lines:

- echo: one connection negotiates and then sends `--echoes` ECHOs of
  64,000 bytes asking 16 copies each, as many as the server takes in 2 s,
  and reads nothing; the resident memory the process serving it gained,
  its highest in the 3 s from the first ECHO on, in MB.
- logon 1, 2, 3: `--flood` connections from `--flood-addresses`
  addresses each send their session request and then `--negotiates`
  NEGOTIATEs, reading nothing more; once all are connected, three impacket
  logons with a password and a tree connect (0.3 s pause after the
  negotiate) from 127.0.0.3, one after the other; the seconds of each,
  the pause left out.
- idle: `--idle` connections from as many addresses each negotiate and
  stay; the private dirty memory all the server's processes gained, per
  connection, in KiB.

With `--busy N`, N busy loops per processor run during the measurements.
The median of `--runs` runs is kept for each line. Nothing here is
asserted by the tests.
"""
import argparse
import os
import resource
import time

import _benchlib
from _benchlib import log


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd")
    p.add_argument("--echoes", type=int, default=400, help="ECHOs the client that never reads sends")
    p.add_argument("--flood", type=int, default=300, help="connections pushing NEGOTIATEs")
    p.add_argument("--flood-addresses", type=int, default=10, help="addresses the flood comes from (at most 250)")
    p.add_argument("--negotiates", type=int, default=3000, help="NEGOTIATEs each flood connection sends")
    p.add_argument("--idle", type=int, default=1000, help="idle negotiated connections (at most 4000)")
    p.add_argument("--runs", type=int, default=1, help="runs per server; the median is reported")
    p.add_argument("--busy", type=int, default=0, help="busy loops per processor while measuring")
    args = _benchlib.parse_counts(p, ("echoes", "flood", "flood_addresses", "negotiates", "idle", "runs"))
    if args.flood_addresses > 250 or args.idle > 4000 or not 0 <= args.busy <= 8:
        p.error("--flood-addresses takes at most 250, --idle 4000, --busy 0 to 8")
    return args


_benchlib.reexec_in_namespace("engine_backlog")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)

import address_floods as af  # noqa: E402
import engine_backlog as eb  # noqa: E402
import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402

ECHO_LINE = f"echo: {ARGS.echoes} x 64,000 B x 16 unread, RSS gained, MB"
LOGON_LINES = [f"logon {n} behind {ARGS.flood} x {ARGS.negotiates} NEGOTIATEs unread, s" for n in (1, 2, 3)]
IDLE_LINE = f"idle: {ARGS.idle} negotiated connections, private dirty each, KiB"


def private_dirty_kib(pids):
    total = 0
    for pid in pids:
        try:
            for line in open(f"/proc/{pid}/smaps_rollup"):
                if line.startswith(("Private_Dirty:", "Private_Hugetlb:")):
                    total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total


def echo_line(_processes):
    hog = eb.Hog("127.0.0.5")
    server = h.owner_of_connection(139, hog.port)
    before = eb.rss_kib(server)
    highest = before
    started = time.monotonic()
    hog.push(ARGS.echoes, 2)
    while time.monotonic() - started < 3:
        highest = max(highest, eb.rss_kib(server))
        time.sleep(0.05)
    log(f"    {hog.sent} echoes sent; RSS {before} KiB before, {highest} KiB at most")
    hog.close(reset=True)
    return (highest - before) / 1024


def cpu_seconds(pids):
    """The processor time of each process (user and system), by pid."""
    out = {}
    for pid in pids:
        try:
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
            out[pid] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (FileNotFoundError, ProcessLookupError):
            continue
    return out


def logon_lines(processes):
    sources = [f"127.0.2.{1 + n % ARGS.flood_addresses}" for n in range(ARGS.flood)]
    flood = eb.NegotiateFlood(sources, ARGS.negotiates)
    flood.start()
    try:
        if not flood.started_all.wait(300) or flood.error:
            raise AssertionError(f"the flood did not connect: {flood.error}")
        busy_before = cpu_seconds(processes())
        started = time.monotonic()
        took = []
        for _ in LOGON_LINES:
            result = af.impacket_logon(0.3)
            if isinstance(result, str):
                raise AssertionError(f"a logon behind the flood failed: {result}")
            took.append(result)
        busy_after = cpu_seconds(busy_before)
        busy = sum(busy_after[p] - busy_before[p] for p in busy_after) / (time.monotonic() - started)
        log(f"    logons {', '.join(f'{t:.3f}' for t in took)}; the server's processes that served the "
            f"flood busy {busy:.2f} processors meanwhile")
        return took
    finally:
        flood.stop()


def idle_line(processes):
    before = private_dirty_kib(processes())
    flood = af.Flood("negotiated", af.addresses(ARGS.idle, 1))
    flood.start()
    try:
        deadline = time.monotonic() + 300
        while flood.counts()["held"] < ARGS.idle and time.monotonic() < deadline:
            flood.check()
            time.sleep(0.2)
        time.sleep(1)
        held = flood.counts()["held"]
        pids = processes()
        after = private_dirty_kib(pids)
        log(f"    {held} held by {len(pids)} processes; private dirty {before} KiB before, {after} KiB after")
        return (after - before) / held
    finally:
        flood.stop()


def measure_all(name):
    share = af.prepare()
    out = {}
    for line, measure in ((ECHO_LINE, echo_line), (LOGON_LINES, logon_lines), (IDLE_LINE, idle_line)):
        value = af.serve(name, share, measure)
        if isinstance(line, list):
            out.update(zip(line, value))
        else:
            out[line] = value
    return out


def main():
    for program in (h.QLND,):
        if not program.exists():
            raise SystemExit(f"engine_backlog: {program} is missing; build the qlnd target in {BUILD}")
    qlntest.bring_up_lo()
    qlntest.private_samba_runtime()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 16384), max(hard, 16384)))
    qlnd, smbd = [], []
    try:
        with qlntest.BusyLoops(ARGS.busy):
            for i in range(ARGS.runs):
                log(f"run {i + 1} of {ARGS.runs}")
                for name, runs in (("smbd", smbd), ("qlnd", qlnd)):
                    log(f"  {name}")
                    runs.append(measure_all(name))
                    for line, value in runs[-1].items():
                        log(f"  {name}: {line}: {value:.3f}")
    finally:
        qlntest.stop_all()
    busy_text = f", {ARGS.busy} busy loops a processor" if ARGS.busy else ""
    _benchlib.print_table(f"One connection's backlog, median of {ARGS.runs} runs{busy_text}; ratio < 1 means qlnd "
                          "used less", _benchlib.medians(qlnd), _benchlib.medians(smbd), 3)


if __name__ == "__main__":
    main()
