#!/usr/bin/python3
"""srvsvc over IPC$ pipes: qlnd against Samba's smbd in the same run.

Run as root: python3 bench/ipc_rpc.py [--build build/default] [--calls 2000]
[--lists 30] [--runs 3] [--server-time]

Three rates per server, each the median of --runs runs: NetShareEnumAll
(level 1) calls per second on one bound srvsvc pipe, once from impacket
(written and read over SMB1, each reply decoded in Python) and once from
rpcclient (one process, one bind, --calls commands), and `smbclient -L` runs
per second (a fresh connection, logon, IPC$ tree, srvsvc bind and share
enumeration each). Both servers
offer the same shares on port 139 to the same user, one after the other,
in a private network namespace. Nothing here is asserted by the tests.
"""
import argparse
import statistics
import time

import _benchlib
from _benchlib import PASSWORD, USER, log

UID = 47691
SHARES = 20
NT1 = ["--option=client min protocol=NT1", "--option=client max protocol=NT1",
       "--option=client ipc min protocol=NT1", "--option=client ipc max protocol=NT1",
       "--option=client ntlmv2 auth=no"]
# qlnd does not sign; rpcclient would otherwise insist on signed IPC$ traffic.
UNSIGNED = ["--option=client signing=off", "--option=client ipc signing=off"]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd and bin/qlnlockd")
    p.add_argument("--calls", type=int, default=2000, help="NetShareEnumAll calls per run")
    p.add_argument("--lists", type=int, default=30, help="smbclient -L runs per run")
    p.add_argument("--runs", type=int, default=3, help="runs per server; the median is reported")
    p.add_argument("--server-time", action="store_true",
                   help="also run the impacket calls under a capture on lo and give the server's time a call")
    return _benchlib.parse_counts(p, ("calls", "lists", "runs"), most=1000000)


_benchlib.reexec_in_namespace("ipc_rpc")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)

from impacket.dcerpc.v5 import srvs, transport  # noqa: E402
from impacket.smbconnection import SMB_DIALECT, SMBConnection  # noqa: E402

import lockd_helpers  # noqa: E402
import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402
import smbd_peer  # noqa: E402


def names():
    return [f"share{i:02d}" for i in range(SHARES)]


def enum_rate(calls):
    conn = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    conn.login(USER, PASSWORD)
    rpc = transport.SMBTransport("127.0.0.1", 139, r"\srvsvc", smb_connection=conn)
    dce = rpc.get_dce_rpc()
    dce.connect()
    dce.bind(srvs.MSRPC_UUID_SRVS)
    start = time.monotonic()
    for _ in range(calls):
        got = srvs.hNetrShareEnum(dce, 1)["InfoStruct"]["ShareInfo"]["Level1"]["EntriesRead"]
        if got < SHARES:
            raise AssertionError(f"only {got} shares listed")
    elapsed = time.monotonic() - start
    dce.disconnect()
    conn.logoff()
    return calls / elapsed


def rpcclient_rate(calls):
    """rpcclient runs every call in one session over one bound pipe; its
    start-up, logon and bind are timed apart and taken off."""
    def run(count):
        start = time.monotonic()
        r = qlntest.run(["rpcclient", "-p", "139", "-U", f"{USER}%{PASSWORD}", *NT1, *UNSIGNED,
                         "-c", ";".join(["netshareenumall 1"] * count), "127.0.0.1"], timeout=600)
        elapsed = time.monotonic() - start
        listed = r.stdout.count(f"netname: share{SHARES - 1:02d}\n")
        if r.returncode != 0 or listed != count:
            raise AssertionError(f"rpcclient listed all shares {listed} times of {count}:\n{r.stderr[-2000:]}")
        return elapsed

    return calls / max(run(calls) - run(1), 1e-6)


def list_rate(lists):
    start = time.monotonic()
    for _ in range(lists):
        r = qlntest.run(["smbclient", "-L", "//127.0.0.1", "-p", "139", "-U", f"{USER}%{PASSWORD}", *NT1],
                        timeout=60)
        if r.returncode != 0 or "share00" not in r.stdout:
            raise AssertionError(f"smbclient -L failed:\n{r.stdout}{r.stderr}")
    return lists / (time.monotonic() - start)


def measure(name, args):
    enum, rpc, lists = [], [], []
    for i in range(args.runs):
        log(f"  {name}: run {i + 1} of {args.runs}")
        enum.append(enum_rate(args.calls))
        rpc.append(rpcclient_rate(args.calls))
        lists.append(list_rate(args.lists))
    got = {"NetShareEnumAll calls/s on one pipe, impacket": statistics.median(enum),
           "NetShareEnumAll calls/s on one pipe, rpcclient": statistics.median(rpc),
           "smbclient -L runs/s": statistics.median(lists)}
    if args.server_time:
        # In calls/s like the other rows: calls the server's own time would allow.
        served = []
        for _ in range(args.runs):
            with _benchlib.ServerTime(True) as server:
                enum_rate(args.calls)
            served.append(args.calls / server.seconds)
        got["NetShareEnumAll, impacket: calls/s of the server's response time"] = statistics.median(served)
    return got


def with_qlnd(root, args):
    work = qlntest.workdir("qln-bench-qlnd-")
    lines = ["[smbserver/server/authentication/names={(*:0::0:)}]", "[smbserver/server/msrpc/enable={(1)}]"]
    lines += _benchlib.share_lines(names(), root)
    return _benchlib.with_qlnd_and_lockd(work, "\n".join(lines) + "\n", lambda: measure("qlnd", args))


def with_smbd(root, args):
    smbd = smbd_peer.Smbd(USER, PASSWORD, {name: root for name in names()}, address="127.0.0.1",
                          comments={name: f"bench share {name}" for name in names()}).start()
    try:
        return measure("smbd", args)
    finally:
        smbd.stop()


def main():
    _benchlib.prepare("ipc_rpc", BUILD, (h.QLND, lockd_helpers.LOCKD), "qlnd and qlnlockd targets", UID)
    root = qlntest.workdir("qln-bench-share-")
    root.chmod(0o755)
    try:
        qlnd = with_qlnd(root, ARGS)
        smbd = with_smbd(root, ARGS)
    finally:
        qlntest.stop_all()
    _benchlib.print_table(f"srvsvc over SMB1 IPC$ with {SHARES} shares, median of {ARGS.runs} runs;"
                          " rates per second, ratio > 1 means qlnd is faster", qlnd, smbd, 1)

if __name__ == "__main__":
    main()
