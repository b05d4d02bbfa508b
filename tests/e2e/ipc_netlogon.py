"""The netlogon pipe as workstations meet it: impacket sets up a secure
channel for the machine account WS1$ of the password file (over written
pipes and TransactNmPipe alike), logs users on by network and interactive
logons, chains its authenticators, changes the machine password; wrong
passwords, replays and unknown machines are refused; the pre-logon script
runs before an interactive logon is answered; Samba's strict NDR decodes
the reply stubs and tshark finds nothing malformed."""
import os
import re
import struct
import time

from Cryptodome.Cipher import ARC4, DES
from impacket import crypto, ntlm
from impacket.dcerpc.v5 import nrpc, rpcrt, transport
from impacket.smbconnection import SMB_DIALECT, SMBConnection

import qlnd_helpers as h
import qlntest
from ipc_srvsvc import TransactTransport

USER, PASSWORD, UID = "qlnalice", "pw", qlntest.free_id(47611)
GID = UID  # her own group, which add_user gives the same id
SID = "S-1-5-21-123-456-789"
FLAGS = 0x612FFFFF
WORKSTATION = 2
STATUS_ACCESS_DENIED, STATUS_NO_SUCH_USER = 0xC0000022, 0xC0000064
STATUS_BAD_AUTHENTICATOR, STATUS_INVALID_INFO_CLASS = 0xC00004C3, 0xC0000003


def private_account():
    qlntest.add_user(USER, UID)


def records(accounts):
    """The password file's 128-byte records of (name, password) accounts."""
    return b"".join(struct.pack("<BB24s16s16sII62x", 0, 0, name.encode().ljust(24), ntlm.compute_lmhash(pw),
                                ntlm.compute_nthash(pw), 0, 0) for name, pw in accounts)


class Setup:
    """qlnd with MS-RPC on, a netlogon name entry, qlnalice and the pre-created
    machine accounts ws1$ and ws12$ (first password: the lower-case name),
    and a pre-logon script that sleeps and leaves a marker."""

    def __init__(self):
        private_account()
        self.work = qlntest.workdir("qln-netlogon-")
        os.chmod(self.work, 0o755)
        self.marker = self.work / "marker"
        script = self.work / "pre.sh"
        script.write_text(f"#!/bin/sh\n/bin/sleep 1\necho \"$@\" >> {self.marker}\n")
        os.chmod(script, 0o755)
        lines = ["[smbserver/server/authentication/names={(*:0::0:)}]",
                 "[smbserver/server/msrpc/enable={(1)}]",
                 "[smbserver/netbios/ip/naming/names={(SERVER:QDOM:*:1::netlogon)(*:*:*:::other)}]",
                 "[smbserver/server/diagnostics/filter={(*/*/failure)(*/*/*/*)(session/netlogon/*)}]",
                 f"[smbserver/server/netlogon/prescript={{({script})}}]",
                 "[smbserver/server/netlogon/scripttimeout={(10)}]"]
        self.server = h.Server(profile_extra="\n".join(lines) + "\n", maxconnects=4)
        self.server.authfile.write_bytes(records([(USER, PASSWORD), ("ws1$", "ws1"), ("ws12$", "ws12")]))
        os.chmod(self.server.authfile, 0o600)
        assert self.server.start() == 0, self.server.output()
        self.server.wait_ready()

    def events(self):
        return "".join(p.read_text(errors="replace") for p in self.server.diag.glob("se*.log"))


    def stop(self):
        assert self.server.stop() == [], "every server process ends"


def connect():
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    c.login(USER, PASSWORD)
    return c


def open_netlogon(conn, kind=transport.SMBTransport):
    rpctransport = kind("127.0.0.1", 139, r"\netlogon", smb_connection=conn)
    dce = rpctransport.get_dce_rpc()
    dce.connect()
    dce.bind(nrpc.MSRPC_UUID_NRPC)
    return dce


def des_session_key(nthash, client_challenge, server_challenge):
    a0, a1 = struct.unpack("<II", client_challenge)
    b0, b1 = struct.unpack("<II", server_challenge)
    total = struct.pack("<II", (a0 + b0) & 0xFFFFFFFF, (a1 + b1) & 0xFFFFFFFF)
    first = DES.new(crypto.transformKey(nthash[:7]), DES.MODE_ECB).encrypt(total)
    return DES.new(crypto.transformKey(nthash[9:16]), DES.MODE_ECB).encrypt(first) + b"\0" * 8


def des_protect(key16, secret16):
    return (DES.new(crypto.transformKey(key16[:7]), DES.MODE_ECB).encrypt(secret16[:8]) +
            DES.new(crypto.transformKey(key16[7:14]), DES.MODE_ECB).encrypt(secret16[8:]))


