"""qlnd as the WINS client of Debian's nmbd (wins support = yes): it
registers by unicast, nmbd then answers for it, it refreshes with opcode 8.
(A name held elsewhere: wins_client_refused.py, run beside this one.)"""
import pathlib
import time

import nameserver_register as nr
import nameserver_setup as ns
import qlntest
import smbd_peer

NS, LOCAL, PEER = nr.NS, nr.LOCAL, nr.PEER
WINS_CLIENT = ("[smbserver/netbios/ip/naming/wins/client/run={(1)}]\n"
               f"[smbserver/netbios/ip/naming/wins/client/servers={{({PEER})}}]\n")


def wins_peer():
    nmbd = smbd_peer.Smbd("root", "secret", {}, address=PEER, netbios_name="WINSB", workgroup="OTHERWG",
                          namespace=NS, prefix=24, netbios=True, extra="  wins support = yes\n").start_nmbd()
    conf = nr.peer_conf()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        r = nr.nmblookup(conf, "-U", PEER, "WINSB")
        if f"{PEER} WINSB<00>" in r.stdout:
            return nmbd, conf
        assert nmbd.nmbd.alive(), nmbd.nmbd.output()
        time.sleep(0.5)
    raise AssertionError("nmbd never answered")


def test_registers_and_refreshes_with_wins():
    qlntest.peer_namespace(NS, nr.LOCAL_IF, LOCAL, nr.PEER_IF, PEER)
    work = pathlib.Path(qlntest.workdir("qln-nrwins-"))
    pcap = work / "wins.pcap"
    tshark = ns.capture(nr.LOCAL_IF, pcap)
    _, conf = wins_peer()
    nr.start_server(WINS_CLIENT + "[smbserver/netbios/ip/naming/namereg/refreshinterval={(1)}]\n")
    r = nr.wait_answer(conf, "SRV", "-U", PEER, "--recursion")
    assert f"{LOCAL} SRV<00>" in r.stdout, r.stdout + r.stderr
    # The capture reaches the file a little later on a loaded machine, and
    # each look is a tshark start.
    claims = qlntest.until(
        lambda: nr.decode(pcap, f"ip.src == {LOCAL} && ip.dst == {PEER} && nbns.flags.opcode == 5"),
        qlntest.TOOL_BOUND)
    assert claims and all(c["nbns.flags.broadcast"] in ("0", "False") for c in claims), claims
    refreshes = qlntest.until(
        lambda: nr.decode(pcap, f"ip.src == {LOCAL} && ip.dst == {PEER} && nbns.flags.opcode == 8"),
        qlntest.TOOL_BOUND)
    assert refreshes, "no refresh"
    tshark.stop()


if __name__ == "__main__":
    qlntest.main([test_registers_and_refreshes_with_wins])
