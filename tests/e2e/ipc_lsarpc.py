"""The lsarpc, wkssvc and samr pipes as clients meet them: impacket opens a
policy, asks the domain's name and SID at levels 3 and 5 (odd and even name
lengths), finds no trusted domains and closes; it asks the workstation
information at level 100; rpcclient's wkssvc_wkstagetinfo succeeds while
enumdomusers and lsaquery fail cleanly; Samba's strict NDR decodes every
reply stub, tshark finds nothing malformed, and the calls not served are
faulted and logged."""
import re
import struct

from impacket.dcerpc.v5 import lsad, transport, wkst
from impacket.dcerpc.v5.rpcrt import DCERPCException

import ipc_srvsvc as rpc
import lockd_helpers
import qlntest

USER, PASSWORD = rpc.USER, rpc.PASSWORD
SERVER = "QLNSRV"
DOMAIN_SID = "S-1-5-21-123-456-789"
LSARPC = rpc.LSARPC
WKSSVC = rpc.uuidtup_to_bin(("6BFFD098-A112-3610-9833-46C3F87E345A", "1.0"))
SAMR = rpc.uuidtup_to_bin(("12345778-1234-ABCD-EF00-0123456789AC", "1.0"))
STATUS_NO_MORE_ENTRIES = 0x8000001A
STATUS_INVALID_INFO_CLASS = 0xC0000003


class Setup:
    """qlnlockd and qlnd with MS-RPC on and a naming entry flagged for
    netlogon, naming the server and the domain."""

    def __init__(self, domain):
        rpc.private_account()
        self.domain = domain
        self.work = qlntest.workdir("qln-lsa-")
        lines = ["[smbserver/server/authentication/names={(*:0::0:)}]",
                 "[smbserver/server/msrpc/enable={(1)}]",
                 f"[smbserver/netbios/ip/naming/names={{({SERVER}:{domain}:*:1::)}}]",
                 "[smbserver/server/diagnostics/filter={(session/netlogon/*)(*/*/failure)}]"]
        self.lockd, self.server = lockd_helpers.start_with_qlnd(self.work, "\n".join(lines) + "\n", [(USER, PASSWORD)])

    def events(self, name):
        """The arguments of each logged event of this name; the engines write
        their logs out when they end."""
        found = []
        for path in self.server.diag.glob("se*.log"):
            for line in path.read_text(errors="replace").splitlines():
                fields = line.split("\t")
                if len(fields) >= 2 and fields[1] == f"session/netlogon/{name}":
                    found.append(fields[2:])
        return found

    def stop(self):
        assert self.server.stop() == [], "every server process ends"


def status(call):
    """The NT status or WERROR of a decoded call."""
    return call.result[0] if isinstance(call.result, tuple) else call.result


def bound(conn, kind, pipe, uuid):
    rpctransport = kind("127.0.0.1", 139, pipe, smb_connection=conn)
    dce = rpctransport.get_dce_rpc()
    dce.connect()
    dce.bind(uuid)
    return dce


def impacket_calls(domain):
    """impacket's lsad and wkst calls, over written pipes and TransactNmPipe."""
    conn = rpc.connect()
    for kind in (transport.SMBTransport, rpc.TransactTransport):
        dce = bound(conn, kind, r"\lsarpc", lsad.MSRPC_UUID_LSAD)
        handle = lsad.hLsarOpenPolicy2(dce)["PolicyHandle"]
        again = lsad.hLsarOpenPolicy2(dce)["PolicyHandle"]
        assert bytes(handle) == bytes(again), "one handle per session"
        primary = lsad.hLsarQueryInformationPolicy(
            dce, handle, lsad.POLICY_INFORMATION_CLASS.PolicyPrimaryDomainInformation)
        info = primary["PolicyInformation"]["PolicyPrimaryDomainInfo"]
        assert info["Name"] == domain and info["Sid"].formatCanonical() == DOMAIN_SID, info.dump()
        account = lsad.hLsarQueryInformationPolicy(
            dce, handle, lsad.POLICY_INFORMATION_CLASS.PolicyAccountDomainInformation)
        info = account["PolicyInformation"]["PolicyAccountDomainInfo"]
        assert info["DomainName"] == domain and info["DomainSid"].formatCanonical() == DOMAIN_SID, info.dump()
        try:
            lsad.hLsarEnumerateTrustedDomains(dce, handle)
            raise AssertionError("trusted domains listed")
        except DCERPCException as err:
            assert err.get_error_code() == STATUS_NO_MORE_ENTRIES, err
        closed = lsad.hLsarClose(dce, handle)
        assert closed["ErrorCode"] == 0 and bytes(closed["ObjectHandle"]) == b"\0" * 20
        dce.disconnect()

        dce = bound(conn, kind, r"\wkssvc", wkst.MSRPC_UUID_WKST)
        info = wkst.hNetrWkstaGetInfo(dce, 100)["WkstaInfo"]["WkstaInfo100"]
        assert info["wki100_computername"][:-1] == SERVER and info["wki100_langroup"][:-1] == domain, info.dump()
        assert info["wki100_platform_id"] == 2 and info["wki100_ver_major"] == 3 and info["wki100_ver_minor"] == 51
        try:
            wkst.hNetrWkstaGetInfo(dce, 101)
            raise AssertionError("level 101 answered")
        except DCERPCException as err:
            assert err.get_error_code() == 0x7C, err
        dce.disconnect()


