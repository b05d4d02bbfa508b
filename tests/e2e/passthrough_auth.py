"""Passthrough logons (authentication method 3): qlnd in this namespace (A)
checks passwords with another SMB server in a peer namespace on a veth pair,
Debian's smbd with nmbd, found by address or by NetBIOS name; the next
configured server takes over when one stops; and qlnd itself can be that
server."""
import os
import struct
import subprocess
import time

from impacket import ntlm
from impacket.smbconnection import SMB_DIALECT, SMBConnection, SessionError

import pysmb_session
import qlnd_helpers as h
import qlntest
import smbd_peer

DRIVER = qlntest.BUILD_DIR / "netbios" / "tools" / "nqdriver"
LOCAL_B, PEER_B = "192.0.2.1", "192.0.2.2"
LOCAL_C, PEER_C = "198.51.100.1", "198.51.100.2"
PW = "alicepw"
SMBCLIENT_NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]
SMBD_EXTRA = "  ntlm auth = ntlmv1-permitted\n"
SUCCESSES = "[smbserver/server/diagnostics/filter={(*/*/failure)(session/authentication/success)}]\n"


_accounts = []


def accounts():
    """qlnalice as a Unix account of a private /etc, made once per run."""
    if not _accounts:
        smbd_peer.private_etc([("qlnalice", 2001)])
        _accounts.append("qlnalice")


def nmbd_answers(name, address, broadcast=False, timeout=60):
    """Waits until nmbd answers `name` (unicast to address, or broadcast)."""
    deadline = time.monotonic() + timeout
    argv = [DRIVER, "bcast", name, "0x20"] if broadcast else [DRIVER, "lookup", name, "0x20", address, "-t", "300"]
    while time.monotonic() < deadline:
        if qlntest.run(argv).returncode == 0:
            return
        time.sleep(0.2)
    raise AssertionError(f"nmbd never answered for {name}")


def peer_smbd(namespace, local_if, local, peer_if, peer, name):
    """smbd and nmbd as `name` in workgroup TESTWG, qlnalice in its tdbsam."""
    qlntest.peer_namespace(namespace, local_if, local, peer_if, peer)
    share = qlntest.workdir("qln-peer-share-")
    smbd = smbd_peer.Smbd("qlnalice", PW, {"share": str(share)}, address=peer, netbios_name=name,
                          workgroup="TESTWG", namespace=namespace, prefix=24, netbios=True, extra=SMBD_EXTRA)
    smbd.start()
    smbd.start_nmbd()
    nmbd_answers(name, peer)
    return smbd


def qlnd_a(servers, extra=""):
    """qlnd with method 3 and a disk share qlnalice may list."""
    share = qlntest.workdir("qln-share-")
    os.chmod(share, 0o755)
    (share / "hello.txt").write_text("hi\n")
    listed = "".join(f"({s})" for s in servers)
    server = h.Server(profile_extra=(
        "[smbserver/server/authentication/method={(3)}]\n"
        f"[smbserver/server/authentication/server={{{listed}}}]\n"
        "[smbserver/server/authentication/names={(*:0::0:)}]\n"
        f"[smbserver/server/shares/unix/disk/share/path={{({share})}}]\n"
        "[smbserver/server/shares/unix/disk/share/type={(0)}]\n" + extra))
    status = server.start()
    return server, status


def smbclient(user, password, domain="TESTWG"):
    return qlntest.run(["smbclient", "//127.0.0.1/share", "-U", f"{user}%{password}", "-W", domain,
                        *SMBCLIENT_NT1, "-c", "ls"], timeout=60)


def impacket_login(user, password, domain="TESTWG"):
    """(guest flag, None) after a logon, or (None, (class, code)) when refused."""
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    try:
        # Separate LAN Manager and NT responses, no extended security.
        c.login(user, password, domain)
        return c.isGuestSession(), None
    except SessionError as err:
        packet = err.getErrorPacket()
        return None, (packet["ErrorClass"], packet["ErrorCode"])
    finally:
        c.close()


