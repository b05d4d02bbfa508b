"""Two qlnd browsers of WG on a veth pair, and one host on the LAN that
floods them with host announcements: 200,000 into distinct workgroups, then
1,000 with 60 KB comments into WG. Each qlnd's resident memory stays within
20 MB of where it started, every browse-list file under 1 MB, each cap is
logged, and smbclient -L lists the real servers and workgroups and, soon
after they expire, none of the flood's."""
import pathlib
import socket
import struct
import time

import browse_master as bm
import browse_pair as bp
import qlntest

LOCAL, PEER, BCAST = bm.LOCAL, bm.PEER, bm.BCAST
MB = 1 << 20
# The wordy servers announce a 5 s period: kept three periods.
KEPT = 15
# Past the moment the lists could first be right: a dump period of 1 s,
# smbclient's own turn and a busy machine.
SLACK = 10


def start_peer(naming):
    """The second qlnd, dumping its lists each second as the first does,
    so that either one may become the master the test reads."""
    quick = bm.QUICK
    bm.QUICK = quick + "[smbserver/netbios/ip/naming/lists/dumpperiod={(1)}]\n"
    try:
        return bp.start_in_peer(naming)
    finally:
        bm.QUICK = quick


def host_announcement(server, workgroup, comment=b"", periodicity=60000):
    body = (struct.pack("<BBI16sBBIHH", 1, 0, periodicity, server.encode().ljust(16, b"\0")[:16], 4, 0, 0x1003,
                        0x010F, 0xAA55) + comment + b"\0")
    return bm.mailslot_datagram(body, server, workgroup, 0x1D, source_ip=LOCAL)


def memory(pid):
    """(resident, peak resident) in bytes."""
    fields = dict(line.split(":", 1) for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines())
    return tuple(int(fields[k].split()[0]) * 1024 for k in ("VmRSS", "VmHWM"))


def largest_list(naming):
    return max((p.stat().st_size for p in naming.iterdir() if p.suffix in (".serverlist", ".wgrouplist")),
               default=0)


class Flood:
    """A host on the LAN broadcasting to port 138, paced so that the
    receivers read most of it, watching the list files as it goes."""

    def __init__(self, namings):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.bind((LOCAL, 0))
        self.namings = namings
        self.largest = 0

    def send(self, datagrams, batch, pause):
        for i, d in enumerate(datagrams, 1):
            self.sock.sendto(d, (BCAST, 138))
            if i % batch == 0:
                time.sleep(pause)
                if i % (batch * 50) == 0:
                    self.watch()
        self.watch()

    def watch(self):
        self.largest = max([self.largest] + [largest_list(n) for n in self.namings])


def test_floods_stay_bounded():
    qlntest.peer_namespace(bm.NS, bm.LOCAL_IF, LOCAL, bm.PEER_IF, PEER)
    work = pathlib.Path(qlntest.workdir("qln-brflood-"))
    namings = [work / "n1", work / "n2"]
    for n in namings:
        n.mkdir(mode=0o755)
    servers = [bm.start_server(namings[0]), start_peer(namings[1])]
    conf = bm.peer_conf()
    # A real workgroup besides WG, announced by its master.
    flood = Flood(namings)
    flood.send([bm.workgroup_announcement("OTHERWG")], 1, 0)
    deadline = time.monotonic() + 90
    found = []
    while time.monotonic() < deadline and len(found) != 1:
        found = bp.masters(conf)
        time.sleep(0.25)
    assert len(found) == 1, (found, servers[0].output(), servers[1].output())
    target = f"//{found[0]}"
    real_servers, real_groups = {"SRV1", "SRV2"}, {"WG", "OTHERWG"}
    listed, groups, out = bm.wait_lists(conf, target, real_servers, real_groups, bound=60)
    assert real_servers <= listed and real_groups <= groups, out
    start = [memory(s.cm)[0] for s in servers]

    # Every announcement to a workgroup of its own name.
    template = host_announcement("INTRUDER", "W000000")
    at = template.index(bm.encode_name("W000000", 0x1D))
    head, tail = template[:at], template[at + 34:]
    flood.send((head + bm.encode_name(f"W{i:06d}", 0x1D) + tail for i in range(200000)), 200, 0.01)
    # The wordy servers leave WG again soon after, so that the lists
    # afterwards are the real ones.
    comment = b"c" * (60 * 1024)
    flood.send((host_announcement(f"FLOOD{i:04d}", "WG", comment, periodicity=KEPT * 1000 // 3)
                for i in range(1000)), 2, 0.01)
    flood_end = time.monotonic()
    # The master's list of WG holds most of the wordy servers at once, in
    # its file a dump period after they came, until they expire.
    wordy = 500 * (len("FLOOD0000") + 47)
    while flood.largest <= wordy and time.monotonic() < flood_end + KEPT:
        time.sleep(0.2)
        flood.watch()

    for server, before in zip(servers, start):
        now, peak = memory(server.cm)
        print(f"resident {before / MB:.1f} MB at the start, {now / MB:.1f} MB after, peak {peak / MB:.1f} MB")
        assert peak - before < 20 * MB, (before, now, peak)
        assert "Too many workgroups with members" in server.error_log(), server.error_log()
    print(f"largest list file {flood.largest} bytes")
    assert flood.largest < MB, flood.largest
    assert flood.largest > wordy, flood.largest

    # The wordy servers expire KEPT seconds after their last announcement,
    # and the served list loses them without any announcement to rewrite
    # it; the real servers stay.
    # A look counts from when smbclient started it, so that its own slow
    # turns on a busy machine are not charged to the server.
    deadline = flood_end + KEPT + SLACK
    while True:
        asked = time.monotonic()
        listed, groups, out = bm.smbclient_lists(conf, target)
        flooded = sorted(name for name in listed if name.startswith("FLOOD"))
        if (not flooded and real_servers <= listed) or asked > deadline:
            break
        time.sleep(0.5)
    print(f"served list right {asked - flood_end:.1f} s after the flood")
    assert not flooded, (len(flooded), out)
    assert real_servers <= listed and real_groups <= groups, out
    for server in servers:
        assert server.stop() == [], "qlnd did not end"


if __name__ == "__main__":
    qlntest.main([test_floods_stay_bounded])