def strict_calls(conn, domain):
    """Raw stubs whose replies Samba's NDR decodes strictly; the QueryInfoPolicy
    stubs are 84 bytes for a 9 or 10 character domain."""
    from samba.dcerpc import lsa, wkssvc
    lsa_pipe = rpc.Pipe(conn, "lsarpc")
    assert lsa_pipe.call(rpc.pdu(11, rpc.bind_body([(0, LSARPC)])))[2] == 12
    attribs = struct.pack("<IIIIII", 24, 0, 0, 0, 0, 0)
    server = struct.pack("<I", 0x20000) + rpc.ndr_string("\\\\" + SERVER)
    ptype, stub = rpc.parse(lsa_pipe.call(rpc.request(44, server + attribs + struct.pack("<I", 0x02000000))))
    opened = rpc.strict_decode(stub, lsa.OpenPolicy2())
    assert status(opened) == 0
    handle = stub[:20]
    decoded = {}
    for level in (3, 5, 2):
        ptype, stub = rpc.parse(lsa_pipe.call(rpc.request(7, handle + struct.pack("<H", level))))
        assert ptype == 2, (level, stub)
        call = rpc.strict_decode(stub, rpc.leveled(lsa.QueryInfoPolicy(), level))
        decoded[level] = (len(stub), call)
    for level in (3, 5):
        size, call = decoded[level]
        assert size == 84, size
        assert call.out_info.name.string == domain and str(call.out_info.sid) == DOMAIN_SID, level
    size, call = decoded[2]
    assert size == 8 and call.out_info is None, size
    assert status(call) == STATUS_INVALID_INFO_CLASS, hex(status(call))
    ptype, stub = rpc.parse(lsa_pipe.call(rpc.request(13, handle + struct.pack("<II", 0, 0xFFFFFFFF))))
    assert status(rpc.strict_decode(stub, lsa.EnumTrustDom())) == STATUS_NO_MORE_ENTRIES
    ptype, stub = rpc.parse(lsa_pipe.call(rpc.request(0, handle)))
    assert status(rpc.strict_decode(stub, lsa.Close())) == 0

    wks_pipe = rpc.Pipe(conn, "wkssvc")
    assert wks_pipe.call(rpc.pdu(11, rpc.bind_body([(0, WKSSVC)])))[2] == 12
    ptype, stub = rpc.parse(wks_pipe.call(rpc.request(0, server + struct.pack("<I", 100))))
    assert ptype == 2 and len(stub) == 28 + 28 + 12 + 2 * (len(domain) + 1) + 2 * (len(domain) % 2 == 0) + 4, \
        len(stub)
    info = rpc.strict_decode(stub, rpc.leveled(wkssvc.NetWkstaGetInfo(), 100)).out_info
    assert info.server_name == SERVER and info.domain_name == domain and info.version_minor == 51
    ptype, stub = rpc.parse(wks_pipe.call(rpc.request(0, server + struct.pack("<I", 102))))
    assert status(rpc.strict_decode(stub, rpc.leveled(wkssvc.NetWkstaGetInfo(), 102))) == 0x7C


