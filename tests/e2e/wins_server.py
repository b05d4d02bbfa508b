"""qlnd as a WINS server for Debian's nmbd in a peer namespace on a veth
pair: nmbd registers with it and nmblookup resolves the name through it; a
static name holds two hosts and outlives the database written at SIGTERM;
the WINS-database pipe gives the database to a configured partner only."""
import os
import signal
import socket
import struct
import time

import nameserver_setup as ns
import qlntest
import qlnd_helpers as h
import smbd_peer

NS = "wspeer"
LOCAL, PEER = "192.0.2.1", "192.0.2.2"
KEY = "smbserver/netbios/ip/naming/"
NAMES = "[smbserver/server/authentication/names={(*:0::0:)}]\n"
NMBLOOKUP = "/usr/bin/nmblookup"


def wins_server(extra=""):
    server = h.Server(profile_extra=NAMES)
    naming = server.work / "naming"
    naming.mkdir(mode=0o755)
    ns.naming_on(server)
    path = server.profile / "current.prf"
    text = path.read_text()
    text += (f"[{KEY}dir={{({naming})}}]\n[{KEY}interfaces={{(wsa)}}]\n"
             f"[{KEY}wins/server/run={{(1)}}]\n[{KEY}wins/server/sync={{({PEER})}}]\n"
             f"[{KEY}wins/server/static={{(STATICPAIR<20>:0:1:192.0.2.7,192.0.2.8)(STATICDOM<1C>:1:0:192.0.2.9)}}]\n"
             + extra)
    path.write_text(text)
    return server


def peer():
    """nmbd B, started once A serves: it takes a silent WINS server for dead."""
    return smbd_peer.Smbd("root", "secret", {}, address=PEER, netbios_name="HOSTB", workgroup="TESTWG",
                          namespace=NS, prefix=24, netbios=True,
                          extra=f"  wins server = {LOCAL}\n").start_nmbd()


def serve_to_peer(server):
    """Starts A, then nmbd B; returns B once its name resolves through A."""
    assert server.start() == 0, server.output()
    server.wait_ready()
    b = peer()
    wait_lookup("HOSTB#20", f"{PEER} HOSTB<20>", program=b.nmbd)
    return b


def restart(server):
    assert server.stop() == [], server.output()
    assert server.start() == 0, server.output()
    server.wait_ready()


def lookup(name):
    r = qlntest.run([NMBLOOKUP, "-U", LOCAL, "--recursion", name])
    return r.stdout + r.stderr


def wait_lookup(name, expected, timeout=180, program=None):
    deadline = time.monotonic() + timeout
    out = ""
    while time.monotonic() < deadline:
        out = lookup(name)
        if expected in out:
            return out
        if program is not None and not program.alive():
            break
        time.sleep(0.3)
    log = program.output() if program is not None else ""
    raise AssertionError(f"{name}: {expected!r} never answered; last:\n{out}\n{log}")


def test_nmbd_registers_and_names_resolve():
    qlntest.peer_namespace(NS, "wsa", LOCAL, "wsb", PEER)
    server = wins_server()
    b = serve_to_peer(server)
    # The static name answers with its first host.
    out = lookup("STATICPAIR#20")
    assert "192.0.2.7 STATICPAIR<20>" in out and "192.0.2.8" not in out, out
    # A static name's trailing escape is its type.
    out = lookup("STATICDOM#1c")
    assert "192.0.2.9 STATICDOM<1c>" in out, out
    # An unknown name is refused, not answered.
    out = lookup("NOSUCHNAME#20")
    assert "failed to find name NOSUCHNAME" in out, out

    # SIGTERM writes the database; B is gone without a word before the
    # restart, so only the reloaded database can answer for it.
    os.killpg(b.nmbd.proc.pid, signal.SIGKILL)
    server.stop()
    dump = (server.work / "naming" / "winsdbase").read_bytes()
    assert b"HOSTB" in dump and b"STATICPAIR" in dump, dump[:200]
    assert server.start() == 0, server.output()
    server.wait_ready()
    try:
        wait_lookup("HOSTB#20", f"{PEER} HOSTB<20>", timeout=120)
    except AssertionError as e:
        raise AssertionError(f"{e}\n{server.error_log()}\n{server.output()}\n"
                             f"{(server.work / 'naming' / 'winsdbase').read_bytes()!r}")
    out = lookup("STATICPAIR#20")
    assert "192.0.2.7 STATICPAIR<20>" in out, out


def test_a_second_claimant_is_refused_while_the_holder_answers():
    qlntest.peer_namespace(NS, "wsa", LOCAL, "wsb", PEER)
    qlntest.peer_namespace("wspeer2", "wsc", "198.51.100.1", "wsd", "198.51.100.3")
    server = wins_server()
    text = (server.profile / "current.prf").read_text().replace("{(wsa)}", "{(wsa)(wsc)}")
    (server.profile / "current.prf").write_text(text)
    b = serve_to_peer(server)
    c = smbd_peer.Smbd("root", "secret", {}, address="198.51.100.3", netbios_name="HOSTB", workgroup="OTHERWG",
                       namespace="wspeer2", prefix=24, netbios=True,
                       extra="  wins server = 198.51.100.1\n").start_nmbd()
    # A asks B, B still holds the name: C is refused and the name stays B's.
    h.wait_for(lambda: "rejected our name registration" in c.nmbd.output(), 60, "C's refusal")
    out = lookup("HOSTB#20")
    assert f"{PEER} HOSTB<20>" in out and "198.51.100.3" not in out, out


