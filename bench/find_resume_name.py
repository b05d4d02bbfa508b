#!/usr/bin/python3
"""Listing a large folder paged by name: qlnd against Samba's smbd in the
same run.

Run as root: python3 bench/find_resume_name.py [--build build/default]
[--files 2000,20000] [--runs 3]

One impacket connection (SMB1) lists a folder of each size the way pysmb
lists it: FIND_FIRST2 and then FIND_NEXT2 with resume key 0 and the name of
the last entry received, 100 entries a request, flags 0x06 (close at end,
resume keys, no continue flag), level 0x104 (tests/e2e/lib/name_paging.py
sends exactly these requests). The first table is the median over --runs
runs of the time a whole listing takes, and qlnd/smbd (below 1: qlnd
faster); the second the processor time the servers' processes used for
it, which a loaded machine disturbs less; the third the milliseconds of
one FIND_NEXT2 in the first and in the last tenth of the largest listing,
which stay alike when a request's cost does not grow with its position. Both servers serve the same
directory on port 139 to the same user, taking turns run by run, in a
private network namespace. Nothing here is asserted by the tests.
"""
import argparse
import os
import statistics
import time

import _benchlib
from _benchlib import PASSWORD, USER, log, server_cpu_ns

UID = 47694
SHARE = "bench"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd and bin/qlnlockd")
    p.add_argument("--files", default="2000,20000", help="folder sizes, comma-separated")
    p.add_argument("--runs", type=int, default=3, help="runs per server; the median is reported")
    args = _benchlib.parse_counts(p, ("runs",), most=1000)
    try:
        args.sizes = sorted({int(n) for n in args.files.split(",")})
    except ValueError:
        p.error("--files takes numbers separated by commas")
    if not args.sizes or not all(1 <= n <= 200000 for n in args.sizes):
        p.error("--files out of range (1 to 200000 each)")
    return args


_benchlib.reexec_in_namespace("find_resume_name")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)

from impacket.smbconnection import SMB_DIALECT, SMBConnection  # noqa: E402

import lockd_helpers  # noqa: E402
import name_paging  # noqa: E402
import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402


def make_folders(root):
    """A folder of each size, of names as a scanner or camera writes them;
    the lines as (label, folder, size)."""
    lines = []
    for size in ARGS.sizes:
        folder = root / f"files{size}"
        folder.mkdir()
        for i in range(size):
            (folder / f"scan_{i:06d}.pdf").write_bytes(b"")
        lines.append((f"{size:,} files", folder.name, size))
    for path in [root, *root.rglob("*")]:
        os.chown(path, UID, UID)
    return lines


def measure(lines):
    """One run on the server listening now: per line the seconds a whole
    listing takes and the servers' processor seconds for it; and the
    milliseconds of FIND_NEXT2 in the first and last tenth of the last line."""
    conn = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    conn.login(USER, PASSWORD)
    try:
        pager = name_paging.Pager(conn, SHARE)
        times = {}
        cpu = {}
        steps = []
        for label, folder, size in lines:
            pager.listing("\\" + folder)  # the folder is in the caches for both servers
            marks = []
            used = server_cpu_ns()
            start = time.perf_counter()
            seen, _ = pager.listing("\\" + folder, lambda _last: marks.append(time.perf_counter()))
            times[label] = time.perf_counter() - start
            cpu[label] = (server_cpu_ns() - used) / 1e9
            if len(seen) != size:
                raise AssertionError(f"{label}: {len(seen)} names listed")
            marks.append(start + times[label])
            steps = [b - a for a, b in zip(marks, marks[1:])]
    finally:
        conn.close()
    tenth = max(1, len(steps) // 10)
    return times, cpu, {"FIND_NEXT2, first tenth": statistics.mean(steps[:tenth]) * 1e3,
                        "FIND_NEXT2, last tenth": statistics.mean(steps[-tenth:]) * 1e3}


def with_qlnd(root, measure_run):
    return _benchlib.share_on_qlnd(SHARE, root, measure_run)


def with_smbd(root, measure_run):
    return _benchlib.share_on_smbd(SHARE, root, measure_run)


def main():
    _benchlib.prepare("find_resume_name", BUILD, (h.QLND, lockd_helpers.LOCKD), "qlnd and qlnlockd targets", UID)
    root = qlntest.workdir("qln-bench-share-")
    root.chmod(0o755)
    lines = make_folders(root)
    runs = {"qlnd": [], "smbd": []}
    cpu_runs = {"qlnd": [], "smbd": []}
    step_runs = {"qlnd": [], "smbd": []}
    try:
        # The servers take turns run by run, so that a change of load falls on both.
        for run in range(ARGS.runs):
            for name, serve in (("qlnd", with_qlnd), ("smbd", with_smbd)):
                log(f"  {name}: run {run + 1} of {ARGS.runs}")
                times, cpu, steps = serve(root, lambda: measure(lines))
                runs[name].append(times)
                cpu_runs[name].append(cpu)
                step_runs[name].append(steps)
    finally:
        qlntest.stop_all()

    wall, used, steps = ({name: _benchlib.medians(done) for name, done in per_run.items()}
                         for per_run in (runs, cpu_runs, step_runs))
    _benchlib.print_table(f"a folder listed by impacket as pysmb lists it (SMB1, resumed by name, 100 entries a"
                          f" request), median of {ARGS.runs} runs; seconds, ratio < 1 means qlnd is faster",
                          wall["qlnd"], wall["smbd"], 3, " s")
    print()
    _benchlib.print_table("the servers' processor time for it (all their processes: qlnd's engine and"
                          " qlnlockd, smbd's)", used["qlnd"], used["smbd"], 3, " s")
    print()
    _benchlib.print_table(f"one request of the {lines[-1][0]} listing, in its first and its last tenth",
                          steps["qlnd"], steps["smbd"], 2, " ms")


if __name__ == "__main__":
    main()
