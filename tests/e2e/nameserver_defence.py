"""qlnd defends its names on a veth pair: Debian's nmbd and a second qlnd
that claim SRV are refused (RCODE 6) and a broadcast query then finds only
the first qlnd; the first qlnd's own broadcasts, heard back, are never
refused."""
import pathlib
import time

import nameserver_register as nr
import nameserver_setup as ns
import qlntest
import smbd_peer

NS, LOCAL, PEER, BCAST = nr.NS, nr.LOCAL, nr.PEER, nr.BCAST


def refusals(pcap, to):
    return nr.decode(pcap, f"ip.src == {LOCAL} && ip.dst == {to} && nbns.flags.response == 1 && "
                           "nbns.flags.rcode == 6")


def only_qlnd_answers(conf):
    r = nmblookup_all(conf)
    assert f"{LOCAL} SRV<00>" in r.stdout, r.stdout + r.stderr
    assert f"{PEER} SRV<00>" not in r.stdout, r.stdout


def nmblookup_all(conf):
    # nmblookup prints every answer that arrives within its wait.
    return nr.nmblookup(conf, "-B", BCAST, "SRV")


def first_qlnd(prefix, capture):
    """The first qlnd answering for SRV on the veth pair, watched by tshark:
    its work folder, the capture file, tshark and the peer's smb.conf."""
    qlntest.peer_namespace(NS, nr.LOCAL_IF, LOCAL, nr.PEER_IF, PEER)
    work = pathlib.Path(qlntest.workdir(prefix))
    pcap = work / capture
    tshark = ns.capture(nr.LOCAL_IF, pcap)
    nr.start_server()
    conf = nr.peer_conf()
    nr.wait_answer(conf, "SRV", "-B", BCAST)
    return work, pcap, tshark, conf


def test_nmbd_is_refused():
    work, pcap, tshark, conf = first_qlnd("qln-nrdef-", "defence.pcap")
    nmbd = smbd_peer.Smbd("root", "secret", {}, address=PEER, netbios_name="SRV", workgroup="OTHERWG",
                          namespace=NS, prefix=24, netbios=True).start_nmbd()
    deadline = time.monotonic() + qlntest.TOOL_BOUND
    while time.monotonic() < deadline and not any(r["nbns.name"].startswith("SRV<20>")
                                                     for r in refusals(pcap, PEER)):
        assert nmbd.nmbd.alive(), nmbd.nmbd.output()
        time.sleep(1)
    found = refusals(pcap, PEER)
    assert any(r["nbns.name"].startswith("SRV<20>") for r in found), found
    only_qlnd_answers(conf)
    # Its own claims, heard back on its socket, drew no refusal to itself.
    assert refusals(pcap, LOCAL) == []
    tshark.stop()


def test_second_qlnd_is_refused():
    work, pcap, tshark, conf = first_qlnd("qln-nrdef2-", "second.pcap")
    naming = work / "naming2"
    naming.mkdir(mode=0o755)
    profile = nr.naming_profile(naming).replace(f"interfaces={{({nr.LOCAL_IF})}}", f"interfaces={{({nr.PEER_IF})}}")
    (work / "qlnd2").mkdir()
    second = ns.NamespacedServer(NS, work=work / "qlnd2", profile_extra=profile)
    ns.naming_on(second)
    assert second.start() == 0, second.output()
    second.wait_ready()
    deadline = time.monotonic() + qlntest.TOOL_BOUND
    while time.monotonic() < deadline and not any(r["nbns.name"].startswith("SRV<20>")
                                                     for r in refusals(pcap, PEER)):
        time.sleep(0.5)
    assert any(r["nbns.name"].startswith("SRV<20>") for r in refusals(pcap, PEER)), refusals(pcap, PEER)
    time.sleep(2)
    only_qlnd_answers(conf)
    second.stop()
    tshark.stop()


if __name__ == "__main__":
    qlntest.main([test_nmbd_is_refused, test_second_qlnd_is_refused])
