"""Workgroup import across a router: qlnd A on subnet 1 pulls the lists of
qlnd B, master of WG2 on subnet 2 where Debian's nmbd (CHOST) announces
itself in WG2. From a probe beside A: A answers as WG2's master browser and
for CHOST's name with C's real address, and smbclient -L lists WG2. A real
member of WG2 announcing itself on subnet 1 makes A release both names, call
an election with zero criteria and look for a master again 5 s later."""
import os
import pathlib
import socket
import struct
import subprocess
import time

import browse_master as bm
import nameserver_setup as ns
import qlntest
import smbd_peer

SUBNET1, SUBNET2 = "198.51.100", "203.0.113"
A, PROBE, B, C = f"{SUBNET1}.1", f"{SUBNET1}.2", f"{SUBNET2}.1", f"{SUBNET2}.2"
BCAST1 = f"{SUBNET1}.255"
HOSTS = {"ibA": ("br1", "vA", A, f"{SUBNET1}.254"), "ibP": ("br1", "vP", PROBE, f"{SUBNET1}.254"),
         "ibB": ("br2", "vB", B, f"{SUBNET2}.254"), "ibC": ("br2", "vC", C, f"{SUBNET2}.254")}
PULLS = ("[smbserver/netbios/ip/naming/internet/workgroups/firstpulldelay={(2)}]\n"
         "[smbserver/netbios/ip/naming/internet/workgroups/pullperiod={(60)}]\n")


def network():
    """Two bridged subnets joined by this namespace as their router, one
    namespace per host."""
    if not qlntest._netns_ready:
        os.makedirs("/run/netns", exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=1m", "tmpfs", "/run/netns"], check=True)
        qlntest._netns_ready = True
    for bridge, subnet in (("br1", SUBNET1), ("br2", SUBNET2)):
        subprocess.run(["ip", "link", "add", bridge, "type", "bridge"], check=True)
        qlntest.on_cleanup(lambda b=bridge: subprocess.run(["ip", "link", "del", b], capture_output=True))
        subprocess.run(["ip", "addr", "add", f"{subnet}.254/24", "brd", "+", "dev", bridge], check=True)
        subprocess.run(["ip", "link", "set", bridge, "up"], check=True)
    pathlib.Path("/proc/sys/net/ipv4/ip_forward").write_text("1\n")
    for name, (bridge, ifname, address, gateway) in HOSTS.items():
        subprocess.run(["ip", "netns", "add", name], check=True)
        qlntest.on_cleanup(lambda n=name: subprocess.run(["ip", "netns", "del", n], capture_output=True))
        subprocess.run(["ip", "link", "add", ifname + "r", "type", "veth", "peer", "name", ifname, "netns", name],
                       check=True)
        qlntest.on_cleanup(lambda i=ifname + "r": subprocess.run(["ip", "link", "del", i], capture_output=True))
        subprocess.run(["ip", "link", "set", ifname + "r", "master", bridge, "up"], check=True)
        inside = ["ip", "-n", name]
        subprocess.run(inside + ["addr", "add", f"{address}/24", "brd", "+", "dev", ifname], check=True)
        subprocess.run(inside + ["link", "set", ifname, "up"], check=True)
        subprocess.run(inside + ["link", "set", "lo", "up"], check=True)
        subprocess.run(inside + ["route", "add", "default", "via", gateway], check=True)


def start_qlnd(namespace, ifname, names, extra=""):
    work = pathlib.Path(qlntest.workdir("qln-intranet-"))
    naming = work / "naming"
    naming.mkdir(mode=0o755)
    (work / "qlnd").mkdir()
    profile = (bm.AUTH_NAMES
               + f"[smbserver/netbios/ip/naming/dir={{({naming})}}]\n"
               + f"[smbserver/netbios/ip/naming/names={{({names})}}]\n"
               + f"[smbserver/netbios/ip/naming/interfaces={{({ifname})}}]\n"
               + "[smbserver/netbios/ip/naming/lists/dumpperiod={(2)}]\n"
               + bm.FAST + extra)
    server = ns.NamespacedServer(namespace, work=work / "qlnd", profile_extra=profile)
    ns.naming_on(server)
    assert server.start() == 0, server.output()
    server.wait_ready()
    return server, naming


def probe(conf, argv, timeout=qlntest.TOOL_BOUND):
    r = qlntest.run(qlntest.in_namespace("ibP", [argv[0], "-s", str(conf), *argv[1:]]), timeout=timeout)
    return r.stdout + r.stderr


def wait_until(what, check, bound, details):
    deadline = time.monotonic() + bound
    while True:
        out = check()
        if out is True:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}:\n{out}\n{details()}")
        time.sleep(1)


def host_announcement(workgroup, server, kind):
    """A host announcement from PROBE as a member of workgroup would send it."""
    body = struct.pack("<BBI16sBBIHH", 1, 1, 720000, server.encode().ljust(16, b"\0")[:16], 6, 1, kind,
                       0x010F, 0xAA55) + b"real member\0"
    slot = b"\\MAILSLOT\\BROWSE\0"
    data_offset = 32 + 1 + 28 + 6 + 2 + len(slot)
    smb = (b"\xffSMB" + bytes([0x25]) + bytes(27)
           + bytes([17]) + struct.pack("<HHHHBBHIHHHHHH", 0, len(body), 0, 0, 0, 0, 0, 0, 0, 0, 0, len(body),
                                       data_offset, 3)
           + struct.pack("<HHH", 1, 1, 2) + struct.pack("<H", len(slot) + len(body)) + slot + body)
    payload = bm.encode_name(server, 0x20) + bm.encode_name(workgroup, 0x1D) + smb
    return struct.pack(">BBH4sHHH", 0x11, 0x02, 9, socket.inet_aton(PROBE), 138, len(payload), 0) + payload