class Channel:
    """A client's side of a secure channel: the key and the stored credential."""

    def __init__(self, dce, computer, nthash, flags=FLAGS):
        self.dce, self.computer = dce, computer
        challenge = b"\x11\x22\x33\x44\x55\x66\x77\x88"
        resp = nrpc.hNetrServerReqChallenge(dce, "\\\\SERVER\x00", computer + "\x00", challenge)
        server_challenge = resp["ServerChallenge"]
        self.key = des_session_key(nthash, challenge, server_challenge)
        self.stored = nrpc.ComputeNetlogonCredential(challenge, self.key)
        self.status, self.flags = 0, None
        try:
            resp = nrpc.hNetrServerAuthenticate2(dce, "\\\\SERVER\x00", computer + "$\x00", WORKSTATION,
                                                 computer + "\x00", self.stored, flags)
        except nrpc.DCERPCSessionError as err:
            self.status = err.get_error_code()
            return
        assert resp["ServerCredential"] == nrpc.ComputeNetlogonCredential(server_challenge, self.key)
        self.flags = resp["NegotiateFlags"]

    def authenticator(self, t):
        auth = nrpc.NETLOGON_AUTHENTICATOR()
        w0, w1 = struct.unpack("<II", self.stored)
        auth["Credential"] = nrpc.ComputeNetlogonCredential(struct.pack("<II", (w0 + t) & 0xFFFFFFFF, w1), self.key)
        auth["Timestamp"] = t
        return auth

    def returned_ok(self, credential, t):
        w0, w1 = struct.unpack("<II", self.stored)
        return credential == nrpc.ComputeNetlogonCredential(struct.pack("<II", (w0 + t + 1) & 0xFFFFFFFF, w1),
                                                            self.key)

    def advance(self, t):
        w0, w1 = struct.unpack("<II", self.stored)
        self.stored = struct.pack("<II", (w0 + t + 1) & 0xFFFFFFFF, w1)


def samlogon(channel, t, user, password, interactive=False, level=3):
    """A NetrLogonSamLogon stub as impacket packs it."""
    request = nrpc.NetrLogonSamLogon()
    request["LogonServer"] = "\\\\SERVER\x00"
    request["ComputerName"] = channel.computer + "\x00"
    request["Authenticator"] = channel.authenticator(t)
    request["ReturnAuthenticator"]["Credential"] = b"\0" * 8
    request["ReturnAuthenticator"]["Timestamp"] = 0
    if interactive:
        request["LogonLevel"] = nrpc.NETLOGON_LOGON_INFO_CLASS.NetlogonInteractiveInformation
        request["LogonInformation"]["tag"] = nrpc.NETLOGON_LOGON_INFO_CLASS.NetlogonInteractiveInformation
        info = request["LogonInformation"]["LogonInteractive"]
        info["LmOwfPassword"] = ARC4.new(channel.key).encrypt(ntlm.compute_lmhash(password))
        info["NtOwfPassword"] = ARC4.new(channel.key).encrypt(ntlm.compute_nthash(password))
    else:
        request["LogonLevel"] = nrpc.NETLOGON_LOGON_INFO_CLASS.NetlogonNetworkInformation
        request["LogonInformation"]["tag"] = nrpc.NETLOGON_LOGON_INFO_CLASS.NetlogonNetworkInformation
        info = request["LogonInformation"]["LogonNetwork"]
        challenge = b"\x01\x02\x03\x04\x05\x06\x07\x08"
        nt, lm, _ = ntlm.computeResponseNTLMv1(0, challenge, b"", "", "", user, password, use_ntlmv2=False)
        info["LmChallenge"] = challenge
        info["NtChallengeResponse"] = nt
        info["LmChallengeResponse"] = lm
    info["Identity"]["LogonDomainName"] = "QDOM"
    info["Identity"]["ParameterControl"] = 0
    info["Identity"]["UserName"] = user
    info["Identity"]["Workstation"] = channel.computer
    request["ValidationLevel"] = level
    return request.getData()


def call(dce, opnum, stub):
    """The reply stub of one call."""
    dce.call(opnum, stub)
    return dce.recv()


def status_of(reply):
    return struct.unpack_from("<I", reply, len(reply) - 4)[0]


def strict(reply, call_object, level=None):
    from samba.ndr import ndr_unpack_out
    if level is not None:
        call_object.in_validation_level = level
    ndr_unpack_out(call_object, reply)
    return call_object


def logon_result(channel, t, reply):
    """Decodes a SamLogon reply strictly, checks the return authenticator
    and moves the chain on."""
    from samba.dcerpc import netlogon
    level = struct.unpack_from("<H", reply, 16)[0]
    decoded = strict(reply, netlogon.netr_LogonSamLogon(), level)
    if status_of(reply) != STATUS_BAD_AUTHENTICATOR:
        assert channel.returned_ok(bytes(decoded.out_return_authenticator.cred.data), t)
        channel.advance(t)
    return decoded


