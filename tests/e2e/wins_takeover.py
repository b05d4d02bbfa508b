"""A name whose holder died takes a new owner: Debian's nmbd B registers
HOSTB at qlnd A and is killed without releasing it; nmbd C claiming HOSTB is
told to wait (a WACK with TTL 4, read by tshark), A asks B, nobody answers,
and once `querytimeout` has run out C gets the name and A resolves HOSTB to
C's address."""
import os
import pathlib
import signal

import qlntest
import smbd_peer
import wins_server as ws

C_NS, C_LOCAL, C_PEER = "wspeer2", "198.51.100.1", "198.51.100.3"
QUERY_TIMEOUT_MS = 400


def decode(pcap):
    """Every name service packet of the capture, as a dict of fields."""
    fields = ["ip.src", "ip.dst", "nbns.flags.opcode", "nbns.flags.rcode", "nbns.name", "nbns.ttl",
              "frame.time_relative", "nbns.flags.response"]
    argv = ["tshark", "-n", "-r", pcap, "-Y", "nbns", "-T", "fields"]
    for f in fields:
        argv += ["-e", f]
    r = qlntest.run(argv)
    assert r.returncode == 0, r.stderr
    return [dict(zip(fields, line.split("\t"))) for line in r.stdout.splitlines() if line.strip()]


def pick(packets, src=None, dst=None, opcode=None, response=None, rcode=None, name=None):
    """The packets whose fields are as given."""
    def fits(x):
        return ((src is None or x["ip.src"] == src) and (dst is None or x["ip.dst"] == dst)
                and (opcode is None or x["nbns.flags.opcode"] == str(opcode))
                and (response is None or x["nbns.flags.response"] in (("1", "True") if response else ("0", "False")))
                and (rcode is None or x["nbns.flags.rcode"] == str(rcode))
                and (name is None or name in x["nbns.name"]))
    return [x for x in packets if fits(x)]


def test_a_dead_holder_loses_its_name_after_the_owner_check():
    qlntest.peer_namespace(ws.NS, "wsa", ws.LOCAL, "wsb", ws.PEER)
    qlntest.peer_namespace(C_NS, "wsc", C_LOCAL, "wsd", C_PEER)
    server = ws.wins_server(f"[{ws.KEY}wins/server/querytimeout={{({QUERY_TIMEOUT_MS})}}]\n")
    text = (server.profile / "current.prf").read_text().replace("{(wsa)}", "{(wsa)(wsc)}")
    (server.profile / "current.prf").write_text(text)
    pcap = pathlib.Path(qlntest.workdir("qln-wstake-")) / "takeover.pcap"
    tshark = qlntest.capture(["wsa", "wsc"], pcap, "udp port 137")

    b = ws.serve_to_peer(server)
    # Gone without a word: HOSTB stays registered to B.
    os.killpg(b.nmbd.proc.pid, signal.SIGKILL)
    b.nmbd.proc.wait(timeout=10)
    assert f"{ws.PEER} HOSTB<20>" in ws.lookup("HOSTB#20")

    c = smbd_peer.Smbd("root", "secret", {}, address=C_PEER, netbios_name="HOSTB", workgroup="OTHERWG",
                       namespace=C_NS, prefix=24, netbios=True,
                       extra=f"  wins server = {C_LOCAL}\n").start_nmbd()
    out = ws.wait_lookup("HOSTB#20", f"{C_PEER} HOSTB<20>", program=c.nmbd)
    assert ws.PEER not in out, out
    assert c.nmbd.alive(), c.nmbd.output()
    assert "rejected our name registration" not in c.nmbd.output(), c.nmbd.output()

    # A has granted HOSTB to C: every packet of the exchange is in the capture.
    tshark.stop()
    packets = decode(pcap)
    hostb = "HOSTB<20>"
    wacks = pick(packets, src=C_LOCAL, dst=C_PEER, opcode=7, name=hostb)
    granted = pick(packets, src=C_LOCAL, dst=C_PEER, opcode=5, response=True, rcode=0, name=hostb)
    assert wacks and all(w["nbns.ttl"] == "4" for w in wacks), wacks
    assert granted, pick(packets, src=C_PEER) + pick(packets, dst=C_PEER)
    # A asked the holder B between the WACK and the grant; B never answered.
    first_wack = float(wacks[0]["frame.time_relative"])
    checks = pick(packets, src=ws.LOCAL, dst=ws.PEER, opcode=0, response=False, name=hostb)
    checks = [q for q in checks if float(q["frame.time_relative"]) >= first_wack - 0.01]
    assert checks, pick(packets, src=ws.PEER) + pick(packets, dst=ws.PEER)
    assert not pick(packets, src=ws.PEER, response=True), "B answered"
    # The grant waits for the owner check to run out.
    grant = min(float(g["frame.time_relative"]) for g in granted)
    first_check = float(checks[0]["frame.time_relative"])
    assert grant >= first_check + QUERY_TIMEOUT_MS / 1000 * 0.9, (checks, granted)

    out = ws.lookup("HOSTB")
    assert f"{C_PEER} HOSTB<" in out and ws.PEER not in out, out


if __name__ == "__main__":
    qlntest.main([test_a_dead_holder_loses_its_name_after_the_owner_check])