def test_logons_through_smbd_by_address():
    accounts()
    smbd = peer_smbd("authb", "pta", LOCAL_B, "ptb", PEER_B, "SERVERB")
    server, status = qlnd_a([PEER_B], SUCCESSES)
    assert status == 0, server.output() + server.error_log()
    server.wait_ready()

    r = smbclient("qlnalice", PW)
    assert r.returncode == 0 and "hello.txt" in r.stdout, r.stdout + r.stderr

    # The client answered smbd's challenge, so the negotiate carried it; smbd
    # (lanman auth = no) checks the NT response, so both were forwarded.
    assert impacket_login("qlnalice", PW) == (False, None)
    # Another domain: the random probe is refused, so alice stays a user.
    assert impacket_login("qlnalice", PW, domain="OTHERDOM") == (False, None)
    # smbd's own refusal (ERRDOS/ERRnoaccess) comes back unchanged.
    assert impacket_login("qlnalice", "wrong") == (None, (1, 5))
    # pysmb's form, the NT response alone, reaches smbd as the client gave it.
    c = pysmb_session.logon("qlnalice", PW)
    assert c.action == 0, "a user, not a guest"
    c.close()
    try:
        pysmb_session.logon("qlnalice", "wrong")
        raise AssertionError("a wrong password was accepted")
    except pysmb_session.Refused as err:
        assert err.error == (1, 5), err.error
    r = smbclient("qlnalice", "wrong")
    assert r.returncode != 0, r.stdout

    smbd.stop()
    server.stop()
    log = server.engine_events()
    assert "\tsession/authentication/success\tqlnalice\tuser\t" in log, log


def test_guest_answer_needs_failtoguest():
    """smbd logs a wrong password on as its guest: that checked no password.
    (This smbd also takes LAN Manager responses alone.)"""
    accounts()
    qlntest.peer_namespace("authb", "pta", LOCAL_B, "ptb", PEER_B)
    share = qlntest.workdir("qln-peer-share-")
    smbd = smbd_peer.Smbd("qlnalice", PW, {"share": str(share)}, address=PEER_B, netbios_name="SERVERB",
                          workgroup="TESTWG", namespace="authb", prefix=24, netbios=True,
                          extra=SMBD_EXTRA + "  map to guest = bad password\n  lanman auth = yes\n")
    smbd.start()
    smbd.start_nmbd()
    nmbd_answers("SERVERB", PEER_B)
    for failtoguest, expected in ((0, (None, (2, 4))), (1, (True, None))):
        server, status = qlnd_a([PEER_B], f"[smbserver/server/authentication/failtoguest={{({failtoguest})}}]\n")
        assert status == 0, server.output() + server.error_log()
        server.wait_ready()
        assert impacket_login("qlnalice", "wrong") == expected, f"failtoguest {failtoguest}"
        assert impacket_login("qlnalice", PW) == (False, None)
        if failtoguest == 0:
            # The LAN Manager form of the setup passes its one response on too.
            r = qlntest.run(["smbclient", "//127.0.0.1/share", "-U", f"qlnalice%{PW}", "-W", "TESTWG", "-m", "LANMAN2",
                             "--option=client min protocol=LANMAN1", "--option=client lanman auth=yes",
                             "--option=client ntlmv2 auth=no", "-c", "ls"], timeout=60)
            assert r.returncode == 0 and "hello.txt" in r.stdout, r.stdout + r.stderr
        server.stop()
        if failtoguest == 0:
            log = server.engine_events()
            assert "\tsession/authentication/failure\tqlnalice\tinvalid password\t" in log, log


def test_next_server_then_none_left():
    accounts()
    smbd_b = peer_smbd("authb", "pta", LOCAL_B, "ptb", PEER_B, "SERVERB")
    smbd_c = peer_smbd("authc", "ptc", LOCAL_C, "ptd", PEER_C, "SERVERC")
    server, status = qlnd_a([PEER_B, PEER_C])
    assert status == 0, server.output() + server.error_log()
    server.wait_ready()
    assert impacket_login("qlnalice", PW) == (False, None)

    # B's name is still answered but its connection refused: C takes over.
    smbd_b.program.stop(timeout=10)
    assert impacket_login("qlnalice", PW) == (False, None), "C connected in B's place"
    assert "Passthrough authentication to the server " in server.error_log(), server.error_log()
    # B gone altogether: C answers the probe before the logon.
    smbd_b.stop()
    assert impacket_login("qlnalice", PW) == (False, None), "C answers in B's place"

    smbd_c.stop()
    r = smbclient("qlnalice", PW)
    assert r.returncode != 0, r.stdout
    h.wait_for(lambda: "Passthrough authentication to the domain or servers" in server.error_log(), 10,
               "the refusal's report")
    assert f"{PEER_B}, {PEER_C}, failed" in server.error_log(), server.error_log()