def check_user(decoded, admin=False):
    info = decoded.out_validation.base
    assert info.rid == UID + 1000, info.rid
    assert info.primary_gid == GID + 1000, info.primary_gid
    groups = [(g.rid, g.attributes) for g in info.groups.rids]
    assert groups == [(GID + 1000, 7), (512 if admin else 513, 7)], groups
    assert str(info.domain_sid) == SID, str(info.domain_sid)
    assert info.account_name.string == USER
    assert info.logon_domain.string == "QDOM" and info.logon_server.string == "SERVER"


def test_channel_and_logons():
    from samba.dcerpc import netlogon
    s = Setup()
    cap = s.work / "netlogon.pcap"
    dump = qlntest.capture("lo", cap, "tcp port 139")
    conn = connect()
    for kind in (transport.SMBTransport, TransactTransport):
        dce = open_netlogon(conn, kind)
        channel = Channel(dce, "WS1", ntlm.compute_nthash("ws1"))
        assert channel.status == 0 and channel.flags == 0xFF, (hex(channel.status), channel.flags)

        reply = call(dce, 2, samlogon(channel, 10, USER, PASSWORD))
        assert status_of(reply) == 0, hex(status_of(reply))
        check_user(logon_result(channel, 10, reply))
        assert struct.unpack_from("<I", reply, len(reply) - 8)[0] == 1  # authoritative

        # A second logon on the same channel, then a wrong password.
        replayed = samlogon(channel, 3, USER, PASSWORD)
        reply = call(dce, 2, replayed)
        assert status_of(reply) == 0, hex(status_of(reply))
        check_user(logon_result(channel, 3, reply))
        reply = call(dce, 2, samlogon(channel, 4, USER, "wrong"))
        assert status_of(reply) == STATUS_NO_SUCH_USER, hex(status_of(reply))
        logon_result(channel, 4, reply)
        # The accepted authenticator again.
        reply = call(dce, 2, replayed)
        assert status_of(reply) == STATUS_BAD_AUTHENTICATOR, hex(status_of(reply))
        logon_result(channel, 3, reply)
        # Validation level 2 without the extra SIDs; level 6 refused.
        reply = call(dce, 2, samlogon(channel, 5, USER, PASSWORD, level=2))
        assert status_of(reply) == 0, hex(status_of(reply))
        assert logon_result(channel, 5, reply).out_validation.base.rid == UID + 1000
        reply = call(dce, 2, samlogon(channel, 6, USER, PASSWORD, level=6))
        assert status_of(reply) == STATUS_INVALID_INFO_CLASS, hex(status_of(reply))
        channel.advance(6)
        # The machine account logs no user on.
        reply = call(dce, 2, samlogon(channel, 7, "ws1$", "ws1"))
        assert status_of(reply) == STATUS_NO_SUCH_USER, hex(status_of(reply))
        logon_result(channel, 7, reply)

        # impacket's own call and response parsing agree.
        request = nrpc.NetrLogonSamLogon()
        request.fromString(samlogon(channel, 8, USER, PASSWORD))
        resp = dce.request(request)
        assert resp["ValidationInformation"]["ValidationSam2"]["UserId"] == UID + 1000
        assert resp["ValidationInformation"]["ValidationSam2"]["LogonDomainId"].formatCanonical() == SID
        channel.advance(8)

        # A logoff checks its authenticator and chains like a logon.
        logoff = nrpc.NetrLogonSamLogoff()
        logon = nrpc.NetrLogonSamLogon()
        logon.fromString(samlogon(channel, 9, USER, PASSWORD, interactive=True))
        for field in ("LogonServer", "ComputerName", "Authenticator", "ReturnAuthenticator", "LogonLevel",
                      "LogonInformation"):
            logoff[field] = logon[field]
        for expected in (0, STATUS_BAD_AUTHENTICATOR):
            reply = call(dce, 3, logoff.getData())
            assert len(reply) == 20 and status_of(reply) == expected, reply.hex()
            decoded = strict(reply, netlogon.netr_LogonSamLogoff())
            if expected == 0:
                assert channel.returned_ok(bytes(decoded.out_return_authenticator.cred.data), 9)
                channel.advance(9)
        dce.disconnect()

    # An unknown machine gets no channel.
    dce = open_netlogon(conn)
    unknown = Channel(dce, "WS9", ntlm.compute_nthash("ws9"))
    assert unknown.status == STATUS_ACCESS_DENIED, hex(unknown.status)
    # The golden replies of the exchange decode strictly.
    request = nrpc.NetrServerReqChallenge()
    request["PrimaryName"] = nrpc.NULL
    request["ComputerName"] = "WS1\x00"
    request["ClientChallenge"] = b"\x01" * 8
    challenge = call(dce, 4, request.getData())
    assert len(challenge) == 12 and status_of(challenge) == 0
    strict(challenge, netlogon.netr_ServerReqChallenge())
    request = nrpc.NetrServerAuthenticate2()
    request["PrimaryName"] = nrpc.NULL
    request["AccountName"] = "WS1$\x00"
    request["SecureChannelType"] = WORKSTATION
    request["ComputerName"] = "WS1\x00"
    request["ClientCredential"] = b"\x02" * 8
    request["NegotiateFlags"] = FLAGS
    refused = call(dce, 15, request.getData())
    assert len(refused) == 16 and status_of(refused) == STATUS_ACCESS_DENIED, refused.hex()
    assert strict(refused, netlogon.netr_ServerAuthenticate2()).out_negotiate_flags == 0xFF
    dce.disconnect()
    conn.logoff()

    dump.stop()
    bad = qlntest.run(["tshark", "-r", cap, "-Y", '_ws.malformed || _ws.expert.severity >= "Error"'])
    assert bad.stdout.strip() == "", bad.stdout
    seen = qlntest.run(["tshark", "-r", cap, "-Y", "rpc_netlogon"])
    assert len(seen.stdout.splitlines()) >= 10, seen.stdout + seen.stderr
    # Event lines reach the file when the engine ends.
    s.stop()
    events = s.events()
    assert "session/netlogon/failure/machinerefused\tWS9$" in events, events[-3000:]
    assert re.search(r"session/netlogon/failure\tqlnalice\tWS1", events), events[-3000:]
    assert "session/netlogon/badcredential\tWS1\n" in events, events[-3000:]
    assert "session/netlogon/netlogoff\tqlnalice\tWS1\n" in events, events[-3000:]


