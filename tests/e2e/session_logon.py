"""SMB sessions of qlnd as clients meet them: impacket and smbclient
negotiate and log on against the SMB password file or a Unix password,
guests act as the guest account, raw dialect lists get the right answer,
and a logoff frees its UID for the next logon."""
import os
import pathlib
import socket
import struct

from impacket import ntlm
from impacket.smbconnection import SMB_DIALECT, SMBConnection, SessionError

import qlntest
import qlnd_helpers as h

NAMES = "[smbserver/server/authentication/names={(*:0::0:)}]\n"
SMBCLIENT_NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]


def private_accounts():
    """qlnalice, with the Unix password "unixpw", in a private /etc."""
    qlntest.add_user("qlnalice", 47720, password="unixpw")


def password_file(server, users):
    """Writes the SMB password file: one record per (name, password)."""
    records = b"".join(struct.pack("<BB24s16s16sII62x", 0, 0, name.encode().ljust(24),
                                   ntlm.compute_lmhash(pw), ntlm.compute_nthash(pw), 0, 0)
                       for name, pw in users)
    server.authfile.write_bytes(records)
    os.chmod(server.authfile, 0o600)


def start(extra=""):
    server = h.Server(profile_extra=NAMES + extra)
    password_file(server, [("qlnalice", "secret")])
    assert server.start() == 0, server.output()
    server.wait_ready()
    return server


def connect():
    return SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)