def test_domain_information():
    for domain in ("WORKGROUP", "WORKGROUPS"):
        s = Setup(domain)
        cap = s.work / "lsa.pcap"
        dump = qlntest.capture("lo", cap, "tcp port 139")
        impacket_calls(domain)
        strict_calls(rpc.connect(), domain)
        dump.stop()
        bad = qlntest.run(["tshark", "-r", cap, "-Y", '_ws.malformed || _ws.expert.severity >= "Error"'])
        assert bad.stdout.strip() == "", bad.stdout
        for protocol, least in (("lsarpc", 10), ("wkssvc", 4)):
            seen = qlntest.run(["tshark", "-r", cap, "-Y", protocol])
            assert len(seen.stdout.splitlines()) >= least, (protocol, seen.stdout + seen.stderr)
        s.stop()


def test_rpcclient():
    s = Setup("WORKGROUP")
    base = ["rpcclient", "-U", f"{USER}%{PASSWORD}", *rpc.NT1, "--option=client ipc signing=auto"]
    r = qlntest.run(base + ["-c", "wkssvc_wkstagetinfo", "127.0.0.1"], timeout=60)
    out = r.stdout + r.stderr
    assert r.returncode == 0 and not re.search(r"NT_STATUS|WERR|fail", out, re.I), out[-3000:]
    for command in ("enumdomusers", "lsaquery"):
        r = qlntest.run(base + ["-c", command, "127.0.0.1"], timeout=60)
        out = r.stdout + r.stderr
        assert r.returncode == 1 and "NT_STATUS_RPC_PROCNUM_OUT_OF_RANGE" in out, (command, out[-3000:])
    # The engine still serves.
    r = qlntest.run(base + ["-c", "wkssvc_wkstagetinfo", "127.0.0.1"], timeout=60)
    assert r.returncode == 0, (r.stdout + r.stderr)[-3000:]
    s.stop()
    assert len(s.events("UnhandledSAMRrequest")) >= 1, "samr calls logged"


def test_calls_not_served():
    s = Setup("WORKGROUP")
    conn = rpc.connect()
    lsa_pipe = rpc.Pipe(conn, "lsarpc")
    assert lsa_pipe.call(rpc.pdu(11, rpc.bind_body([(0, LSARPC)])))[2] == 12
    handle = b"\0" * 20
    cases = [
        (7, handle, rpc.BAD_STUB),                                        # no level
        (44, struct.pack("<II", 0x20000, 90), rpc.BAD_STUB),               # server name cut
        (15, handle + struct.pack("<III", 3, 0x20000, 3), rpc.BAD_STUB),   # SIDs counted, none sent
        (15, handle + struct.pack("<IIIH", 0, 0, 0, 1), rpc.NCA_S_OP_RNG_ERROR),
        (255, b"", rpc.NCA_S_OP_RNG_ERROR),
        (6, b"\0" * 32, rpc.NCA_S_OP_RNG_ERROR),
    ]
    for opnum, stub, fault in cases:
        assert rpc.parse(lsa_pipe.call(rpc.request(opnum, stub))) == (3, fault), (opnum, stub.hex())
    wks_pipe = rpc.Pipe(conn, "wkssvc")
    assert wks_pipe.call(rpc.pdu(11, rpc.bind_body([(0, WKSSVC)])))[2] == 12
    assert rpc.parse(wks_pipe.call(rpc.request(0, b"\0" * 3))) == (3, rpc.BAD_STUB)
    assert rpc.parse(wks_pipe.call(rpc.request(5, b"\0" * 4))) == (3, rpc.NCA_S_OP_RNG_ERROR)
    samr_pipe = rpc.Pipe(conn, "samr")
    assert samr_pipe.call(rpc.pdu(11, rpc.bind_body([(0, SAMR)])))[2] == 12
    for opnum in (0, 64):
        assert rpc.parse(samr_pipe.call(rpc.request(opnum, b""))) == (3, rpc.NCA_S_OP_RNG_ERROR)
    # The engine goes on.
    dce = bound(conn, transport.SMBTransport, r"\wkssvc", wkst.MSRPC_UUID_WKST)
    assert wkst.hNetrWkstaGetInfo(dce, 100)["ErrorCode"] == 0
    s.stop()
    logged = (s.events("UnhandledLSARequest"), s.events("UnhandledWKSSRequest"), s.events("UnhandledSAMRrequest"))
    assert logged == ([["15"], ["255"]], [["5"]], [[], []]), logged


if __name__ == "__main__":
    qlntest.main([test_domain_information, test_rpcclient, test_calls_not_served])