def test_server_by_address_without_name_service():
    """smbd without nmbd tells no name: it is called as *SMBSERVER at its
    address. A server that takes no connection there hands over to the next."""
    accounts()
    qlntest.peer_namespace("authb", "pta", LOCAL_B, "ptb", PEER_B)
    qlntest.peer_namespace("authc", "ptc", LOCAL_C, "ptd", PEER_C)  # nothing listens
    share = qlntest.workdir("qln-peer-share-")
    smbd = smbd_peer.Smbd("qlnalice", PW, {"share": str(share)}, address=PEER_B, netbios_name="SERVERB",
                          workgroup="TESTWG", namespace="authb", prefix=24, extra=SMBD_EXTRA)
    smbd.start()
    for servers in ([PEER_B], [PEER_C, PEER_B]):
        server, status = qlnd_a(servers, SUCCESSES)
        assert status == 0, server.output() + server.error_log()
        server.wait_ready()
        r = smbclient("qlnalice", PW)
        assert r.returncode == 0 and "hello.txt" in r.stdout, (servers, r.stdout + r.stderr)
        assert impacket_login("qlnalice", PW) == (False, None), servers
        # smbd's refusals of a wrong password and of a user it does not know.
        assert impacket_login("qlnalice", "wrong") == (None, (1, 5)), servers
        assert impacket_login("nosuchuser", PW)[0] is None, servers
        server.stop()
        log = server.engine_events()
        assert "\tsession/authentication/success\tqlnalice\tuser\t" in log, log
    assert "Passthrough authentication to the server " in server.error_log(), server.error_log()
    smbd.stop()


def test_server_by_netbios_name():
    accounts()
    peer_smbd("authb", "pta", LOCAL_B, "ptb", PEER_B, "SERVERB")
    nmbd_answers("SERVERB", PEER_B, broadcast=True)
    server, status = qlnd_a(["SERVERB"])
    assert status == 0, server.output() + server.error_log()
    server.wait_ready()
    r = smbclient("qlnalice", PW)
    assert r.returncode == 0 and "hello.txt" in r.stdout, r.stdout + r.stderr
    assert impacket_login("qlnalice", PW) == (False, None)


def test_no_server_located_stops_startup():
    accounts()
    qlntest.peer_namespace("authb", "pta", LOCAL_B, "ptb", PEER_B)
    server, status = qlnd_a(["NOSUCHSERVER"])
    assert status != 0, "qlnd started with no authentication server"
    assert "NOSUCHSERVER, were not located" in server.output() + server.error_log(), server.output()


class PeerQlnd(h.Server):
    """qlnd run inside a peer namespace."""

    def __init__(self, namespace, **kw):
        self.namespace = namespace
        super().__init__(**kw)

    def start(self, *extra, env=None, timeout=30):
        self.argv = [str(h.QLND), "--profile", str(self.profile), "--diag", str(self.diag), *extra]
        full_env = dict(os.environ)
        full_env["QUORLE_DIR"] = str(self.quorle)
        with open(self.log, "ab") as out:
            return subprocess.run(qlntest.in_namespace(self.namespace, self.argv), stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=subprocess.STDOUT, env=full_env, timeout=timeout).returncode

    def wait_ready(self, timeout=15):
        pidfile = self.profile / "qlnd.pid"
        h.wait_for(lambda: pidfile.exists() and pidfile.read_text().endswith("\n"), timeout, "qlnd.pid")
        qlntest.wait_port(139, host=PEER_B, timeout=timeout)
        self.sm = int(pidfile.read_text())
        self.cm = h.parent(self.sm)


def test_qlnd_as_the_authentication_server():
    accounts()
    qlntest.peer_namespace("authb", "pta", LOCAL_B, "ptb", PEER_B)
    # nmbd answers qlnd's name in B.
    names = smbd_peer.Smbd("qlnalice", PW, {}, address=PEER_B, netbios_name="QLNB", workgroup="TESTWG",
                           namespace="authb", prefix=24, netbios=True).start_nmbd()
    nmbd_answers("QLNB", PEER_B)
    b = PeerQlnd("authb", profile_extra="[smbserver/server/authentication/names={(*:0::0:)}]\n")
    b.authfile.write_bytes(struct.pack("<BB24s16s16sII62x", 0, 0, b"qlnalice".ljust(24), ntlm.compute_lmhash(PW),
                                       ntlm.compute_nthash(PW), 0, 0))
    os.chmod(b.authfile, 0o600)
    assert b.start() == 0, b.output()
    b.wait_ready()

    server, status = qlnd_a([PEER_B])
    assert status == 0, server.output() + server.error_log()
    server.wait_ready()
    assert impacket_login("qlnalice", "wrong") == (None, (2, 4)), "B's ERRSRV/ERRaccess"
    assert impacket_login("qlnalice", PW) == (False, None), "B rates qlnalice a user"
    r = smbclient("qlnalice", PW)
    assert r.returncode == 0 and "hello.txt" in r.stdout, r.stdout + r.stderr
    names.stop()


if __name__ == "__main__":
    qlntest.main([test_logons_through_smbd_by_address, test_guest_answer_needs_failtoguest,
                  test_next_server_then_none_left, test_server_by_address_without_name_service,
                  test_server_by_netbios_name, test_no_server_located_stops_startup,
                  test_qlnd_as_the_authentication_server])
