#!/usr/bin/python3
"""WINS capacity: N generated names registered by unicast, then queried, by
bench's wins_load from a peer namespace, first against qlnd as WINS server,
then against Debian's nmbd (`wins support = yes`), on the same veth pair in a
private namespace; prints registrations and queries per second, the resident
memory of each server afterwards, and the ratios.

Usage: bench/wins_capacity.py [--build build/default] [--names 10000] [--window 32]"""
import argparse
import pathlib
import re
import sys
import time

import _benchlib as b

NS = "wcpeer"
LOCAL_IF, PEER_IF = "wca", "wcb"
LOCAL, PEER = "192.0.2.1", "192.0.2.2"
KEY = "smbserver/netbios/ip/naming/"


def main():
    b.reexec_in_namespace("wins_capacity")
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--names", type=int, default=10000)
    parser.add_argument("--window", type=int, default=32)
    args = b.parse_counts(parser, ["names", "window"], most=99999)
    build = b.use_build(args.build)
    import nameserver_setup as ns
    import qlnd_helpers as h
    import qlntest
    import smbd_peer
    load = build / "bench" / "wins_load"
    b.prepare("wins_capacity", build, [build / "bin" / "qlnd", load], "qlnd and wins_load", 47720)
    qlntest.peer_namespace(NS, LOCAL_IF, LOCAL, PEER_IF, PEER)

    def run_load(mode):
        r = qlntest.run(qlntest.in_namespace(NS, [load, mode, LOCAL, PEER, args.names, args.window, 600]),
                        timeout=700)
        line = (r.stdout + r.stderr).strip()
        found = re.search(r"positive (\d+) .* rate ([0-9.]+)", line)
        if r.returncode != 0 or not found:
            sys.exit(f"wins_load {mode} did not finish every name:\n{line}")
        b.log(f"  {line}")
        return float(found.group(2))

    def measure(pid):
        registered = run_load("register")
        queried = run_load("query")
        return registered, queried, b.rss_kib(pid)

    b.log("qlnd ...")
    server = h.Server(profile_extra="[smbserver/server/authentication/names={(*:0::0:)}]\n")
    naming = server.work / "naming"
    naming.mkdir(mode=0o755)
    ns.naming_on(server)
    path = server.profile / "current.prf"
    path.write_text(path.read_text() + f"[{KEY}dir={{({naming})}}]\n[{KEY}interfaces={{({LOCAL_IF})}}]\n"
                                       f"[{KEY}wins/server/run={{(1)}}]\n")
    b.write_authfile(server)
    if server.start() != 0:
        sys.exit(f"qlnd did not start:\n{server.output()}")
    try:
        server.wait_ready()
        qlnd = measure(server.cm)
    finally:
        server.stop()
    time.sleep(1)

    b.log("nmbd ...")
    nmbd = smbd_peer.Smbd("root", "secret", {}, address=LOCAL, netbios_name="NMBDWINS", workgroup="WG", prefix=24,
                          netbios=True, extra="  wins support = yes\n").start_nmbd()
    try:
        # nmbd answers once its own names are registered.
        deadline = time.monotonic() + 60
        while True:
            r = qlntest.run(qlntest.in_namespace(NS, ["nmblookup", "-U", LOCAL, "NMBDWINS"]), timeout=30)
            if f"{LOCAL} NMBDWINS<" in r.stdout:
                break
            if time.monotonic() > deadline or not nmbd.nmbd.alive():
                sys.exit("nmbd never answered:\n" + nmbd.nmbd.output())
            time.sleep(1)
        theirs = measure(nmbd.nmbd.proc.pid)
    finally:
        nmbd.stop()

    print(f"{args.names} names, {args.window} requests in flight")
    for label, i, unit, digits in (("registrations per second", 0, "", 0), ("queries per second", 1, "", 0),
                                   ("resident memory", 2, " KiB", 0)):
        q, n = qlnd[i], theirs[i]
        print(f"{label:<25} qlnd {q:.{digits}f}{unit}  nmbd {n:.{digits}f}{unit}  qlnd/nmbd {q / max(n, 1):.2f}")


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    main()
