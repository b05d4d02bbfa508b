"""qlnd as the WINS server of Debian's nmbd in qlnd's own workgroup, on a
veth pair: nmbd's unicast registrations and refreshes of the workgroup's
group names, which qlnd holds itself, are answered (tshark sees each one
answered, nmbd logs no timeout), a query for the workgroup lists both hosts,
and nmbd's releases at its end take it off the list. The TTL qlnd grants
follows its refresh interval of one minute, so nmbd refreshes within about
half a minute."""
import pathlib
import time

import nameserver_setup as ns
import qlntest
import smbd_peer

NS = "wgpeer"
LOCAL_IF, PEER_IF = "wga", "wgb"
LOCAL, PEER = "192.0.2.1", "192.0.2.2"
KEY = "smbserver/netbios/ip/naming/"
NMBLOOKUP = "/usr/bin/nmblookup"


def exchanges(pcap, opcode):
    """The names nmbd asked qlnd for by unicast with opcode, and (name,
    rcode) of every answer qlnd sent it with that opcode."""
    shown = f"nbns.flags.opcode == {opcode} && (ip.dst == {LOCAL} || ip.dst == {PEER})"
    argv = ["tshark", "-n", "-r", pcap, "-Y", shown, "-T", "fields",
            "-e", "ip.src", "-e", "nbns.flags.response", "-e", "nbns.flags.rcode", "-e", "nbns.name"]
    asked, answered = [], []
    for line in qlntest.run(argv).stdout.splitlines():
        src, response, rcode, name = (line.split("\t") + ["", "", "", ""])[:4]
        # "WG<00>,WG<00> (Workstation/Redirector)": the first record's name.
        name = name.split(",")[0].split(" (")[0]
        if src == PEER and response in ("0", "False"):
            asked.append(name)
        elif src == LOCAL and response in ("1", "True"):
            answered.append((name, rcode))
    return asked, answered


def lookup(name):
    r = qlntest.run([NMBLOOKUP, "-U", LOCAL, "--recursion", name], timeout=20)
    return r.stdout + r.stderr


def test_workgroup_member_registers_and_refreshes():
    qlntest.peer_namespace(NS, LOCAL_IF, LOCAL, PEER_IF, PEER)
    work = pathlib.Path(qlntest.workdir("qln-winsgroup-"))
    pcap = work / "wins.pcap"
    tshark = ns.capture(LOCAL_IF, pcap)
    naming = work / "naming"
    naming.mkdir(mode=0o755)
    ns.start_naming_server(work, "[smbserver/server/authentication/names={(*:0::0:)}]\n"
                           f"[{KEY}dir={{({naming})}}]\n[{KEY}names={{(SRV:WG:*:0::)}}]\n"
                           f"[{KEY}interfaces={{({LOCAL_IF})}}]\n[{KEY}wins/server/run={{(1)}}]\n"
                           f"[{KEY}namereg/refreshinterval={{(1)}}]\n")
    member = smbd_peer.Smbd("root", "secret", {}, address=PEER, netbios_name="HOSTB", workgroup="WG",
                            namespace=NS, prefix=24, netbios=True,
                            extra=f"  wins server = {LOCAL}\n  log level = 3\n").start_nmbd()
    nmbd = member.nmbd

    # The group lists both members (nmblookup sorts them its own way), once
    # qlnd holds the workgroup itself.
    out = ""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not (f"{PEER} WG<00>" in out and f"{LOCAL} WG<00>" in out):
        assert nmbd.alive(), nmbd.output()
        time.sleep(0.5)
        out = lookup("WG")
    assert f"{PEER} WG<00>" in out and f"{LOCAL} WG<00>" in out, out + nmbd.output()

    # Both group names are refreshed in time.
    def refreshed():
        asked = exchanges(pcap, 8)[0]
        return "WG<00>" in asked and "WG<1e>" in asked
    assert qlntest.until(refreshed, 75), f"no refresh of WG<00> and WG<1e> within 75 s\n{nmbd.output()}"
    assert "wins_registration_timeout" not in nmbd.output(), nmbd.output()
    # Asked again while a loaded machine makes nmblookup give up early.
    assert qlntest.until(lambda: f"{PEER} WG<00>" in lookup("WG"), 20), lookup("WG")

    # nmbd stopping releases its names: the group is qlnd alone again. A
    # lookup that got no answer in time says nothing either way: ask again.
    nmbd.stop(timeout=10)
    seen = {}

    def alone():
        seen["out"] = lookup("WG")
        return PEER not in seen["out"] and f"{LOCAL} WG<00>" in seen["out"]
    assert qlntest.until(alone, 60), seen["out"]

    # Every registration, refresh and release nmbd sent qlnd was answered
    # positively. The capture reaches the file a little later on a loaded
    # machine.
    def all_answered():
        for opcode in (5, 8, 6):
            asked, answered = exchanges(pcap, opcode)
            if (opcode == 6 and "WG<00>" not in asked) or any((n, "0") not in answered for n in asked):
                return False
        return True
    done = qlntest.until(all_answered, 20)
    tshark.stop()
    assert done, [exchanges(pcap, opcode) for opcode in (5, 8, 6)]


if __name__ == "__main__":
    qlntest.main([test_workgroup_member_registers_and_refreshes])
