"""A name whose holder died takes a new owner: Debian's nmbd B registers
HOSTB at qlnd A and is killed without releasing it; nmbd C claiming HOSTB is
told to wait (a WACK with TTL 4, read by tshark), A asks B, nobody answers,
and once `querytimeout` has run out C gets the name and A resolves HOSTB to
C's address."""
import os
import pathlib
import signal
import time

import qlntest
import qlnd_helpers as h
import smbd_peer
import wins_server as ws

C_NS, C_LOCAL, C_PEER = "wspeer2", "198.51.100.1", "198.51.100.3"
QUERY_TIMEOUT_MS = 400


def decode(pcap, display_filter):
    fields = ["ip.src", "ip.dst", "nbns.flags.opcode", "nbns.flags.rcode", "nbns.name", "nbns.ttl",
              "frame.time_relative", "nbns.flags.response"]
    argv = ["tshark", "-n", "-r", pcap, "-Y", display_filter, "-T", "fields"]
    for f in fields:
        argv += ["-e", f]
    r = qlntest.run(argv)
    return [dict(zip(fields, line.split("\t"))) for line in r.stdout.splitlines() if line.strip()]


def test_a_dead_holder_loses_its_name_after_the_owner_check():
    qlntest.peer_namespace(ws.NS, "wsa", ws.LOCAL, "wsb", ws.PEER)
    qlntest.peer_namespace(C_NS, "wsc", C_LOCAL, "wsd", C_PEER)
    server = ws.wins_server(f"[{ws.KEY}wins/server/querytimeout={{({QUERY_TIMEOUT_MS})}}]\n")
    text = (server.profile / "current.prf").read_text().replace("{(wsa)}", "{(wsa)(wsc)}")
    (server.profile / "current.prf").write_text(text)
    pcap = pathlib.Path(qlntest.workdir("qln-wstake-")) / "takeover.pcap"
    tshark = qlntest.start(["tshark", "-n", "-i", "wsa", "-i", "wsc", "-f", "udp port 137", "-w", pcap],
                           pcap.with_suffix(".out"))
    h.wait_for(lambda: "Capture started" in tshark.output() or not tshark.alive(), 30, "tshark")
    assert tshark.alive(), tshark.output()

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

    # The packets reach the capture file a little later on a loaded machine.
    hostb = 'nbns.name contains "HOSTB<20>"'
    deadline = time.monotonic() + 20
    while True:
        wacks = decode(pcap, f"ip.src == {C_LOCAL} && ip.dst == {C_PEER} && nbns.flags.opcode == 7 && {hostb}")
        granted = decode(pcap, f"ip.src == {C_LOCAL} && ip.dst == {C_PEER} && nbns.flags.opcode == 5 && "
                               f"nbns.flags.response == 1 && nbns.flags.rcode == 0 && {hostb}")
        if (wacks and granted) or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    tshark.stop()
    assert wacks and all(w["nbns.ttl"] == "4" for w in wacks), wacks
    assert granted, decode(pcap, f"ip.addr == {C_PEER}")
    # A asked the holder B between the WACK and the grant; B never answered.
    first_wack = float(wacks[0]["frame.time_relative"])
    checks = decode(pcap, f"ip.src == {ws.LOCAL} && ip.dst == {ws.PEER} && nbns.flags.opcode == 0 && "
                          f"nbns.flags.response == 0 && {hostb}")
    checks = [q for q in checks if float(q["frame.time_relative"]) >= first_wack - 0.01]
    assert checks, decode(pcap, f"ip.addr == {ws.PEER}")
    assert not decode(pcap, f"ip.src == {ws.PEER} && nbns.flags.response == 1"), "B answered"
    # The grant waits for the owner check to run out.
    grant = min(float(g["frame.time_relative"]) for g in granted)
    first_check = float(checks[0]["frame.time_relative"])
    assert grant >= first_check + QUERY_TIMEOUT_MS / 1000 * 0.9, (checks, granted)

    out = ws.lookup("HOSTB")
    assert f"{C_PEER} HOSTB<" in out and ws.PEER not in out, out


if __name__ == "__main__":
    qlntest.main([test_a_dead_holder_loses_its_name_after_the_owner_check])
