#!/usr/bin/python3
"""NFS version 2 call rates over UDP of the oncrpc test server (the NFS and
MOUNT dispatch with its default handlers) against a libtirpc server built on
the dispatch routine rpcgen generates from the same nfs_prot.x, with the same
rpcgen client, in one private network namespace in the same run.

Run as root: python3 bench/nfs_rpc.py [--build build/default] [--calls 20000]
[--runs 5]

The client sends --calls calls back to back (one outstanding at a time) and
the rate is calls per second; the median of --runs runs is kept, the two
servers measured alternately. Nothing here is asserted by the tests.
"""
import argparse
import os
import pathlib
import re
import signal
import statistics
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
INNER = "QLN_BENCH_INNER"
OURS_PORT, PEER_PORT = 4242, 4243
OPERATIONS = [("NULL", "0"), ("GETATTR", "1")]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding oncrpc/")
    p.add_argument("--calls", type=int, default=20000, help="calls per run")
    p.add_argument("--runs", type=int, default=5, help="runs per server and operation")
    return p.parse_args()


def build_dir(arg):
    path = pathlib.Path(arg)
    if not path.is_absolute() and not path.exists():
        path = REPO / path
    return path.resolve()


def wait_ready(proc, what):
    line = proc.stdout.readline()
    if line.strip() != b"ready":
        sys.exit(f"{what} did not start: {line!r}")


def rate(probe, port, proc, calls):
    out = subprocess.run([str(probe), "127.0.0.1", str(port), "100003", "2", proc, "-n", str(calls)],
                         capture_output=True, text=True, timeout=600, check=True).stdout
    m = re.search(r"calls=(\d+) answered=(\d+) seconds=\S+ rate=(\d+)", out)
    if not m or m.group(1) != m.group(2):
        sys.exit(f"calls went unanswered on port {port}: {out}")
    return float(m.group(3))


def inner(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    oncrpc = build_dir(args.build) / "oncrpc"
    servers = [
        subprocess.Popen([str(oncrpc / "oncrpc_test_server"), str(OURS_PORT), "127.0.0.1"], stdout=subprocess.PIPE),
        subprocess.Popen([str(oncrpc / "oncrpc_tirpc_server"), str(PEER_PORT)], stdout=subprocess.PIPE),
    ]
    try:
        wait_ready(servers[0], "oncrpc_test_server")
        wait_ready(servers[1], "oncrpc_tirpc_server")
        probe = oncrpc / "oncrpc_probe"
        print(f"{'operation':<10} {'oncrpc calls/s':>15} {'libtirpc calls/s':>17} {'oncrpc/libtirpc':>16}")
        for name, proc in OPERATIONS:
            ours, peer = [], []
            for _ in range(args.runs):
                ours.append(rate(probe, OURS_PORT, proc, args.calls))
                peer.append(rate(probe, PEER_PORT, proc, args.calls))
            a, b = statistics.median(ours), statistics.median(peer)
            print(f"{name:<10} {a:>15.0f} {b:>17.0f} {a / b:>16.2f}")
    finally:
        for s in servers:
            s.send_signal(signal.SIGTERM)
            s.wait(5)


def main():
    args = parse_args()
    if os.environ.get(INNER):
        inner(args)
        return
    if os.geteuid() != 0:
        sys.exit("run as root: the benchmark needs its own network namespace")
    env = dict(os.environ, **{INNER: "1"})
    sys.exit(subprocess.run(["unshare", "-n", "-p", "-f", "--mount-proc", sys.executable, __file__, *sys.argv[1:]],
                            env=env).returncode)


if __name__ == "__main__":
    main()
