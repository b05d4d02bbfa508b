#!/usr/bin/python3
"""LAN Manager remote administration (RAP) on \\PIPE\\LANMAN: qlnd against
Samba's smbd in the same run.

Run as root: python3 bench/rap.py [--build build/default] [--calls 2000]
[--servers 200] [--runs 3]

Two rates per server, each the median of --runs runs, as RAP transactions
per second on one SMB1 session (impacket): NetShareEnum (level 1, 20
shares) and NetServerEnum2 (level 1) over a browse list of --servers
servers. qlnd reads the list from a browse-list file in its naming
directory, smbd from a browse.dat in its cache directory. Both servers run
on port 139 in a private network namespace, one after the other. Nothing
here is asserted by the tests.
"""
import argparse
import statistics
import struct
import time

import _benchlib
from _benchlib import PASSWORD, USER, log

UID = 47692
SHARES = 20
WORKGROUP = "WORKGROUP"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd and bin/qlnlockd")
    p.add_argument("--calls", type=int, default=2000, help="RAP calls of each kind per run")
    p.add_argument("--servers", type=int, default=200, help="servers in the browse list")
    p.add_argument("--runs", type=int, default=3, help="runs per server; the median is reported")
    return _benchlib.parse_counts(p, ("calls", "servers", "runs"), most=1000000)


_benchlib.reexec_in_namespace("rap")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)

from impacket.smbconnection import SMB_DIALECT, SMBConnection  # noqa: E402

import lockd_helpers  # noqa: E402
import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402
import rap_client  # noqa: E402
import smbd_peer  # noqa: E402
from ipc_rap_browse import entry, write_list  # noqa: E402


def share_names():
    return [f"share{i:02d}" for i in range(SHARES)]


def server_names(n):
    return [f"HOST{i:04d}" for i in range(n)]


SHARE_ENUM = struct.pack("<H", 0) + b"WrLeh\0B13BWz\0" + struct.pack("<HH", 1, 0xFFFF)


def server_enum_request():
    return (struct.pack("<H", 104) + b"WrLehDz\0B16BBDz\0" + struct.pack("<HHI", 1, 0xFFFF, 0xFFFFFFFF)
            + WORKGROUP.encode() + b"\0")


def rate(rap, params, at_least, calls):
    start = time.monotonic()
    for _ in range(calls):
        status, words, _ = rap.call(params)
        if status not in (0, 234) or struct.unpack_from("<H", words)[0] < at_least:
            raise AssertionError(f"RAP reply status {status}, counts {words.hex()}")
    return calls / (time.monotonic() - start)


def measure(name, args, servers_expected):
    shares, servers = [], []
    for i in range(args.runs):
        log(f"  {name}: run {i + 1} of {args.runs}")
        conn = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139,
                             preferredDialect=SMB_DIALECT)
        conn.login(USER, PASSWORD)
        rap = rap_client.Rap(conn)
        shares.append(rate(rap, SHARE_ENUM, SHARES, args.calls))
        # The reply carries what fits the client's buffer: at least a hundred.
        servers.append(rate(rap, server_enum_request(), servers_expected, args.calls))
        conn.logoff()
    return {"NetShareEnum calls/s": statistics.median(shares),
            f"NetServerEnum2 calls/s ({args.servers} servers)": statistics.median(servers)}


def with_qlnd(root, args):
    work = qlntest.workdir("qln-bench-qlnd-")
    naming = work / "naming"
    naming.mkdir()
    now = int(time.time())
    write_list(naming, WORKGROUP, True,
               [entry(n, f"bench server {n}", "10.0.0.1", 0x00001003, now + 86400) for n in server_names(args.servers)])
    lines = ["[smbserver/server/authentication/names={(*:0::0:)}]",
             f"[smbserver/netbios/ip/naming/dir={{({naming})}}]"]
    lines += _benchlib.share_lines(share_names(), root)
    return _benchlib.with_qlnd_and_lockd(work, "\n".join(lines) + "\n",
                                         lambda: measure("qlnd", args, min(args.servers, 100)))


def with_smbd(root, args):
    smbd = smbd_peer.Smbd(USER, PASSWORD, {name: root for name in share_names()}, address="127.0.0.1",
                          comments={name: f"bench share {name}" for name in share_names()})
    browse = "".join(f'"{n}" "00001003" "bench server {n}" "{WORKGROUP}"\n' for n in server_names(args.servers))
    for where in ("cache", "lock", "state"):
        (smbd.work / where / "browse.dat").write_text(browse)
    smbd.start()
    try:
        # Debian's smbd 4.17 answers with no servers here (it does not open
        # the browse.dat), so its row is the cost of an empty answer.
        return measure("smbd", args, 0)
    finally:
        smbd.stop()


def main():
    _benchlib.prepare("rap", BUILD, (h.QLND, lockd_helpers.LOCKD), "qlnd and qlnlockd targets", UID)
    root = qlntest.workdir("qln-bench-share-")
    root.chmod(0o755)
    try:
        qlnd = with_qlnd(root, ARGS)
        smbd = with_smbd(root, ARGS)
    finally:
        qlntest.stop_all()
    _benchlib.print_table(f"RAP over SMB1 IPC$, {SHARES} shares, {ARGS.servers} servers, median of {ARGS.runs}"
                          " runs; calls per second, ratio > 1 means qlnd is faster", qlnd, smbd, 1)


if __name__ == "__main__":
    main()
