"""The name-query client (through its test driver) against Debian's nmbd in
a peer namespace on a veth pair: unicast and broadcast lookups, node status,
resends to a silent address counted by tshark, and a client beside nmbd."""
import pathlib
import socket
import subprocess
import time

import qlntest
import smbd_peer

DRIVER = qlntest.BUILD_DIR / "netbios" / "tools" / "nqdriver"
NS = "nqpeer"
LOCAL, PEER, SILENT = "192.0.2.1", "192.0.2.2", "192.0.2.3"


def driver(*args, namespace=None, timeout=qlntest.TOOL_BOUND):
    argv = [DRIVER] + list(args)
    if namespace:
        argv = qlntest.in_namespace(namespace, argv)
    return qlntest.run(argv, timeout=timeout)


def peer():
    qlntest.peer_namespace(NS, "nqa", LOCAL, "nqb", PEER)
    subprocess.run(["ip", "-n", NS, "addr", "add", f"{SILENT}/24", "dev", "nqb"], check=True)
    nmbd = smbd_peer.Smbd("root", "secret", {}, address=PEER, netbios_name="SERVERB", workgroup="TESTWG",
                          namespace=NS, prefix=24, netbios=True).start_nmbd()
    # nmbd answers for its names once it has registered them.
    deadline = time.monotonic() + 180
    while time.monotonic() < deadline:
        if driver("lookup", "SERVERB", "0x20", PEER, "-t", "300").returncode == 0:
            return nmbd
        if not nmbd.nmbd.alive():
            raise AssertionError(f"nmbd ended:\n{nmbd.nmbd.output()}")
    raise AssertionError("nmbd never answered for SERVERB")


def test_unicast_broadcast_and_status():
    peer()
    r = driver("lookup", "SERVERB", "0x20", PEER)
    assert r.returncode == 0, "unicast: " + r.stdout + r.stderr
    assert f"address {PEER}\n" in r.stdout and "callbacks 1 result 1" in r.stdout, r.stdout
    # nmbd answers broadcasts only some seconds after it answers unicast.
    deadline = time.monotonic() + 120
    while True:
        r = driver("bcast", "SERVERB", "0x20")
        assert "callbacks 1 " in r.stdout, r.stdout + r.stderr
        if r.returncode == 0 or time.monotonic() > deadline:
            break
    assert r.returncode == 0, "broadcast: " + r.stdout + r.stderr
    assert f"address {PEER}\n" in r.stdout and "callbacks 1 result 1" in r.stdout, r.stdout
    r = driver("status", PEER)
    assert r.returncode == 0, "status: " + r.stdout + r.stderr
    assert f"name SERVERB<20> {PEER}:139" in r.stdout, r.stdout
    assert f"name TESTWG<00> {PEER}:139" in r.stdout, r.stdout
    # An unknown name is not answered positively: the query fails once.
    r = driver("lookup", "NOSUCHNAME", "0x20", PEER, "-t", "300")
    assert r.returncode == 1 and "callbacks 1 result 0" in r.stdout, r.stdout


def test_beside_nmbd_on_its_host():
    peer()
    # nmbd holds port 137 in its namespace; the client binds a port of its own.
    r = driver("lookup", "SERVERB", "0x20", PEER, namespace=NS)
    assert r.returncode == 0 and "callbacks 1 result 1" in r.stdout, r.stdout + r.stderr


def test_silent_address_gets_retries_plus_one_requests():
    peer()
    # Resolve the address first, so no request waits on ARP.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"x", (SILENT, 9))
    resolved = qlntest.until(lambda: "lladdr" in qlntest.run(["ip", "neigh", "show", SILENT, "dev", "nqa"]).stdout,
                             60, 0.1)
    assert resolved, qlntest.run(["ip", "neigh"]).stdout
    pcap = pathlib.Path(qlntest.workdir()) / "silent.pcap"
    tshark = qlntest.capture("nqa", pcap, f"udp and dst host {SILENT}")
    r = driver("lookup", "SILENT", "0x20", SILENT, "-r", "2", "-t", "400")
    assert r.returncode == 1 and "callbacks 1 result 0" in r.stdout, r.stdout
    tshark.stop()
    r = qlntest.run(["tshark", "-n", "-r", pcap, "-Y", "nbns.flags.response == 0",
                     "-T", "fields", "-e", "nbns.id", "-e", "frame.time_relative"])
    lines = [line.split("\t") for line in r.stdout.splitlines() if line.strip()]
    assert len(lines) == 3, r.stdout + r.stderr
    # The resends are one request: the same transaction id, about t apart.
    assert len({line[0] for line in lines}) == 1, lines
    gaps = [float(lines[i + 1][1]) - float(lines[i][1]) for i in range(2)]
    assert all(0.3 < gap < 1.5 for gap in gaps), gaps


if __name__ == "__main__":
    qlntest.main([test_unicast_broadcast_and_status, test_beside_nmbd_on_its_host,
                  test_silent_address_gets_retries_plus_one_requests])
