#!/usr/bin/python3
"""Connection cycles and large-file writes and reads, qlnd against Samba's
smbd, and against another build of qlnd when given one.

Run as root: python3 bench/connect_cycle.py [--build build/default]
[--baseline OTHER_BUILD] [--seconds 5] [--clients 1] [--size-mb 256]
[--runs 3] [--busy 0]

qlnd (with qlnlockd, one connection an engine), the baseline's qlnd and
qlnlockd when `--baseline` names a build, and smbd serve one directory on
127.0.0.1:139 to the same user; they take turns, each started afresh for
every line. Lines:

- cycles a second: `--clients` impacket clients, each repeating for
  `--seconds` a connect, negotiate (NT LM 0.12), password logon, tree
  connect to the share, tree disconnect and close.
- put and get of a `--size-mb` MiB file with smbclient (NT1, NTLMv1), the
  best of three of each, in MiB a second; the file is checked by sha256
  after each.

With `--busy N`, N busy loops per processor run during the measurements.
The median of `--runs` runs is kept for each line. Nothing here is
asserted by the tests.
"""
import argparse
import multiprocessing
import os
import pathlib
import time

import _benchlib
from _benchlib import PASSWORD, USER

UID = 47697
SHARE = "cycle"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd and bin/qlnlockd")
    p.add_argument("--baseline", help="another build directory, measured in turn with the first")
    p.add_argument("--seconds", type=int, default=5, help="seconds each client repeats its cycle")
    p.add_argument("--clients", type=int, default=1, help="clients cycling at once")
    p.add_argument("--size-mb", type=int, default=256, help="size of the large file in MiB")
    p.add_argument("--runs", type=int, default=3, help="runs per server; the median is reported")
    p.add_argument("--busy", type=int, default=0, help="busy loops per processor while measuring")
    args = _benchlib.parse_counts(p, ("seconds", "clients", "size_mb", "runs"), most=4096)
    if not 0 <= args.busy <= 8:
        p.error("--busy takes 0 to 8")
    return args


_benchlib.reexec_in_namespace("connect_cycle")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)
BASELINE = None
if ARGS.baseline:
    BASELINE = next((p.resolve() for p in (pathlib.Path(ARGS.baseline), _benchlib.REPO / ARGS.baseline)
                     if (p / "bin").is_dir()), None)
    if BASELINE is None:
        raise SystemExit(f"connect_cycle: {ARGS.baseline} holds no bin/")

import lockd_helpers  # noqa: E402
import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402


def cycles(seconds, counts):
    from impacket.smbconnection import SMB_DIALECT, SMBConnection
    done = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139,
                          preferredDialect=SMB_DIALECT, timeout=30)
        c.login(USER, PASSWORD)
        c.disconnectTree(c.connectTree(SHARE))
        c.close()
        done += 1
    counts.put(done)


def cycle_rate():
    counts = multiprocessing.Queue()
    clients = [multiprocessing.Process(target=cycles, args=(ARGS.seconds, counts)) for _ in range(ARGS.clients)]
    started = time.monotonic()
    for c in clients:
        c.start()
    done = [counts.get(timeout=ARGS.seconds + 120) for _ in clients]
    elapsed = time.monotonic() - started
    for c in clients:
        c.join(30)
        if c.exitcode != 0:
            raise AssertionError(f"a cycling client ended with {c.exitcode}")
    return sum(done) / elapsed


def best_of_three(command, check):
    best = None
    for _ in range(3):
        if check.exists():
            check.unlink()
        took, _ = _benchlib.smbclient(SHARE, command, LOCAL, 60 + 4 * ARGS.size_mb)
        if _benchlib.sha256(check) != BIG_SHA:
            raise AssertionError(f"{check} differs after {command}")
        best = took if best is None else min(best, took)
    return ARGS.size_mb / best


def put():
    return best_of_three("put big.bin big.bin", SHARE_ROOT / "big.bin")


def get():
    if not (SHARE_ROOT / "big.bin").exists():
        _benchlib.smbclient(SHARE, "put big.bin big.bin", LOCAL, 60 + 4 * ARGS.size_mb)
    return best_of_three("get big.bin got.bin", LOCAL / "got.bin")


LINES = ((f"connect+logon+tree+disconnect, {ARGS.clients} client(s), cycles/s", cycle_rate),
         (f"put {ARGS.size_mb} MiB, best of 3, MiB/s", put),
         (f"get {ARGS.size_mb} MiB, best of 3, MiB/s", get))


def on_qlnd(build):
    def run(line):
        saved = h.QLND, lockd_helpers.LOCKD
        h.QLND, lockd_helpers.LOCKD = build / "bin" / "qlnd", build / "bin" / "qlnlockd"
        try:
            work = qlntest.workdir("qln-bench-qlnd-")
            profile = ["[smbserver/server/authentication/names={(*:0::0:)}]"] + \
                _benchlib.share_lines([SHARE], SHARE_ROOT) + \
                [f"[smbserver/server/shares/unix/disk/{SHARE}/privileges={{(*:*:1:*:*:rw)}}]"]
            return _benchlib.with_qlnd_and_lockd(work, "\n".join(profile) + "\n", line)
        finally:
            h.QLND, lockd_helpers.LOCKD = saved
    return run


def on_smbd(line):
    return _benchlib.share_on_smbd(SHARE, SHARE_ROOT, line)


SHARE_ROOT = qlntest.workdir("connect-cycle-share-")
LOCAL = qlntest.workdir("connect-cycle-local-")
BIG_SHA = None


def main():
    global BIG_SHA
    programs = [h.QLND, lockd_helpers.LOCKD]
    if BASELINE:
        programs += [BASELINE / "bin" / "qlnd", BASELINE / "bin" / "qlnlockd"]
    _benchlib.prepare("connect_cycle", BUILD, programs, "qlnd and qlnlockd targets", UID)
    os.chown(SHARE_ROOT, UID, UID)
    os.chmod(SHARE_ROOT, 0o755)
    os.chmod(LOCAL, 0o755)
    with open(LOCAL / "big.bin", "wb") as f:
        for _ in range(ARGS.size_mb):
            f.write(os.urandom(1 << 20))
    BIG_SHA = _benchlib.sha256(LOCAL / "big.bin")
    sides = {"qlnd": on_qlnd(BUILD)}
    if BASELINE:
        sides["baseline"] = on_qlnd(BASELINE)
    sides["smbd"] = on_smbd
    try:
        figures = _benchlib.take_turns(ARGS.runs, LINES, sides, ARGS.busy, 1)
    finally:
        qlntest.stop_all()
    busy_text = f", {ARGS.busy} busy loops a processor" if ARGS.busy else ""
    print(f"qlnd is {BUILD}" + (f", baseline {BASELINE}" if BASELINE else ""))
    ratios = [("qlnd", "smbd")] + ([("qlnd", "baseline"), ("baseline", "smbd")] if BASELINE else [])
    _benchlib.print_sides(f"Rates, median of {ARGS.runs} runs{busy_text}; ratio > 1 means the first was faster",
                          figures, 1, ratios)


if __name__ == "__main__":
    main()
