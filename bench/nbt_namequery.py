#!/usr/bin/python3
"""Name queries per second: smbtorture's nbt.bench.namequery against qlnd's
name server and then against Debian's nmbd, both answering for SRV on the
same veth pair in a private namespace; prints both rates and their ratio.

Usage: bench/nbt_namequery.py [--build build/default] [--seconds 10]"""
import argparse
import pathlib
import re
import sys
import time

import _benchlib as b

NS = "nbpeer"
LOCAL_IF, PEER_IF = "nba", "nbb"
LOCAL, PEER, BCAST = "192.0.2.1", "192.0.2.2", "192.0.2.255"


def main():
    b.reexec_in_namespace("nbt_namequery")
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--seconds", type=int, default=10)
    args = b.parse_counts(parser, ["seconds"], most=600)
    build = b.use_build(args.build)
    import nameserver_register as nr
    import qlntest
    import smbd_peer
    b.prepare("nbt_namequery", build, [build / "bin" / "qlnd"], "qlnd", 47700)
    nr.NS, nr.LOCAL_IF, nr.PEER_IF = NS, LOCAL_IF, PEER_IF
    qlntest.peer_namespace(NS, LOCAL_IF, LOCAL, PEER_IF, PEER)
    conf = nr.peer_conf()

    def measure():
        nr.wait_answer(conf, "SRV", "-B", BCAST)
        r = qlntest.run(qlntest.in_namespace(NS, ["smbtorture", "-s", conf, "//SRV/IPC$", "nbt.bench.namequery",
                                                  "-N", f"--option=torture:timelimit={args.seconds}"]),
                        timeout=args.seconds + 120)
        found = re.search(r"([0-9.]+) queries per second", r.stdout + r.stderr)
        if not found:
            sys.exit("no rate in smbtorture's output:\n" + r.stdout + r.stderr)
        return float(found.group(1))

    b.log("qlnd ...")
    server = nr.start_server()
    try:
        qlnd_rate = measure()
    finally:
        server.stop()
    time.sleep(1)
    b.log("nmbd ...")
    nmbd = smbd_peer.Smbd("root", "secret", {}, address=LOCAL, netbios_name="SRV", workgroup="WG", prefix=24,
                          netbios=True).start_nmbd()
    try:
        nmbd_rate = measure()
    finally:
        nmbd.stop()
    rows = [("nbt.bench.namequery", qlnd_rate, nmbd_rate)]
    print(f"name queries per second over {args.seconds} s")
    for op, q, n in rows:
        print(f"{op}  qlnd {q:.0f}  nmbd {n:.0f}  qlnd/nmbd {q / n:.2f}")


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    main()