def test_remote_workgroup_visible_on_subnet_1():
    network()
    b, b_naming = start_qlnd("ibB", "vB", "SRVB:WG2:*:0::master of WG2")
    peer = smbd_peer.Smbd("root", "secret", {}, address=C, netbios_name="CHOST", workgroup="WG2", namespace="ibC",
                          prefix=24, netbios=True,
                          extra="  os level = 0\n  preferred master = no\n  local master = no\n"
                                "  domain master = no\n  name resolve order = bcast\n")
    peer.start()
    peer.start_nmbd()

    def c_listed():
        path = b_naming / "WG2.serverlist"
        if path.exists() and "CHOST" in dict(bm.read_list(b_naming, "WG2", "serverlist")):
            return True
        return sorted(p.name for p in b_naming.iterdir())
    wait_until("B lists CHOST", c_listed, 300, lambda: b.output()[-2000:] + peer.nmbd.output()[-2000:])

    a, _ = start_qlnd("ibA", "vA", "SRVA:WG1:*:0::importer",
                      "[smbserver/netbios/ip/naming/internet/workgroups/run={(1)}]\n"
                      f"[smbserver/netbios/ip/naming/internet/workgroups/import={{({B})}}]\n" + PULLS)
    conf = ns.peer_conf("qln-intranet-probe-", "vP", "PROBEWG")

    def master_is_a():
        out = probe(conf, ["nmblookup", "-M", "WG2"])
        return True if f"{A} WG2<1d>" in out else out
    wait_until("A stands in as WG2's master", master_is_a, 180, a.output)

    def c_answered():
        out = probe(conf, ["nmblookup", "-B", BCAST1, "CHOST#20"])
        return True if f"{C} CHOST<20>" in out else out
    wait_until("A answers for CHOST", c_answered, 120, a.output)

    def wg2_listed():
        out = probe(conf, ["smbclient", "-L", "//SRVA", "-I", A, "-N", "-m", "NT1",
                           "--option=client min protocol=NT1"], timeout=60)
        return True if any(line.split()[:1] == ["WG2"] for line in out.splitlines()) else out
    wait_until("smbclient -L lists WG2", wg2_listed, 120, a.output)

    # A real member of WG2 turns up on subnet 1.
    work = pathlib.Path(qlntest.workdir("qln-intranet-cap-"))
    pcap = work / "probe.pcap"
    tshark = qlntest.capture("vP", pcap, "udp port 137 or udp port 138", namespace="ibP")
    sender = qlntest.in_namespace("ibP", [
        "/usr/bin/python3", "-c",
        "import socket,sys;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1);"
        f"s.bind(('{PROBE}',138));s.sendto(bytes.fromhex(sys.argv[1]),('{BCAST1}',138))",
        host_announcement("WG2", "REALMEMBER", 0x00011003).hex()])
    sent_at = time.time()
    qlntest.run(sender, check=True)

    def from_a():
        r = qlntest.run(["tshark", "-n", "-r", pcap, "-T", "fields", "-E", "separator=|", "-e", "frame.time_epoch",
                         "-e", "ip.src", "-e", "nbns.flags.response", "-e", "nbns.flags.opcode", "-e", "nbns.name",
                         "-e", "browser.command", "-e", "browser.election.criteria"])
        rows = [line.split("|") for line in r.stdout.splitlines() if line.strip()]
        return [row for row in rows if row[1] == A]

    def asked_again(rows):
        elections = [float(row[0]) for row in rows if row[5] == "0x08"]
        return elections and [row for row in rows if row[2] == "0" and row[3] == "0"
                              and row[4].split(",")[0] == "WG2<1d>" and float(row[0]) > elections[0] + 4]
    # What A does about the member ends in its query for the workgroup's
    # master, some seconds after its election.
    qlntest.until(lambda: asked_again(from_a()), qlntest.TOOL_BOUND, 1)
    tshark.stop()
    rows = from_a()
    # nbns.name lists the question's name, then the record's with its meaning.
    released = {row[4].split(",")[0] for row in rows if row[2] == "0" and row[3] == "6"}
    assert "WG2<1d>" in released, (released, rows)
    assert any(n.startswith("WG2_") and n.endswith("<20>") for n in released), (released, rows)
    elections = [row for row in rows if row[5] == "0x08"]
    assert elections and all(int(row[6], 0) == 0 for row in elections), rows
    election_at = float(elections[0][0])
    queries = [row for row in rows if row[2] == "0" and row[3] == "0" and row[4].split(",")[0] == "WG2<1d>"
               and float(row[0]) > election_at + 4]
    assert queries, rows
    assert election_at >= sent_at - 1, (election_at, sent_at)


if __name__ == "__main__":
    qlntest.main([test_remote_workgroup_visible_on_subnet_1])
