#!/usr/bin/python3
"""Browse-list capacity: N generated servers announce themselves in WG, first
to qlnd as master browser, then to Debian's nmbd as master, on the same veth
pair in a private namespace; prints the time until every server is in the
browse list (qlnd's WG.serverlist, nmbd's browse.dat), the resident memory of
the master afterwards, and the ratios.

Usage: bench/browse_capacity.py [--build build/default] [--servers 2000]"""
import argparse
import pathlib
import socket
import struct
import sys
import time

import _benchlib as b

SENDER = r"""
import socket, struct, sys, time
def name(text, kind):
    raw = text.ljust(15)[:15].encode('latin-1') + bytes([kind])
    return bytes([32]) + bytes(x for c in raw for x in (0x41 + (c >> 4), 0x41 + (c & 15))) + b'\0'
peer, bcast, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind((peer, 138))
slot = b'\\MAILSLOT\\BROWSE\0'
for i in range(count):
    server = 'S%05d' % i
    body = struct.pack('<BBI16sBBIHH', 1, 0, 720000, server.encode().ljust(16, b'\0'), 4, 9, 0x1003, 0x010F,
                       0xAA55) + b'generated\0'
    offset = 32 + 1 + 34 + 2 + len(slot)
    smb = (b'\xffSMB' + bytes([0x25]) + bytes(27) + bytes([17])
           + struct.pack('<HHHHBBHIHHHHHH', 0, len(body), 0, 0, 0, 0, 0, 0, 0, 0, 0, len(body), offset, 3)
           + struct.pack('<HHH', 1, 1, 2) + struct.pack('<H', len(slot) + len(body)) + slot + body)
    payload = name(server, 0x20) + name('WG', 0x1D) + smb
    header = struct.pack('>BBH4sHHH', 0x11, 0x02, i & 0xFFFF, socket.inet_aton(peer), 138, len(payload), 0)
    s.sendto(header + payload, (bcast, 138))
    time.sleep(0.001)
"""


def main():
    b.reexec_in_namespace("browse_capacity")
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--servers", type=int, default=2000)
    args = b.parse_counts(parser, ["servers"], most=8000)
    build = b.use_build(args.build)
    import browse_master as bm
    import qlntest
    import smbd_peer
    b.prepare("browse_capacity", build, [build / "bin" / "qlnd"], "qlnd", 47710)
    qlntest.peer_namespace(bm.NS, bm.LOCAL_IF, bm.LOCAL, bm.PEER_IF, bm.PEER)
    conf = bm.peer_conf()
    sender = qlntest.in_namespace(bm.NS, ["/usr/bin/python3", "-c", SENDER, bm.PEER, bm.BCAST, str(args.servers)])

    def wait_listed(count_listed, limit=900):
        start = time.monotonic()
        qlntest.run(sender, timeout=600, check=True)
        while count_listed() < args.servers:
            if time.monotonic() - start > limit:
                sys.exit(f"only {count_listed()} of {args.servers} servers listed after {limit} s")
            time.sleep(0.2)
        return time.monotonic() - start

    b.log("qlnd ...")
    naming = pathlib.Path(qlntest.workdir("qln-brcap-")) / "naming"
    naming.mkdir(mode=0o755)
    server = bm.start_server(naming)
    try:
        assert f"{bm.LOCAL} WG<1d>" in bm.wait_master(conf).stdout, "qlnd never became master"

        def qlnd_listed():
            try:
                return sum(1 for n, _ in bm.read_list(naming, "WG", "serverlist") if n.startswith("S0"))
            except (OSError, ValueError, struct.error):
                return 0
        qlnd_time = wait_listed(qlnd_listed)
        qlnd_rss = b.rss_kib(server.cm)
    finally:
        server.stop()
    time.sleep(1)

    b.log("nmbd ...")
    nmbd = smbd_peer.Smbd("root", "secret", {}, address=bm.LOCAL, netbios_name="NMBDMASTER", workgroup="WG",
                          prefix=24, netbios=True,
                          extra="  os level = 255\n  preferred master = yes\n  local master = yes\n"
                                "  domain master = no\n").start_nmbd()
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            r = qlntest.run(qlntest.in_namespace(bm.NS, ["nmblookup", "-s", str(conf), "-U", bm.LOCAL, "WG#1d"]),
                            timeout=30)
            if f"{bm.LOCAL} WG<1d>" in r.stdout:
                break
            time.sleep(1)
        else:
            sys.exit("nmbd never became master")

        def nmbd_listed():
            total = 0
            for path in pathlib.Path(nmbd.work).rglob("browse.dat"):
                total = max(total, sum(1 for line in path.read_text(errors="replace").splitlines()
                                       if line.startswith('"S0')))
            return total
        nmbd_time = wait_listed(nmbd_listed)
        nmbd_rss = b.rss_kib(nmbd.nmbd.proc.pid)
    finally:
        nmbd.stop()

    print(f"{args.servers} servers announcing to the master browser")
    print(f"time until listed  qlnd {qlnd_time:.1f} s  nmbd {nmbd_time:.1f} s  qlnd/nmbd {qlnd_time / nmbd_time:.2f}")
    print(f"resident memory    qlnd {qlnd_rss} KiB  nmbd {nmbd_rss} KiB  qlnd/nmbd {qlnd_rss / max(nmbd_rss, 1):.2f}")


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    main()
