"""qlnd as the only browser of its workgroup on a veth pair: it wins the
election, nmblookup -M finds it as master browser, its browse lists land in
the naming directory and read back, an announced workgroup named "../X"
writes nothing outside the directory, and a restart reloads the workgroups."""
import pathlib
import socket
import struct
import time

import nameserver_setup as ns
import qlntest

NS = "brpeer"
LOCAL_IF, PEER_IF = "bra", "brb"
LOCAL, PEER, BCAST = "192.0.2.1", "192.0.2.2", "192.0.2.255"
AUTH_NAMES = "[smbserver/server/authentication/names={(*:0::0:)}]\n"
FAST = "".join(f"[smbserver/netbios/ip/naming/joingroup/{k}={{(1)}}]\n"
               for k in ("annreqinterval", "forceelectioninterval", "namereginterval"))
# Shorter still for the browsing tests: names claimed, the master asked
# once and an election run within seconds.
QUICK = FAST + "".join(f"[smbserver/netbios/ip/naming/{k}={{({v})}}]\n"
                       for k, v in (("joingroup/annreqretries", 1), ("namereg/broadcastinterval", 100),
                                    ("election/broadcastinterval", 100)))


def start_server(naming):
    profile = (AUTH_NAMES
               + f"[smbserver/netbios/ip/naming/dir={{({naming})}}]\n"
               + "[smbserver/netbios/ip/naming/names={(SRV1:WG:*:0::browse test)}]\n"
               + f"[smbserver/netbios/ip/naming/interfaces={{({LOCAL_IF})}}]\n"
               + "[smbserver/netbios/ip/naming/lists/dumpperiod={(1)}]\n"
               + QUICK)
    return ns.start_naming_server(qlntest.workdir("qln-browse-"), profile)


def peer_conf():
    return ns.peer_conf("qln-brconf-", PEER_IF, "OTHERWG")


def wait_master(conf, workgroup="WG", bound=60):
    deadline = time.monotonic() + bound
    while True:
        r = qlntest.run(qlntest.in_namespace(NS, ["nmblookup", "-s", conf, "-M", workgroup]), timeout=30)
        if f"{LOCAL} {workgroup}<1d>" in r.stdout or time.monotonic() > deadline:
            return r
        time.sleep(0.25)


def encode_name(name, kind):
    raw = name.ljust(15)[:15].encode() + bytes([kind])
    return bytes([32]) + bytes(b for c in raw for b in (0x41 + (c >> 4), 0x41 + (c & 15))) + b"\0"


def mailslot_datagram(body, source, dest, dest_type, source_ip=PEER):
    """A browse message as a direct-group datagram to "\\MAILSLOT\\BROWSE"."""
    slot = b"\\MAILSLOT\\BROWSE\0"
    setup = struct.pack("<HHH", 1, 1, 2)
    data_offset = 32 + 1 + 28 + 6 + 2 + len(slot)
    smb = (b"\xffSMB" + bytes([0x25]) + bytes(27)
           + bytes([17]) + struct.pack("<HHHHBBHIHHHHHH", 0, len(body), 0, 0, 0, 0, 0, 0, 0, 0, 0, len(body),
                                       data_offset, 3)
           + setup + struct.pack("<H", len(slot) + len(body)) + slot + body)
    payload = encode_name(source, 0x20) + encode_name(dest, dest_type) + smb
    header = struct.pack(">BBH4sHHH", 0x11, 0x02, 7, socket.inet_aton(source_ip), 138, len(payload), 0)
    return header + payload


def workgroup_announcement(workgroup):
    """A workgroup announcement from PEER as another master browser would send it."""
    body = struct.pack("<BBI16sBBII", 12, 1, 60000, workgroup.encode().ljust(16, b"\0")[:16], 3, 0,
                       0x80001003, 0) + b"PEERMASTER\0"
    return mailslot_datagram(body, "PEERMASTER", "\x01\x02__MSBROWSE__\x02", 0x01)


def read_list(naming, name, kind):
    """(name, type) of each entry of a browse-list file."""
    data = (naming / f"{name}.{kind}").read_bytes()
    length = struct.unpack("<I", data[:4])[0]
    body = data[8:8 + length]
    count = struct.unpack("<I", body[:4])[0]
    at, out = 4, []
    for _ in range(count):
        end = body.index(b"\0", at)
        entry = body[at:end].decode("latin-1")
        at = body.index(b"\0", end + 1) + 1
        kind_word = struct.unpack("<I", body[at + 4:at + 8])[0]
        at += 4 + 4 + 4 + 4 + 4
        out.append((entry, kind_word))
    return out