def release(name, kind, address, source):
    """A unicast name release of name<kind> at address, sent to A from source;
    the answer's RCODE."""
    body = h.encode_name(name, kind) + struct.pack(">HH", 0x20, 1)
    body += b"\xc0\x0c" + struct.pack(">HHIHH4s", 0x20, 1, 0, 6, 0, socket.inet_aton(address))
    request = struct.pack(">HHHHHH", 0x4242, 0x3000, 1, 0, 0, 1) + body
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(5)
        s.sendto(request, (LOCAL, 137))
        answer = s.recv(1024)
    assert answer[:2] == b"\x42\x42", answer
    return answer[3] & 0x0F


def test_only_a_holder_releases():
    qlntest.peer_namespace(NS, "wsa", LOCAL, "wsb", PEER)
    server = wins_server()
    b = serve_to_peer(server)
    # Forged from A's own address: refused, the name stays.
    assert release("HOSTB", 0x20, PEER, LOCAL) == 6
    assert f"{PEER} HOSTB<20>" in lookup("HOSTB#20")
    # B stopping releases its names.
    b.nmbd.stop(timeout=10)
    h.wait_for(lambda: "failed to find name HOSTB" in lookup("HOSTB#20"), 120, "HOSTB released")


def test_partners_replicate():
    qlntest.peer_namespace(NS, "wsa", LOCAL, "wsb", PEER)
    qlntest.peer_namespace("wspeer2", "wsc", "198.51.100.1", "wsd", "198.51.100.3")
    fast = f"[{KEY}wins/server/firstsyncdelay={{(2)}}]\n[{KEY}wins/server/syncperiod={{(1)}}]\n"
    a = wins_server(fast)
    text = (a.profile / "current.prf").read_text().replace("{(wsa)}", "{(wsa)(wsc)}")
    (a.profile / "current.prf").write_text(text)
    assert a.start() == 0, a.output()
    a.wait_ready()
    d = ns.NamespacedServer(NS, profile_extra=NAMES)
    naming = d.work / "naming"
    naming.mkdir(mode=0o755)
    ns.naming_on(d)
    path = d.profile / "current.prf"
    text = path.read_text()
    text += (f"[{KEY}dir={{({naming})}}]\n[{KEY}interfaces={{(wsb)}}]\n[{KEY}wins/server/run={{(1)}}]\n"
             f"[{KEY}wins/server/sync={{({LOCAL})}}]\n" + fast)
    path.write_text(text)
    c = smbd_peer.Smbd("root", "secret", {}, address="198.51.100.3", netbios_name="HOSTC", workgroup="OTHERWG",
                       namespace="wspeer2", prefix=24, netbios=True,
                       extra="  wins server = 198.51.100.1\n").start_nmbd()
    wait_lookup("HOSTC#20", "198.51.100.3 HOSTC<20>", program=c.nmbd)
    # D pulls A's dump; A's next timed one is a minute away, a restart
    # writes it at once. D then pulls 2 s after its start.
    restart(a)
    assert b"HOSTC" in (a.work / "naming" / "winsdbase").read_bytes()
    assert d.start() == 0, d.output()
    d.wait_ready()
    deadline = time.monotonic() + 120
    out = ""
    while time.monotonic() < deadline:
        r = qlntest.run([NMBLOOKUP, "-U", PEER, "--recursion", "HOSTC#20"])
        out = r.stdout + r.stderr
        if "198.51.100.3 HOSTC<20>" in out:
            break
        time.sleep(0.5)
    assert "198.51.100.3 HOSTC<20>" in out, out + d.error_log()
    # D's database, written as it stops, names A as the entry's sync source.
    d.stop()
    dump = (naming / "winsdbase").read_bytes()
    at = dump.find(b"HOSTC")
    assert at >= 0, dump[:200]
    assert dump[at + 22:at + 26] == bytes([198, 51, 100, 3]), dump[at:at + 40]
    assert dump[at + 26:at + 30] == bytes([192, 0, 2, 1]), dump[at:at + 40]


PIPE_CLIENT = r"""
import sys
from impacket.smbconnection import SMBConnection
conn = SMBConnection("QLND", sys.argv[1], sess_port=139)
conn.login("", "")
tid = conn.connectTree("IPC$")
fid = conn.openFile(tid, "\\RURURIR")
conn.writeFile(tid, fid, b"RURURIR\x00\x07")
out = b""
while True:
    chunk = conn.readFile(tid, fid, len(out), 4000)
    if not chunk:
        break
    out += chunk
    if len(out) >= 11 and len(out) >= 11 + int.from_bytes(out[7:11], "little"):
        break
print(out[11:12].hex(), b"HOSTB" in out)
"""


def test_pipe_gives_the_database_to_partners_only():
    qlntest.peer_namespace(NS, "wsa", LOCAL, "wsb", PEER)
    server = wins_server()
    serve_to_peer(server)
    # The next timed dump is a minute away; a restart writes one at once
    # (at SIGTERM, and again at start with the reloaded names).
    restart(server)
    assert b"HOSTB" in (server.work / "naming" / "winsdbase").read_bytes()
    script = server.work / "pipe.py"
    script.write_text(PIPE_CLIENT)
    r = qlntest.run(qlntest.in_namespace(NS, ["/usr/bin/python3", script, LOCAL]), timeout=60)
    assert r.returncode == 0 and r.stdout.split() == ["00", "True"], r.stdout + r.stderr
    r = qlntest.run(["/usr/bin/python3", script, "127.0.0.1"], timeout=60)
    assert r.returncode == 0 and r.stdout.split() == ["01", "False"], r.stdout + r.stderr


if __name__ == "__main__":
    qlntest.main([test_nmbd_registers_and_names_resolve, test_a_second_claimant_is_refused_while_the_holder_answers,
                  test_only_a_holder_releases, test_pipe_gives_the_database_to_partners_only,
                  test_partners_replicate])
