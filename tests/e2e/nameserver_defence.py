"""qlnd defends its names on a veth pair: Debian's nmbd and a second qlnd
that claim SRV are refused (RCODE 6) and a broadcast query then finds only
the first qlnd; the first qlnd's own broadcasts, heard back, are never
refused."""
import os
import pathlib
import subprocess
import time

import nameserver_register as nr
import qlnd_helpers as h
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


def test_nmbd_is_refused():
    qlntest.peer_namespace(NS, nr.LOCAL_IF, LOCAL, nr.PEER_IF, PEER)
    work = pathlib.Path(qlntest.workdir("qln-nrdef-"))
    pcap = work / "defence.pcap"
    tshark = nr.capture(pcap)
    nr.start_server()
    conf = nr.peer_conf()
    nr.wait_answer(conf, "SRV", "-B", BCAST)
    nmbd = smbd_peer.Smbd("root", "secret", {}, address=PEER, netbios_name="SRV", workgroup="OTHERWG",
                          namespace=NS, prefix=24, netbios=True).start_nmbd()
    deadline = time.monotonic() + 40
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


class PeerServer(h.Server):
    """A second qlnd inside the peer namespace."""

    def start(self, *extra, env=None, timeout=30):
        self.argv = qlntest.in_namespace(NS, [str(h.QLND), "--profile", str(self.profile), "--diag",
                                              str(self.diag), *extra])
        full_env = dict(os.environ)
        full_env["QUORLE_DIR"] = str(self.quorle)
        with open(self.log, "ab") as out:
            return subprocess.run(self.argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                  env=full_env, timeout=timeout).returncode

    def wait_ready(self, timeout=15):
        pidfile = self.profile / "qlnd.pid"
        h.wait_for(lambda: pidfile.exists() and pidfile.read_text().endswith("\n"), timeout, "qlnd.pid")
        self.sm = int(pidfile.read_text())
        self.cm = h.parent(self.sm)
        return self.cm, self.sm


def test_second_qlnd_is_refused():
    qlntest.peer_namespace(NS, nr.LOCAL_IF, LOCAL, nr.PEER_IF, PEER)
    work = pathlib.Path(qlntest.workdir("qln-nrdef2-"))
    pcap = work / "second.pcap"
    tshark = nr.capture(pcap)
    nr.start_server()
    conf = nr.peer_conf()
    nr.wait_answer(conf, "SRV", "-B", BCAST)
    naming = work / "naming2"
    naming.mkdir(mode=0o755)
    profile = nr.naming_profile(naming).replace(f"interfaces={{({nr.LOCAL_IF})}}", f"interfaces={{({nr.PEER_IF})}}")
    (work / "qlnd2").mkdir()
    second = PeerServer(work=work / "qlnd2", profile_extra=profile)
    path = second.profile / "current.prf"
    path.write_text(path.read_text().replace("naming/run={(0)}", "naming/run={(1)}"))
    assert second.start() == 0, second.output()
    second.wait_ready()
    deadline = time.monotonic() + 20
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
