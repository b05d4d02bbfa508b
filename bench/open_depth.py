#!/usr/bin/python3
"""Opening a file by a nested path: qlnd against Samba's smbd in the same run.

Run as root: python3 bench/open_depth.py [--build build/default]
[--opens 2000] [--runs 3] [--syscalls]

One impacket connection (SMB1) opens and closes the same existing file
--opens times (NT_CREATE_ANDX for reading, then CLOSE), for files 0, 10 and
40 directories below the share's root: names in lower case, names in mixed
case written as they are on disk, and the depth-40 file spelt in upper case
(not as on disk, so found without regard to case). Each line is the median
over --runs runs of the time an open and close take, in microseconds, and
qlnd/smbd (below 1: qlnd faster); a second table gives the processor time
the servers' processes used for it (qlnd's with qlnlockd's), which a loaded
machine disturbs less. With --syscalls a third gives the system calls the
process serving the connection makes an open and close, counted by strace.
Both servers serve the same directory on port 139 to the same user, taking
turns run by run, in a private network namespace. Nothing here is asserted
by the tests.
"""
import argparse
import os
import signal
import subprocess
import time

import _benchlib
from _benchlib import PASSWORD, USER, log, server_cpu_ns

UID = 47693
SHARE = "bench"
DEEPEST = 40


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd and bin/qlnlockd")
    p.add_argument("--opens", type=int, default=2000, help="opens and closes per line and run")
    p.add_argument("--runs", type=int, default=3, help="runs per server; the median is reported")
    p.add_argument("--syscalls", action="store_true",
                   help="also count the serving process's system calls an open and close (strace)")
    return _benchlib.parse_counts(p, ("opens", "runs"), most=1000000)


_benchlib.reexec_in_namespace("open_depth")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)

from impacket import smb  # noqa: E402
from impacket.smbconnection import SMB_DIALECT, SMBConnection  # noqa: E402

import lockd_helpers  # noqa: E402
import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402


def make_tree(root):
    """Two chains of DEEPEST directories (d01/d02/... and Dir01/Dir02/...)
    with a file at depths 10 and 40 of each, and one at the root; the lines
    as (label, client path)."""
    lines = []
    (root / "file0.txt").write_text("depth 0\n")
    lines.append(("depth 0", "file0.txt"))
    for label, directory, file in (("lower case", "d{:02d}", "file{}.txt"), ("mixed case", "Dir{:02d}", "File{}.TXT")):
        parts = [directory.format(i) for i in range(1, DEEPEST + 1)]
        (root.joinpath(*parts)).mkdir(parents=True)
        for depth in (10, DEEPEST):
            name = file.format(depth)
            (root.joinpath(*parts[:depth], name)).write_text(f"depth {depth}\n")
            lines.append((f"depth {depth}, {label}", "\\".join(parts[:depth] + [name])))
    deep = lines[-1][1]
    lines.append((f"depth {DEEPEST}, upper case, not as on disk", deep.upper()))
    for path in [root, *root.rglob("*")]:
        os.chown(path, UID, UID)
    return lines


def connect():
    conn = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    conn.login(USER, PASSWORD)
    return conn, conn.connectTree(SHARE)


def open_close(conn, tid, path, count):
    for _ in range(count):
        fid = conn.openFile(tid, path, desiredAccess=smb.FILE_READ_DATA,
                            shareMode=smb.FILE_SHARE_READ | smb.FILE_SHARE_WRITE)
        conn.closeFile(tid, fid)


class Syscalls:
    """strace -c on the process serving a connection while the block runs;
    `total` is then the number of system calls it made."""

    def __init__(self, conn):
        local = conn.getSMBServer().get_socket().getsockname()[1]
        self.pid = h.owner_of_connection(139, local)
        if self.pid is None:
            raise AssertionError("no process holds the connection")
        self.out = qlntest.workdir("qln-bench-strace-") / "counts"
        self.proc = None
        self.total = 0

    def __enter__(self):
        self.proc = subprocess.Popen(["strace", "-c", "-f", "-o", str(self.out), "-p", str(self.pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in self.proc.stderr:
            if "attached" in line:
                break
        else:
            raise AssertionError(f"strace did not attach (status {self.proc.wait()})")
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGINT)
        self.proc.communicate(timeout=60)
        # The last line: % time, seconds, usecs/call, calls, [errors], "total".
        for line in self.out.read_text().splitlines():
            fields = line.split()
            if fields and fields[-1] == "total":
                self.total = int(fields[3])
        return False


def measure(lines, opens, syscalls):
    """One run on the server listening now, per line: the microseconds an
    open and close take, the servers' processor microseconds for it, and
    (with syscalls) the system calls."""
    conn, tid = connect()
    times = {}
    cpu = {}
    calls = {}
    try:
        for _, path in lines:
            open_close(conn, tid, path, 20)  # the path works, and caches are warm
        for label, path in lines:
            used = server_cpu_ns()
            start = time.perf_counter()
            open_close(conn, tid, path, opens)
            times[label] = (time.perf_counter() - start) / opens * 1e6
            cpu[label] = (server_cpu_ns() - used) / opens / 1e3
        if syscalls:
            for label, path in lines:
                with Syscalls(conn) as counted:
                    open_close(conn, tid, path, 100)
                calls[label] = counted.total / 100
    finally:
        conn.close()
    return times, cpu, calls


def with_qlnd(root, measure_run):
    return _benchlib.share_on_qlnd(SHARE, root, measure_run)


def with_smbd(root, measure_run):
    return _benchlib.share_on_smbd(SHARE, root, measure_run)


def main():
    programs = (h.QLND, lockd_helpers.LOCKD)
    _benchlib.prepare("open_depth", BUILD, programs, "qlnd and qlnlockd targets", UID)
    if ARGS.syscalls and subprocess.run(["which", "strace"], capture_output=True).returncode != 0:
        raise SystemExit("open_depth: strace is missing (Debian package strace)")
    root = qlntest.workdir("qln-bench-share-")
    root.chmod(0o755)
    lines = make_tree(root)
    runs = {"qlnd": [], "smbd": []}
    cpu_runs = {"qlnd": [], "smbd": []}
    calls = {}
    try:
        # The servers take turns run by run, so that a change of load falls on both.
        for run in range(ARGS.runs):
            for name, serve in (("qlnd", with_qlnd), ("smbd", with_smbd)):
                log(f"  {name}: run {run + 1} of {ARGS.runs}")
                last = ARGS.syscalls and run == ARGS.runs - 1
                times, cpu, counted = serve(root, lambda: measure(lines, ARGS.opens, last))
                runs[name].append(times)
                cpu_runs[name].append(cpu)
                calls[name] = counted
    finally:
        qlntest.stop_all()
    wall, used = ({name: _benchlib.medians(done) for name, done in per_run.items()} for per_run in (runs, cpu_runs))
    _benchlib.print_table(f"open and close of one file by impacket (SMB1), median of {ARGS.runs} runs of"
                          f" {ARGS.opens}; microseconds each, ratio < 1 means qlnd is faster",
                          wall["qlnd"], wall["smbd"], 0, " µs")
    print()
    _benchlib.print_table("the servers' processor time an open and close (all their processes: qlnd's"
                          " engine and qlnlockd, smbd's)", used["qlnd"], used["smbd"], 1, " µs")
    if ARGS.syscalls:
        print()
        _benchlib.print_table("system calls of the serving process an open and close (strace -c, 100 of each)",
                              calls["qlnd"], calls["smbd"], 1)


if __name__ == "__main__":
    main()
