"""A host on two subnets registers at qlnd's WINS server: Debian's nmbd with
one address on each of two veth pairs into its namespace claims its second
address with a multi-homed registration, qlnd asks the first address, nmbd
answers listing both, and the name is granted and held with both addresses
(the name server's report shows them); nmbd is never refused."""
import re

import nameserver_report as report
import qlntest
import smbd_peer
import wins_server as ws

NS = "wsmh"
LOCAL1, PEER1 = "10.213.1.1", "10.213.1.2"
LOCAL2, PEER2 = "10.213.2.1", "10.213.2.2"


def wins_report(naming):
    return report.section(report.report(report.port_of(naming)), "WINS Server Status")


def test_a_multi_homed_host_keeps_both_addresses():
    qlntest.peer_namespace(NS, "wma", LOCAL1, "wmb", PEER1)
    qlntest.peer_link(NS, "wmc", LOCAL2, "wmd", PEER2)
    server = ws.wins_server()
    path = server.profile / "current.prf"
    path.write_text(path.read_text().replace("{(wsa)}", "{(wma)(wmc)}"))
    assert server.start() == 0, server.output()
    server.wait_ready()
    # A later "interfaces" line replaces the one the peer helper writes.
    nmbd = smbd_peer.Smbd("root", "secret", {}, address=PEER1, netbios_name="HOSTM", workgroup="TESTWG",
                          namespace=NS, prefix=24, netbios=True,
                          extra=f"  interfaces = {PEER1}/24 {PEER2}/24\n  wins server = {LOCAL1}\n").start_nmbd()

    naming = server.work / "naming"
    block = re.compile(r" \|- HOSTM +<20>\n \|   \|- Unique\n \|   \|- Multi-homed node\n"
                       r"((?: \|   \|   \|- [0-9.]+\n)+)")

    def held_by_both():
        found = block.search(wins_report(naming))
        return found is not None and sorted(re.findall(r"[0-9.]{7,}", found.group(1))) == [PEER1, PEER2]

    if not qlntest.until(held_by_both, 60):
        raise AssertionError(f"{wins_report(naming)}\n{nmbd.nmbd.output()}")
    assert nmbd.nmbd.alive(), nmbd.nmbd.output()
    assert "rejected our name registration" not in nmbd.nmbd.output(), nmbd.nmbd.output()
    # Queries give the entry's main address, one of the host's two.
    out = qlntest.run([ws.NMBLOOKUP, "-U", LOCAL1, "--recursion", "HOSTM#20"], timeout=15)
    assert re.search(rf"({re.escape(PEER1)}|{re.escape(PEER2)}) HOSTM<20>", out.stdout), out.stdout + out.stderr


if __name__ == "__main__":
    qlntest.main([test_a_multi_homed_host_keeps_both_addresses])