def test_interactive_logon_and_prescript():
    s = Setup()
    conn = connect()
    dce = open_netlogon(conn)
    channel = Channel(dce, "WS1", ntlm.compute_nthash("ws1"))
    assert channel.status == 0 and channel.flags & 4
    started = time.monotonic()
    reply = call(dce, 2, samlogon(channel, 1, USER, PASSWORD, interactive=True))
    assert status_of(reply) == 0, hex(status_of(reply))
    # Answered after the script had run.
    assert s.marker.exists() and time.monotonic() - started >= 0.9, "the pre-logon script ran first"
    assert USER in s.marker.read_text()
    decoded = logon_result(channel, 1, reply)
    check_user(decoded)
    assert struct.unpack_from("<I", reply, len(reply) - 8)[0] == 0  # not authoritative
    reply = call(dce, 2, samlogon(channel, 2, USER, "wrong", interactive=True))
    assert status_of(reply) == STATUS_NO_SUCH_USER, hex(status_of(reply))
    dce.disconnect()
    conn.logoff()
    s.stop()
    events = s.events()
    assert events.count("session/netlogon/success\tqlnalice\tWS1") == 1, events[-3000:]


def test_password_set():
    from samba.dcerpc import netlogon, samr
    from samba.ndr import ndr_pack_in
    s = Setup()
    conn = connect()
    for computer in ("WS1", "WS12"):  # computer-name counts 4 and 5
        old = ntlm.compute_nthash(computer.lower())
        dce = open_netlogon(conn)
        channel = Channel(dce, computer, old)
        assert channel.status == 0, hex(channel.status)
        fresh = ntlm.compute_nthash("fresh" + computer)
        request = netlogon.netr_ServerPasswordSet()
        request.in_server_name = "\\\\SERVER"
        request.in_account_name = computer + "$"
        request.in_secure_channel_type = WORKSTATION
        request.in_computer_name = computer
        auth = netlogon.netr_Authenticator()
        sent = channel.authenticator(21)
        auth.cred.data = list(sent["Credential"])
        auth.timestamp = 21
        request.in_credential = auth
        password = samr.Password()
        password.hash = list(des_protect(channel.key, fresh))
        request.in_new_password = password
        reply = call(dce, 6, ndr_pack_in(request))
        assert status_of(reply) == 0, hex(status_of(reply))
        decoded = strict(reply, netlogon.netr_ServerPasswordSet())
        assert channel.returned_ok(bytes(decoded.out_return_authenticator.cred.data), 21)
        dce.disconnect()
        # The old password opens no channel; the new one does.
        dce = open_netlogon(conn)
        assert Channel(dce, computer, old).status == STATUS_ACCESS_DENIED
        assert Channel(dce, computer, fresh).status == 0
        dce.disconnect()
    assert ntlm.compute_nthash("freshWS12") in s.server.authfile.read_bytes()
    assert os.stat(s.server.authfile).st_mode & 0o777 == 0o600
    conn.logoff()
    s.stop()


if __name__ == "__main__":
    qlntest.main([test_channel_and_logons, test_interactive_logon_and_prescript, test_password_set])
