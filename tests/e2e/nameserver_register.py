"""qlnd claims, answers for and releases its NetBIOS names on a veth pair:
nmblookup finds it by broadcast and by unicast, node status lists its own
names only, tshark sees each name claimed by four broadcasts 400 ms apart
and released at SIGTERM, and smbtorture's defence tests pass."""
import pathlib
import re
import time

import nameserver_setup as ns
import qlntest

NS = "nrpeer"
LOCAL_IF, PEER_IF = "nra", "nrb"
LOCAL, PEER, BCAST = "192.0.2.1", "192.0.2.2", "192.0.2.255"
AUTH_NAMES = "[smbserver/server/authentication/names={(*:0::0:)}]\n"


def naming_profile(naming, extra=""):
    return (AUTH_NAMES
            + f"[smbserver/netbios/ip/naming/dir={{({naming})}}]\n"
            + "[smbserver/netbios/ip/naming/names={(SRV:WG:*:1::)}]\n"
            + f"[smbserver/netbios/ip/naming/interfaces={{({LOCAL_IF})}}]\n"
            + extra)


def start_server(extra=""):
    """qlnd with its name server on the veth; returns the server."""
    work = qlntest.workdir("qln-names-")
    naming = pathlib.Path(work) / "naming"
    naming.mkdir(mode=0o755)
    return ns.start_naming_server(work, naming_profile(naming, extra))


def peer_conf():
    """An smb.conf for the clients in the peer namespace."""
    return ns.peer_conf("qln-nrconf-", PEER_IF, "WG", "  client min protocol = NT1\n  client ntlmv2 auth = no\n")


def nmblookup(conf, *args):
    return qlntest.run(qlntest.in_namespace(NS, ["nmblookup", "-s", conf, *args]))


def decode(pcap, display_filter):
    fields = ["nbns.id", "nbns.flags.opcode", "nbns.flags.recdesired", "nbns.flags.broadcast", "nbns.name",
              "nbns.ttl", "frame.time_relative", "ip.src", "ip.dst"]
    argv = ["tshark", "-n", "-r", pcap, "-Y", display_filter, "-T", "fields"]
    for f in fields:
        argv += ["-e", f]
    r = qlntest.run(argv)
    return [dict(zip(fields, line.split("\t"))) for line in r.stdout.splitlines() if line.strip()]


def wait_answer(conf, name_arg, *extra):
    deadline = time.monotonic() + 120
    while True:
        r = nmblookup(conf, *extra, name_arg)
        if f"{LOCAL} " in r.stdout or time.monotonic() > deadline:
            return r
        time.sleep(0.3)


def test_claim_answer_release():
    qlntest.peer_namespace(NS, LOCAL_IF, LOCAL, PEER_IF, PEER)
    work = pathlib.Path(qlntest.workdir("qln-nrcap-"))
    pcap = work / "names.pcap"
    tshark = ns.capture(LOCAL_IF, pcap)
    server = start_server()
    conf = peer_conf()
    r = wait_answer(conf, "SRV", "-B", BCAST)
    assert f"{LOCAL} SRV<00>" in r.stdout, r.stdout + r.stderr
    r = wait_answer(conf, "SRV#20", "-U", LOCAL, "--recursion")
    assert f"{LOCAL} SRV<20>" in r.stdout, r.stdout + r.stderr
    r = nmblookup(conf, "-A", LOCAL)
    names = re.findall(r"^\s+(\S+)\s+<([0-9a-f]{2})>", r.stdout, re.M)
    # The primary name first; the master browser may hold its group name too.
    own = [(n, t) for n, t in names if n == "SRV"]
    assert names[0] == ("SRV", "20") and own == [("SRV", "20"), ("SRV", "00")], r.stdout
    assert all(n != "WG" for n, _ in names), r.stdout
    assert server.stop() == [], "qlnd did not end"
    tshark.stop()

    claims = decode(pcap, f"ip.src == {LOCAL} && nbns.flags.response == 0 && nbns.flags.opcode == 5")
    srv = [c for c in claims if c["nbns.name"].startswith("SRV<20>")]
    # Three requests and a final one; a name the browser adds while the run
    # is under way (its group name) starts the count again for every name.
    demands = [c["nbns.flags.recdesired"] in ("1", "True") for c in srv]
    assert len(srv) >= 4 and demands == [True] * (len(srv) - 1) + [False], srv
    assert len({c["nbns.id"] for c in srv}) == 1, srv
    gaps = [float(srv[i + 1]["frame.time_relative"]) - float(srv[i]["frame.time_relative"]) for i in range(len(srv) - 1)]
    assert all(0.3 < g < 0.6 for g in gaps), gaps
    releases = decode(pcap, f"ip.src == {LOCAL} && nbns.flags.opcode == 6")
    released = {r["nbns.name"] for r in releases}
    assert any(n.startswith("SRV<20>") for n in released), releases
    assert all(r["nbns.ttl"] == "0" for r in releases), releases


def test_smbtorture_defence():
    qlntest.peer_namespace(NS, LOCAL_IF, LOCAL, PEER_IF, PEER)
    server = start_server()
    conf = peer_conf()
    wait_answer(conf, "SRV", "-B", BCAST)
    r = qlntest.run(qlntest.in_namespace(NS, ["smbtorture", "-s", conf, "//SRV/IPC$", "nbt.register", "-N"]),
                    timeout=120)
    out = r.stdout + r.stderr
    for sub in ("register_own", "refresh_own"):
        assert re.search(rf"^success: {sub}\b", out, re.M), out


if __name__ == "__main__":
    qlntest.main([test_claim_answer_release, test_smbtorture_defence])
