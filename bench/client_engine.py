#!/usr/bin/python3
"""The client engine's throughput and set-up rate against Samba's smbd,
through its test driver, as ratios to Debian's smbclient against the same
smbd in the same run.

Run as root: python3 bench/client_engine.py [--build build/default]
[--size-mb 256] [--connects 50] [--runs 3]

One smbd serves one directory on 127.0.0.2:139. Each run writes the large
file with the driver (OpenFile, WriteFile, CloseFile) and with smbclient's
put, reads it back with the driver (ReadFile until the end) and with
smbclient's get, and opens --connects sessions with each (the driver:
OpenSession and TreeConnect, one process per session, as smbclient runs).
The median of --runs runs is kept; data is checked by sha256. Nothing here
is asserted by the tests.
"""
import argparse
import os
import subprocess
import time

import _benchlib
from _benchlib import PASSWORD, USER, log

UID = 47691
SHARE = "bench"
ADDRESS = "127.0.0.2"
SMBCLIENT_NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding smbclient/driver/smbcdriver")
    p.add_argument("--size-mb", type=int, default=256, help="size of the large file in MiB")
    p.add_argument("--connects", type=int, default=50, help="session set-ups per run")
    p.add_argument("--runs", type=int, default=3, help="runs per client; the median is reported")
    return _benchlib.parse_counts(p, ("size_mb", "connects", "runs"))


_benchlib.reexec_in_namespace("client_engine")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)
DRIVER = BUILD / "smbclient" / "driver" / "smbcdriver"

import qlntest  # noqa: E402
import smbd_peer  # noqa: E402


def timed(argv, timeout, cwd=None):
    start = time.perf_counter()
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=timeout, cwd=cwd)
    elapsed = time.perf_counter() - start
    out = r.stdout + r.stderr
    if r.returncode != 0 or "NT_STATUS_" in out or '"result": 2' in out or '"result":2' in out:
        raise AssertionError(f"{argv[0]} failed ({r.returncode}):\n{out[-2000:]}")
    return elapsed


def driver(*steps, timeout):
    argv = [DRIVER, "--server", ADDRESS, "--called", "SERVER", "--timeout", "60"]
    for i, step in enumerate((["open", USER, PASSWORD], ["tree", SHARE.upper()]) + steps):
        argv += ([";"] if i else []) + list(step)
    return timed(argv, timeout)


def smbclient(commands, cwd, timeout):
    return timed(["smbclient", f"//SERVER/{SHARE}", "-I", ADDRESS, "-p", "139", "-U", f"{USER}%{PASSWORD}",
                  *SMBCLIENT_NT1, "-c", commands], timeout, cwd)


def one_run(work, share, big, big_sha, args):
    timeout = 60 + 4 * args.size_mb
    times = {}
    for name, put, get in (
            ("driver", lambda: driver(["put", big, "\\big.bin"], timeout=timeout),
             lambda: driver(["fetch", "\\big.bin", work / "got.bin"], timeout=timeout)),
            ("smbclient", lambda: smbclient("put big.bin big.bin", work, timeout),
             lambda: smbclient("get big.bin got.bin", work, timeout))):
        for leftover in (share / "big.bin", work / "got.bin"):
            if leftover.exists():
                leftover.unlink()
        times[(name, "put")] = put()
        if _benchlib.sha256(share / "big.bin") != big_sha:
            raise AssertionError(f"{name}: the large file differs on the server after put")
        times[(name, "get")] = get()
        if _benchlib.sha256(work / "got.bin") != big_sha:
            raise AssertionError(f"{name}: the large file differs after get")
    times[("driver", "connect")] = sum(driver(timeout=30) for _ in range(args.connects))
    times[("smbclient", "connect")] = sum(smbclient("", work, 30) for _ in range(args.connects))
    return times


def main():
    _benchlib.prepare("client_engine", BUILD, (DRIVER,), "smbcdriver target", UID)
    work = qlntest.workdir("qln-bench-")
    os.chmod(work, 0o755)
    share = work / "share"
    share.mkdir()
    os.chown(share, UID, UID)
    big = work / "big.bin"
    log(f"preparing {ARGS.size_mb} MiB")
    with open(big, "wb") as f:
        for _ in range(ARGS.size_mb):
            f.write(os.urandom(1 << 20))
    big_sha = _benchlib.sha256(big)
    smbd = smbd_peer.Smbd(USER, PASSWORD, {SHARE: share}, address=ADDRESS).start()
    try:
        runs = []
        for i in range(ARGS.runs):
            log(f"  run {i + 1} of {ARGS.runs}")
            runs.append(one_run(work, share, big, big_sha, ARGS))
    finally:
        smbd.stop()
        qlntest.stop_all()
    median = _benchlib.medians(runs)
    mib = ARGS.size_mb
    rows = {f"put {mib} MiB (MiB/s)": (mib / median[("driver", "put")], mib / median[("smbclient", "put")]),
            f"get {mib} MiB (MiB/s)": (mib / median[("driver", "get")], mib / median[("smbclient", "get")]),
            f"set-ups x{ARGS.connects} (per s)": (ARGS.connects / median[("driver", "connect")],
                                                  ARGS.connects / median[("smbclient", "connect")])}
    print(f"client engine (smbcdriver) against smbclient, both on smbd, median of {ARGS.runs} runs;"
          " ratio < 1 means the driver is slower")
    width = max(len(k) for k in rows)
    print(f"{'operation'.ljust(width)}  {'driver':>10}  {'smbclient':>10}  {'driver/smbclient':>16}")
    for op, (ours, theirs) in rows.items():
        print(f"{op.ljust(width)}  {ours:10.1f}  {theirs:10.1f}  {ours / theirs:16.2f}")


if __name__ == "__main__":
    main()
