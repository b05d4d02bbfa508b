"""qlnd as the WINS client of Debian's nmbd (wins support = yes) when a
third host already holds SRV through that WINS server: qlnd is told to wait
(WACK), is refused, logs Log9304, and neither answers for SRV nor releases
it."""
import pathlib
import subprocess
import time

import nameserver_register as nr
import nameserver_setup as ns
import nameserver_winsclient as wc
import qlntest

NS, LOCAL, PEER = nr.NS, nr.LOCAL, nr.PEER
THIRD = "192.0.2.3"


def third_host():
    """A third host on the subnet (a second address of the WINS server's
    side) holding SRV: it registers SRV<20> and SRV<00> with nmbd and answers
    nmbd's owner checks."""
    subprocess.run(["ip", "-n", NS, "addr", "add", f"{THIRD}/24", "dev", nr.PEER_IF], check=True)
    holder = pathlib.Path(qlntest.workdir("qln-nrholder-")) / "holder.py"
    holder.write_text(HOLDER)
    return qlntest.start(qlntest.in_namespace(NS, ["/usr/bin/python3", holder, PEER, THIRD]),
                         holder.with_suffix(".out"))


HOLDER = r'''
import socket, struct, sys
wins, me = sys.argv[1], sys.argv[2]

def encode(name, kind):
    raw = name.ljust(15).encode() + bytes([kind])
    return bytes([32]) + bytes(b for c in raw for b in (65 + (c >> 4), 65 + (c & 15))) + b"\0"

def record(name, kind, ttl):
    return encode(name, kind) + struct.pack(">HHIHH", 0x20, 1, ttl, 6, 0) + socket.inet_aton(me)

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((me, 137))
for i, kind in enumerate((0x20, 0x00)):
    req = struct.pack(">HHHHHH", 0x100 + i, 0x2900, 1, 0, 0, 1) + encode("SRV", kind) + struct.pack(">HH", 0x20, 1)
    s.sendto(req + record("SRV", kind, 300000), (wins, 137))
print("registered", flush=True)
while True:
    data, peer = s.recvfrom(65536)
    if len(data) < 12 + 34 or data[2] & 0x80:
        print("answer", data[:4].hex(), flush=True)
        continue
    opcode = (data[2] >> 3) & 15
    if opcode != 0:
        continue
    tid = data[:2]
    name = data[12:12 + 34]
    reply = tid + struct.pack(">HHHHH", 0x8500, 0, 1, 0, 0) + name + struct.pack(">HHIH", 0x20, 1, 300000, 6)
    reply += struct.pack(">H", 0) + socket.inet_aton(me)
    s.sendto(reply, peer)
    print("owner check answered", flush=True)
'''


def test_name_held_elsewhere_is_refused():
    qlntest.peer_namespace(NS, nr.LOCAL_IF, LOCAL, nr.PEER_IF, PEER)
    work = pathlib.Path(qlntest.workdir("qln-nrwins2-"))
    pcap = work / "held.pcap"
    tshark = ns.capture(nr.LOCAL_IF, pcap)
    _, conf = wc.wins_peer()
    holder = third_host()
    h_deadline = time.monotonic() + qlntest.TOOL_BOUND
    while "registered" not in holder.output():
        assert time.monotonic() < h_deadline and holder.alive(), holder.output()
        time.sleep(0.2)
    server = nr.start_server(wc.WINS_CLIENT)
    deadline = time.monotonic() + 120
    while "Log9304" not in server.error_log() and "Failed to register NetBIOS name SRV" not in server.error_log():
        assert time.monotonic() < deadline, server.error_log()
        time.sleep(0.5)
    # SRV is not ours: no answer to a query, no release at the end.
    r = qlntest.run(qlntest.in_namespace(NS, ["nmblookup", "-s", conf, "-U", LOCAL, "SRV"]))
    assert f"{LOCAL} SRV<00>" not in r.stdout, r.stdout
    assert server.stop() == []
    tshark.stop()
    packets = nr.decode(pcap, "nbns")
    wacks = [x for x in packets if (x["ip.src"], x["ip.dst"], x["nbns.flags.opcode"]) == (PEER, LOCAL, "7")]
    assert wacks, packets
    releases = [x for x in packets if (x["ip.src"], x["nbns.flags.opcode"]) == (LOCAL, "6")]
    assert not any(x["nbns.name"].startswith("SRV<") for x in releases), releases

if __name__ == "__main__":
    qlntest.main([test_name_held_elsewhere_is_refused])
