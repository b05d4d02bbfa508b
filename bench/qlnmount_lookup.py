#!/usr/bin/python3
"""LOOKUP and GETATTR call rates over UDP of qlnmount on its users' level
against the libtirpc server of the ONC RPC tests, with the same rpcgen-built
client, in one private namespace in the same run.

Run as root: python3 bench/qlnmount_lookup.py [--build build/default]
[--calls 20000] [--runs 5]

The client sends --calls calls back to back (one outstanding at a time);
the median of --runs runs is kept, the two servers measured alternately.
Nothing here is asserted by the tests.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

import _benchlib

OURS_PORT, PEER_PORT = 4242, 4243
ROOT = bytes(range(1, 33)).hex()
USERS = ["qlnbench"] + [f"user{n:02}" for n in range(20)]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory")
    p.add_argument("--calls", type=int, default=20000, help="calls per run")
    p.add_argument("--runs", type=int, default=5, help="runs per server and operation")
    return _benchlib.parse_counts(p, ["calls", "runs"])


def private_account(work):
    shutil.copytree("/etc", work / "etc", symlinks=True)
    subprocess.run(["mount", "--bind", str(work / "etc"), "/etc"], check=True)
    subprocess.run(["useradd", "-M", "-u", "5100", "-s", "/bin/sh", _benchlib.USER], check=True,
                   capture_output=True)


def start_gateway(build, work):
    profile, users, logs = work / "gw.prf", work / "user.prf", work / "logs"
    logs.mkdir()
    profile.write_text("".join(f"[nfsserver/shares/smb/{u}/unixname={{({_benchlib.USER})}}]\n" for u in USERS))
    users.write_text("")
    os.chmod(profile, 0o600)
    os.chmod(users, 0o600)
    with open(work / "qlnmount.out", "wb") as out:
        subprocess.run([str(build / "bin" / "qlnmount"), profile, users, logs], stdout=out, stderr=out, check=True,
                       timeout=30)


def call(client, port, *args, count=0):
    argv = [str(client), "127.0.0.1", str(port), "-u", "0"] + (["-n", str(count)] if count else []) + list(args)
    return subprocess.run(argv, capture_output=True, text=True, timeout=600, check=True)


def rate(client, port, args, calls):
    out = call(client, port, *args, count=calls)
    m = re.search(r"calls=(\d+) seconds=\S+ rate=(\d+)", out.stderr)
    if not m:
        raise SystemExit(f"no rate from port {port}: {out.stderr}")
    return float(m.group(2))


def inner(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    build = _benchlib.use_build(args.build)
    work = __import__("pathlib").Path(tempfile.mkdtemp(prefix="qln-bench-"))
    private_account(work)
    client = build / "nfsgw" / "nfsgw_client"
    peer = subprocess.Popen([str(build / "oncrpc" / "oncrpc_tirpc_server"), str(PEER_PORT)], stdout=subprocess.PIPE)
    try:
        if peer.stdout.readline().strip() != b"ready":
            raise SystemExit("oncrpc_tirpc_server did not start")
        start_gateway(build, work)
        deadline = time.monotonic() + 10
        while "status=0" not in call(client, OURS_PORT, "getattr", ROOT).stdout:
            if time.monotonic() > deadline:
                raise SystemExit("qlnmount does not answer:\n" + (work / "qlnmount.out").read_text())
            time.sleep(0.1)
        operations = [("GETATTR", ["getattr", ROOT]), ("LOOKUP", ["lookup", ROOT, USERS[len(USERS) // 2]])]
        print(f"{'operation':<10} {'qlnmount calls/s':>17} {'libtirpc calls/s':>17} {'qlnmount/libtirpc':>18}")
        for name, argv in operations:
            ours, theirs = [], []
            for _ in range(args.runs):
                ours.append(rate(client, OURS_PORT, argv, args.calls))
                theirs.append(rate(client, PEER_PORT, argv, args.calls))
            a, b = statistics.median(ours), statistics.median(theirs)
            print(f"{name:<10} {a:>17.0f} {b:>17.0f} {a / b:>18.2f}")
    finally:
        peer.send_signal(signal.SIGTERM)
        peer.wait(5)
        # The gateway daemon ends with the namespace.
        shutil.rmtree(work, True)


def main():
    args = parse_args()
    if os.environ.get(_benchlib.INNER) == "1":
        inner(args)
        return
    _benchlib.reexec_in_namespace("qlnmount_lookup.py")


if __name__ == "__main__":
    main()