# A raw SMB client over one NetBIOS session.
class Raw:
    def __init__(self):
        self.sock, answer = h.call(139)
        assert answer == b"\x82\0\0\0", answer.hex()
        self.mid = 0

    def send(self, command, words=b"", data=b"", uid=0, tid=0xFFFF, flags2=0x0001, blocks=None):
        self.mid += 1
        header = struct.pack("<4sBIBHH8sHHHHH", b"\xffSMB", command, 0, 0x08, flags2, 0, b"", 0, tid, 0x77,
                             uid, self.mid)
        body = blocks if blocks is not None else bytes([len(words) // 2]) + words + struct.pack("<H", len(data)) + data
        self.sock.sendall(h.packet(0, header + body))

    def reply(self, timeout=5.0):
        """The next SMB reply, or None when nothing comes in time; b"" once
        the server has closed."""
        self.sock.settimeout(timeout)
        try:
            head = h.recv_exactly(self.sock, 4, timeout)
        except socket.timeout:
            return None
        if len(head) < 4:
            return b""
        length = ((head[1] & 1) << 16) | (head[2] << 8) | head[3]
        return h.recv_exactly(self.sock, length, timeout)

    def negotiate(self, *dialects):
        self.send(0x72, data=b"".join(b"\x02" + d.encode() + b"\0" for d in dialects))
        return self.reply()

    def setup(self, account, password=b"", uid=0):
        words = struct.pack("<BBHHHHIHHII", 0xFF, 0, 0, 16644, 2, 0, 0, len(password), 0, 0, 0)
        self.send(0x73, words, password + account.encode() + b"\0WG\0Unix\0Raw\0", uid=uid)
        return self.reply()

    def close(self):
        self.sock.close()


def word(reply, n):
    return struct.unpack_from("<H", reply, 33 + n)[0]


def error(reply):
    return reply[5] | struct.unpack_from("<H", reply, 7)[0] << 8


def uid(reply):
    return struct.unpack_from("<H", reply, 28)[0]


def test_impacket_logs_on_against_the_password_file():
    private_accounts()
    server = start()
    c = connect()
    assert c.getDialect() == SMB_DIALECT
    assert len(c.getSMBServer()._dialects_data["Challenge"]) == 8
    c.login("qlnalice", "secret")
    assert not c.isGuestSession()
    c.close()

    c = connect()
    try:
        c.login("qlnalice", "wrong")
        raise AssertionError("a wrong password was accepted")
    except SessionError as err:
        packet = err.getErrorPacket()
        assert (packet["ErrorClass"], packet["ErrorCode"]) == (2, 4), "ERRSRV/ERRaccess"

    c.close()

    c = connect()
    c.login("nosuchuser", "whatever")
    assert c.isGuestSession(), "an unknown name is a guest"
    c.close()

    # Event lines reach the file when the engine ends.
    assert server.stop() == []
    assert "\tsession/authentication/failure\tqlnalice\tinvalid password\t127.0.0.1:" in server.engine_events()
    assert "session/authentication/success" not in server.engine_events(), "the default filter shows failures only"



def test_smbclient_gets_through_negotiate_and_setup():
    private_accounts()
    server = start()
    r = qlntest.run(["smbclient", "//SERVER/share", "-I", "127.0.0.1", "-U", "qlnalice%secret", *SMBCLIENT_NT1,
                     "-c", "ls"], timeout=30)
    assert "NT_STATUS_BAD_NETWORK_NAME" in r.stdout + r.stderr, r
    r = qlntest.run(["smbclient", "//SERVER/share", "-I", "127.0.0.1", "-U", "qlnalice%wrong", *SMBCLIENT_NT1,
                     "-c", "ls"], timeout=30)
    assert "session setup failed" in r.stdout + r.stderr, r
    assert server.stop() == []

    # Unix passwords travel in clear text. The refused one has no letters:
    # the server crypts each case variant of a password before refusing it,
    # which on a loaded machine outlasts smbclient's fixed 20 s for the
    # session set-up.
    server = start("[smbserver/server/authentication/method={(0)}]\n")
    plain = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client plaintext auth=yes",
             "--option=client ntlmv2 auth=no", "--option=client lanman auth=yes"]
    r = qlntest.run(["smbclient", "//SERVER/share", "-I", "127.0.0.1", "-U", "qlnalice%unixpw", *plain, "-c", "ls"],
                    timeout=30)
    assert "NT_STATUS_BAD_NETWORK_NAME" in r.stdout + r.stderr, r
    r = qlntest.run(["smbclient", "//SERVER/share", "-I", "127.0.0.1", "-U", "qlnalice%2718", *plain, "-c", "ls"],
                    timeout=30)
    assert "session setup failed: ERRSRV:ERRaccess" in r.stdout + r.stderr, r
    assert server.stop() == []
    assert "\tsession/authentication/failure\tqlnalice\tinvalid password" in server.engine_events()


def test_the_nt_response_decides():
    """With both responses sent, the case-sensitive one decides: a password in
    the wrong case is refused though its LAN Manager response is right, and
    the right password is taken beside a LAN Manager field of zeros."""
    private_accounts()
    server = h.Server(profile_extra=NAMES)
    password_file(server, [("qlnalice", "Secret123")])
    assert server.start() == 0, server.output()
    server.wait_ready()
    lanman = ["--option=client lanman auth = yes", "--option=client ntlmv2 auth = no"]
    # Over LANMAN2.1 smbclient sends the LAN Manager response alone.
    for protocol, password, refused in (("NT1", "SECRET123", True), ("NT1", "sECRET123", True),
                                        ("NT1", "Secret123", False), ("LANMAN2", "Secret123", False)):
        r = qlntest.run(["smbclient", "//SERVER/IPC$", "-I", "127.0.0.1", "-U", f"qlnalice%{password}", "-m", protocol,
                         f"--option=client min protocol={protocol}", *lanman, "-c", "exit"], timeout=30)
        assert ("session setup failed" in r.stdout + r.stderr) == refused, (protocol, password, r)

    # An NTLM-only client: 24 zero bytes in the LAN Manager field.
    c = connect()
    s = c.getSMBServer()
    response = s.get_ntlmv1_response
    s.get_ntlmv1_response = lambda key: b"\0" * 24 if key == b"\0" * 16 else response(key)
    c.login("qlnalice", "", lmhash="00" * 16, nthash=ntlm.compute_nthash("Secret123").hex())
    assert not c.isGuestSession()
    c.close()
    assert server.stop() == []


def test_refused_logons_are_logged_in_every_dialect():
    """smbclient with a wrong password over LANMAN1.0, LANMAN2.1 and NT LM
    0.12: each refusal adds its failure line."""
    private_accounts()
    server = start("[smbserver/session/dialects={(NT LM 0.12)(LANMAN2.1)(LANMAN1.0)}]\n")
    lanman = ["--option=client lanman auth = yes", "--option=client ntlmv2 auth = no"]
    for protocol in ("LANMAN1", "LANMAN2", "NT1"):
        r = qlntest.run(["smbclient", "//SERVER/IPC$", "-I", "127.0.0.1", "-U", "qlnalice%wrong", "-m", protocol,
                         f"--option=client min protocol={protocol}", *lanman, "-c", "exit"], timeout=30)
        assert "session setup failed" in r.stdout + r.stderr, (protocol, r)
    assert server.stop() == []
    failures = server.engine_events().count("\tsession/authentication/failure\tqlnalice\tinvalid password\t")
    assert failures == 3, server.engine_events()


def test_raw_dialect_lists():
    server = start()
    cases = [
        (["NT LM 0.12"], 0, 17),
        (["LANMAN1.0", "NT LM 0.12"], 1, 17),
        (["PC NETWORK PROGRAM 1.0", "LANMAN2.1"], 1, 13),
        (["LM1.2X002", "junk", "LM1.2X002"], 2, 13),
        (["LANMAN1.0"], 0xFFFF, 1),
        (["XENIX CORE"], 0xFFFF, 1),
    ]
    for dialects, index, words in cases:
        raw = Raw()
        reply = raw.negotiate(*dialects)
        assert reply[32] == words and word(reply, 0) == index, (dialects, reply.hex())
        if words == 17:
            capabilities = struct.unpack_from("<I", reply, 33 + 19)[0]
            assert capabilities & 0x80000000 == 0, hex(capabilities)
            assert reply[33 + 33] == 8
        raw.close()
    assert server.stop() == []

    # The core dialect when the profile allows it.
    server = start("[smbserver/session/dialects={(NT LM 0.12)(PC NETWORK PROGRAM 1.0)}]\n")
    raw = Raw()
    reply = raw.negotiate("PC NETWORK PROGRAM 1.0")
    assert reply[32] == 1 and word(reply, 0) == 0, reply.hex()
    raw.close()
    assert server.stop() == []


def test_order_of_requests_and_undecodable_ones():
    server = start()
    raw = Raw()
    raw.setup("qlnalice")
    assert raw.reply(1.0) is None, "nothing but a negotiate is answered first"
    reply = raw.negotiate("NT LM 0.12")
    assert word(reply, 0) == 0
    raw.send(0x2B, struct.pack("<H", 1), b"ping")
    assert raw.reply()[-4:] == b"ping"
    raw.send(0xE0)  # a command the server does not know
    reply = raw.reply()
    assert (reply[5], struct.unpack_from("<H", reply, 7)[0]) == (2, 22), "ERRSRV/ERRbadcmd"
    raw.send(0x2B, struct.pack("<H", 1), b"still here")
    assert raw.reply()[-10:] == b"still here", "the connection stays"
    raw.send(0x2E)  # READ_ANDX without its parameter words cannot be decoded
    assert raw.reply() == b"", "the connection ends"
    raw.close()
    h.wait_for(lambda: "session/request/unabletodecode" in server.error_log(), 5, "the decode failure")
    assert server.stop() == []


def test_logoff_frees_the_uid():
    server = start()
    raw = Raw()
    raw.negotiate("NT LM 0.12")
    first, second = raw.setup("guest1"), raw.setup("guest2")
    assert (uid(first), uid(second)) == (1, 2)
    raw.send(0x74, struct.pack("<BBH", 0xFF, 0, 0), uid=1)
    assert error(raw.reply()) == 0
    assert uid(raw.setup("guest3")) == 1
    raw.close()
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_impacket_logs_on_against_the_password_file, test_smbclient_gets_through_negotiate_and_setup,
                  test_the_nt_response_decides, test_refused_logons_are_logged_in_every_dialect, test_raw_dialect_lists, test_order_of_requests_and_undecodable_ones, test_logoff_frees_the_uid])
