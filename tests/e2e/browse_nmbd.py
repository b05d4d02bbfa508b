"""qlnd and Debian's nmbd browsing one workgroup on a veth pair: nmbd with
os level 0 becomes a member that smbclient -L finds in qlnd's lists; nmbd
with os level 255 and preferred master takes the workgroup by election and
lists qlnd in its browse.dat."""
import pathlib
import time

import browse_master as bm
import qlntest
import smbd_peer

NS, LOCAL, PEER = bm.NS, bm.LOCAL, bm.PEER


def start_nmbd(level, preferred):
    extra = (f"  os level = {level}\n  preferred master = {'yes' if preferred else 'no'}\n"
             "  local master = yes\n  domain master = no\n  name resolve order = bcast\n")
    peer = smbd_peer.Smbd("root", "secret", {}, address=PEER, netbios_name="PEERB", workgroup="WG", namespace=NS,
                          prefix=24, netbios=True, extra=extra)
    peer.start()
    peer.start_nmbd()
    return peer


def setup():
    qlntest.peer_namespace(NS, bm.LOCAL_IF, LOCAL, bm.PEER_IF, PEER)
    naming = pathlib.Path(qlntest.workdir("qln-brnmbd-")) / "naming"
    naming.mkdir(mode=0o755)
    server = bm.start_server(naming)
    conf = bm.peer_conf()
    r = bm.wait_master(conf)
    assert f"{LOCAL} WG<1d>" in r.stdout, r.stdout + r.stderr + server.output()
    return server, naming, conf


def test_nmbd_member_listed_by_smbclient():
    server, naming, conf = setup()
    peer = start_nmbd(0, False)
    deadline = time.monotonic() + 90
    servers = {}
    while time.monotonic() < deadline:
        if (naming / "WG.serverlist").exists():
            servers = dict(bm.read_list(naming, "WG", "serverlist"))
            if "PEERB" in servers:
                break
        time.sleep(0.25)
    assert "PEERB" in servers, (servers, peer.nmbd.output()[-2000:])
    for target in bm.OWN_TARGETS:
        servers, workgroups, out = bm.wait_lists(conf, target, {"PEERB", "SRV1"}, {"WG"})
        assert {"PEERB", "SRV1"} <= servers and "WG" in workgroups, (target, out)


def test_nmbd_os_level_255_takes_the_workgroup():
    server, naming, conf = setup()
    peer = start_nmbd(255, True)
    deadline = time.monotonic() + 120

    def query():
        return qlntest.run(qlntest.in_namespace(NS, ["nmblookup", "-s", str(conf), "-U", PEER, "-M", "WG"]), timeout=30)

    def master(bound):
        # nmblookup gives up after a few seconds, so a loaded nmbd's late
        # answer reads as no master: ask until it answers or the bound ends.
        last, until = None, time.monotonic() + bound
        while time.monotonic() < until:
            last = query()
            if f"{PEER} WG<1d>" in last.stdout:
                return True, last
            time.sleep(0.25)
        return False, last

    taken, _ = master(120)
    assert taken, peer.nmbd.output()[-3000:]
    # nmbd lists our server once it has heard our host announcement. It
    # writes browse.dat only when its loop wakes up, and an idle nmbd sleeps
    # for many seconds: a query each turn wakes it.
    listed = False
    while time.monotonic() < deadline and not listed:
        for path in pathlib.Path(peer.work).rglob("browse.dat"):
            listed = listed or "SRV1" in path.read_text(errors="replace")
        query()
        time.sleep(0.25)
    assert listed, [p.read_text(errors="replace") for p in pathlib.Path(peer.work).rglob("browse.dat")]
    # Hearing our announcements did not cost it the workgroup.
    still, r = master(60)
    assert still, r.stdout + r.stderr + peer.nmbd.output()[-3000:]
    peer.stop()


if __name__ == "__main__":
    qlntest.main([test_nmbd_member_listed_by_smbclient, test_nmbd_os_level_255_takes_the_workgroup])
