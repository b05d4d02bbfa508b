"""Two qlnd servers, each a strong member of WG, on the two ends of a veth
pair: exactly one becomes master browser; their announcements and election
requests decode in tshark's browser dissector without malformed items; when
the master gets SIGTERM the other takes the workgroup over."""
import os
import pathlib
import subprocess
import time

import browse_master as bm
import qlnd_helpers as h
import qlntest

NS, LOCAL, PEER = bm.NS, bm.LOCAL, bm.PEER


def start_in_peer(naming):
    """The second qlnd, inside the peer namespace."""
    work = pathlib.Path(qlntest.workdir("qln-browse2-"))
    (work / "qlnd").mkdir()
    profile = (bm.AUTH_NAMES
               + f"[smbserver/netbios/ip/naming/dir={{({naming})}}]\n"
               + "[smbserver/netbios/ip/naming/names={(SRV2:WG:*:0::second)}]\n"
               + f"[smbserver/netbios/ip/naming/interfaces={{({bm.PEER_IF})}}]\n"
               + bm.QUICK)
    server = h.Server(work=work / "qlnd", profile_extra=profile)
    path = server.profile / "current.prf"
    path.write_text(path.read_text().replace("naming/run={(0)}", "naming/run={(1)}"))
    env = dict(os.environ, QUORLE_DIR=str(server.quorle))
    argv = qlntest.in_namespace(NS, [str(h.QLND), "--profile", str(server.profile), "--diag", str(server.diag)])
    with open(server.log, "ab") as out:
        assert subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                              timeout=30).returncode == 0, server.output()
    pidfile = server.profile / "qlnd.pid"
    deadline = time.monotonic() + 15
    while not (pidfile.exists() and pidfile.read_text().endswith("\n")):
        assert time.monotonic() < deadline, server.output()
        time.sleep(0.1)
    server.sm = int(pidfile.read_text())
    server.cm = h.parent(server.sm)
    return server


def masters(conf):
    found = []
    for address in (LOCAL, PEER):
        r = qlntest.run(qlntest.in_namespace(NS, ["nmblookup", "-s", str(conf), "-U", address, "WG#1d"]),
                        timeout=30)
        if f"{address} WG<1d>" in r.stdout:
            found.append(address)
    return found


def test_one_master_and_takeover():
    qlntest.peer_namespace(NS, bm.LOCAL_IF, LOCAL, bm.PEER_IF, PEER)
    work = pathlib.Path(qlntest.workdir("qln-brpair-"))
    for d in ("n1", "n2"):
        (work / d).mkdir(mode=0o755)
    pcap = work / "browse.pcap"
    tshark = qlntest.capture(bm.LOCAL_IF, pcap, "udp port 138")
    first = bm.start_server(work / "n1")
    second = start_in_peer(work / "n2")
    conf = bm.peer_conf()
    deadline = time.monotonic() + 90
    found = []
    while time.monotonic() < deadline and not found:
        found = masters(conf)
        time.sleep(0.25)
    assert len(found) == 1, (found, first.output(), second.output())
    # Never two at any look while every membership has had time to ask and
    # elect twice over (a turn each second, one request, then an election),
    # and one at the end.
    window = time.monotonic() + 6
    while time.monotonic() < window:
        now = masters(conf)
        assert len(now) <= 1, now
        time.sleep(0.25)
    found = masters(conf)
    assert len(found) == 1, found

    master, other = (first, PEER) if found == [LOCAL] else (second, LOCAL)
    assert master.stop() == [], "qlnd did not end"
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline and masters(conf) != [other]:
        time.sleep(0.25)
    assert masters(conf) == [other]
    tshark.stop()

    r = qlntest.run(["tshark", "-n", "-r", pcap, "-Y", "browser", "-T", "fields", "-e", "browser.command",
                     "-e", "_ws.malformed"])
    rows = [line.split("\t") for line in r.stdout.splitlines() if line.strip()]
    commands = {row[0] for row in rows}
    assert {"0x01", "0x02", "0x08", "0x0f"} <= commands, commands
    assert all(len(row) < 2 or row[1] == "" for row in rows), [row for row in rows if len(row) > 1 and row[1]]


if __name__ == "__main__":
    qlntest.main([test_one_master_and_takeover])