def smbclient_lists(conf, target, *extra):
    """The servers and the workgroups smbclient -L shows, and its output."""
    r = qlntest.run(qlntest.in_namespace(NS, ["smbclient", "-s", str(conf), "-L", target, *extra, "-N", "-W", "WG",
                                              "-m", "NT1", "--option=client min protocol=NT1"]), timeout=60)
    out = r.stdout + r.stderr
    servers, workgroups, table = set(), set(), None
    for line in out.splitlines():
        words = line.split()
        if not line.startswith("\t") or not words:
            table = None
        elif words[:2] in (["Server", "Comment"], ["Workgroup", "Master"]):
            table = servers if words[0] == "Server" else workgroups
        elif table is not None and not words[0].startswith("-"):
            table.add(words[0])
    return servers, workgroups, out


def wait_lists(conf, target, servers, workgroups, bound=30):
    """Polls smbclient -L until it shows those servers and workgroups."""
    deadline = time.monotonic() + bound
    while True:
        found = smbclient_lists(conf, target)
        if (servers <= found[0] and workgroups <= found[1]) or time.monotonic() > deadline:
            return found
        time.sleep(0.25)


# The lists reach a client that calls the server by its own name (resolved
# by broadcast), by its address, or by the workgroup's pseudo server name.
OWN_TARGETS = ("//SRV1", f"//{LOCAL}", "//WG____________A")


def test_sole_server_becomes_master_and_writes_lists():
    qlntest.peer_namespace(NS, LOCAL_IF, LOCAL, PEER_IF, PEER)
    naming = pathlib.Path(qlntest.workdir("qln-brnaming-")) / "naming"
    naming.mkdir(mode=0o755)
    server = start_server(naming)
    conf = peer_conf()
    r = wait_master(conf)
    assert f"{LOCAL} WG<1d>" in r.stdout, r.stdout + r.stderr + server.output()

    # Another master announces "../X" and "A/B": both are listed, by escaped names.
    sender = qlntest.in_namespace(NS, ["/usr/bin/python3", "-c",
                                       "import socket,sys;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
                                       "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1);"
                                       f"s.bind(('{PEER}',138));"
                                       "[s.sendto(bytes.fromhex(a),('" + BCAST + "',138)) for a in sys.argv[1:]]",
                                       workgroup_announcement("../X").hex(), workgroup_announcement("A/B").hex()])
    qlntest.run(sender, check=True)
    # Both workgroups reach every list file within a dump period or two.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        files = sorted(p.name for p in naming.iterdir())
        if ({"%2E.%2FX.serverlist", "A%2FB.serverlist", "all_the_workgroups.wgrouplist", "WG.wgrouplist"}
                <= set(files)
                and {"../X", "A/B"} <= set(dict(read_list(naming, "all_the_workgroups", "wgrouplist")))
                and {"../X", "A/B"} <= set(dict(read_list(naming, "WG", "wgrouplist")))):
            break
        time.sleep(0.2)
    files = sorted(p.name for p in naming.iterdir())
    assert "WG.serverlist" in files and "WG____________A.serverlist" in files, files
    assert "WG.wgrouplist" in files, files
    assert any(f.startswith("QLN#") and f.endswith("C0000201.wgrouplist") for f in files), files
    assert "%2E.%2FX.serverlist" in files and "A%2FB.serverlist" in files, files
    assert not (naming.parent / "X.serverlist").exists()
    groups = dict(read_list(naming, "all_the_workgroups", "wgrouplist"))
    assert {"../X", "A/B"} <= set(groups), groups
    # The mastered workgroup's own list; it is marked ubiquitous until our
    # own host announcement has made us its member.
    local = dict(read_list(naming, "WG", "wgrouplist"))
    assert local.get("WG") in (0x80000000, 0xA0000000) and local.get("../X") == 0x80000000, local

    for target in OWN_TARGETS:
        servers, workgroups, out = wait_lists(conf, target, {"SRV1"}, {"WG", "../X", "A/B"})
        assert "SRV1" in servers and {"WG", "../X", "A/B"} <= workgroups, (target, out)

    # A restart reads the saved workgroups back and writes them again.
    assert server.stop() == [], "qlnd did not end"
    server = start_server(naming)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        groups = dict(read_list(naming, "all_the_workgroups", "wgrouplist"))
        if "../X" in groups:
            break
        time.sleep(0.25)
    assert "../X" in groups, groups
    assert server.stop() == [], "qlnd did not end"


if __name__ == "__main__":
    qlntest.main([test_sole_server_becomes_master_and_writes_lists])
