"""The IPC share's srvsvc pipe as clients meet it: smbclient lists the shares
(with a password and anonymously), rpcclient asks the server and share
information, impacket calls srvsvc over written pipes and TransactNmPipe
alike, 150 shares with long comments come through cut replies and
fragments, Samba's strict NDR decodes every reply stub, tshark finds nothing
malformed, and bad PDUs get faults while the engine goes on."""
import os
import re
import socket
import struct

from impacket.dcerpc.v5 import rpcrt, srvs, transport
from impacket.smbconnection import SMB_DIALECT, SMBConnection, SessionError
from impacket.uuid import uuidtup_to_bin

import lockd_helpers
import qlntest

USER, PASSWORD, UID = "qlnalice", "pw", qlntest.free_id(47610)
NT1 = ["--option=client min protocol=NT1", "--option=client max protocol=NT1",
       "--option=client ipc min protocol=NT1", "--option=client ipc max protocol=NT1",
       "--option=client ntlmv2 auth=no"]
MANY = 150
LONG = "a comment long enough to need several fragments " * 3

SRVSVC = uuidtup_to_bin(("4B324FC8-1670-01D3-1278-5A47BF6EE188", "3.0"))
LSARPC = uuidtup_to_bin(("12345778-1234-ABCD-EF00-0123456789AB", "0.0"))
NDR = uuidtup_to_bin(("8a885d04-1ceb-11c9-9fe8-08002b104860", "2.0"))
NCA_S_OP_RNG_ERROR, NCA_S_PROTO_ERROR, BAD_STUB = 0x1C010002, 0x1C01000B, 0x6F7


def private_account():
    qlntest.add_user(USER, UID)


class Setup:
    """qlnlockd and qlnd with MS-RPC on, a disk share "test", a printer and
    MANY more disk shares with long comments."""

    def __init__(self):
        private_account()
        self.work = qlntest.workdir("qln-ipc-")
        os.chmod(self.work, 0o755)
        root = self.work / "share"
        root.mkdir()
        lines = ["[smbserver/server/authentication/names={(*:0::0:)}]",
                 "[smbserver/server/msrpc/enable={(1)}]",
                 "[smbserver/server/printers={(lp1)}]",
                 "[smbserver/server/shares/unix/printer/lp1/active={(1)}]",
                 "[smbserver/server/shares/unix/printer/lp1/browsable={(1)}]",
                 "[smbserver/server/shares/unix/printer/lp1/comment={(Laser printer)}]"]
        for i, name in enumerate(["test"] + [f"many{n:03d}" for n in range(MANY)]):
            key = f"smbserver/server/shares/unix/disk/{name}"
            comment = "The test share" if i == 0 else f"{LONG}{name}"
            lines += [f"[{key}/path={{({root})}}]", f"[{key}/type={{(0)}}]", f"[{key}/active={{(1)}}]",
                      f"[{key}/browsable={{(1)}}]", f"[{key}/comment={{({comment})}}]",
                      f"[{key}/privileges={{(*:*:1:*:*:rw)(*:*:0:nobody:*:r)}}]"]
        self.lockd, self.server = lockd_helpers.start_with_qlnd(self.work, "\n".join(lines) + "\n", [(USER, PASSWORD)])

    def stop(self):
        assert self.server.stop() == [], "every server process ends"


def connect():
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    c.login(USER, PASSWORD)
    return c


def pdu(ptype, body, call_id=1, flags=3, drep=0x10, frag=None):
    length = 16 + len(body) if frag is None else frag
    return struct.pack("<BBBBIHHI", 5, 0, ptype, flags, drep, length, 0, call_id) + body


def bind_body(contexts, max_recv=4280):
    body = struct.pack("<HHIB3x", 4280, max_recv, 0, len(contexts))
    for ctx_id, abstract in contexts:
        body += struct.pack("<HBx", ctx_id, 1) + abstract + NDR
    return body


def request(opnum, stub, call_id=2, ctx=0, flags=3):
    return pdu(0, struct.pack("<IHH", len(stub), ctx, opnum) + stub, call_id, flags)


def ndr_string(text, pad=True):
    n = len(text) + 1
    raw = struct.pack("<III", n, 0, n) + (text + "\0").encode("utf-16-le")
    return raw + (b"\0\0" if pad and n % 2 else b"")


def dos_error(err):
    """(class, code) of an impacket SessionError carrying a DOS error."""
    packet = err.getErrorPacket()
    return packet["ErrorClass"], packet["ErrorCode"]


def parse(reply):
    """(type, stub or fault status) of one reply PDU; fragments joined."""
    stub, at = b"", 0
    while at < len(reply):
        ptype, flags, frag = reply[at + 2], reply[at + 3], struct.unpack_from("<H", reply, at + 8)[0]
        if ptype == 3:
            return 3, struct.unpack_from("<I", reply, at + 24)[0]
        stub += reply[at + 24:at + frag]
        at += frag
        if flags & 2:
            break
    return ptype, stub


class Pipe:
    """A raw srvsvc pipe over TransactNmPipe, fetching cut replies with reads."""

    def __init__(self, conn, name="srvsvc"):
        self.conn = conn
        self.tid = conn.connectTree("IPC$")
        self.fid = conn.openFile(self.tid, "\\" + name)

    def transact(self, data):
        reply = self.conn.transactNamedPipe(self.tid, self.fid, data, waitAnswer=True)
        if hasattr(reply, "getData"):
            reply = reply.getData()
        return reply

    def call(self, data):
        """The whole reply: the transaction's data, then what reads hand out."""
        reply = self.transact(data) or b""
        # impacket hands an empty reply's alignment byte back as its data.
        if len(reply) < 16:
            reply = b""
        while True:
            more = self.conn.readFile(self.tid, self.fid, 0, 65535)
            if not more:
                break
            reply += more
        return reply


def transact_limited(conn, tid, fid, data, max_data):
    """A TransactNmPipe with a small maximum data count: the NT status and
    the data of its reply."""
    from impacket import smb
    server = conn.getSMBServer()
    packet = smb.NewSMBPacket()
    packet["Tid"] = tid
    command = smb.SMBCommand(smb.SMB.SMB_COM_TRANSACTION)
    command["Parameters"] = smb.SMBTransaction_Parameters()
    command["Data"] = smb.SMBTransaction_Data()
    setup, name = struct.pack("<HH", 0x26, fid), "\\PIPE\\\x00"
    command["Parameters"]["Setup"] = setup
    command["Parameters"]["TotalParameterCount"] = command["Parameters"]["ParameterCount"] = 0
    command["Parameters"]["TotalDataCount"] = command["Parameters"]["DataCount"] = len(data)
    command["Parameters"]["MaxDataCount"] = max_data
    command["Parameters"]["ParameterOffset"] = 32 + 3 + 28 + len(setup) + len(name)
    command["Parameters"]["DataOffset"] = command["Parameters"]["ParameterOffset"]
    command["Data"]["Name"] = name
    command["Data"]["Trans_Parameters"] = b""
    command["Data"]["Trans_Data"] = data
    packet.addCommand(command)
    server.sendSMB(packet)
    reply = server.recvSMB()
    status = reply["ErrorCode"] << 16 | reply["_reserved"] << 8 | reply["ErrorClass"]
    response = smb.SMBCommand(reply["Data"][0])
    params = smb.SMBTransactionResponse_Parameters(response["Parameters"])
    return status, response["Data"][-params["TotalDataCount"]:] if params["TotalDataCount"] else b""


class TransactTransport(transport.SMBTransport):
    """impacket's pipe transport over TransactNmPipe: a call goes out in a
    transaction whose reply is its first fragment; the rest comes by reads."""

    def send(self, data, forceWriteAndx=0, forceRecv=0):
        self._outgoing = data

    def recv(self, forceRecv=0, count=0):
        conn = self.get_smb_connection()
        tid, fid = self._SMBTransport__tid, self._SMBTransport__handle
        data = getattr(self, "_outgoing", None)
        self._outgoing = None
        if data is None:
            return conn.readFile(tid, fid, 0, 65535)
        return conn.transactNamedPipe(tid, fid, data)


def leveled(call, level):
    """A call whose out union takes its switch from the in level."""
    call.in_level = level
    return call


def strict_decode(stub, call):
    from samba.ndr import ndr_unpack_out
    ndr_unpack_out(call, stub)
    return call


def test_listing_clients():
    s = Setup()
    cap = s.work / "ipc.pcap"
    dump = qlntest.capture("lo", cap, "tcp port 139")
    for user in (["-U", f"{USER}%{PASSWORD}"], ["-N"]):
        r = qlntest.run(["smbclient", "-L", "//127.0.0.1", "-p", "139", *user, *NT1], timeout=60)
        out = r.stdout + r.stderr
        assert r.returncode == 0, out[-3000:]
        assert re.search(r"test\s+Disk\s+The test share", out), out[-3000:]
        assert re.search(r"lp1\s+Printer\s+Laser printer", out), out[-3000:]
        assert re.search(r"IPC\$\s+IPC\s+IPC share comment", out, re.I), out[-3000:]
        assert all(f"many{n:03d}" in out for n in range(MANY)), out[-3000:]
    # The server does not sign, and rpcclient requires signing on IPC
    # connections unless told otherwise.
    r = qlntest.run(["rpcclient", "-U", f"{USER}%{PASSWORD}", *NT1, "--option=client ipc signing=auto", "-c",
                     "srvinfo; netshareenumall 1; netsharegetinfo test 2; netsharegetinfo nosuch 2; "
                     "netshareenumall 2", "127.0.0.1"], timeout=60)
    out = r.stdout + r.stderr
    assert re.search(r"platform_id\s*:\s*500", out) and re.search(r"os version\s*:\s*3\.51", out), out[-3000:]
    assert re.search(r"netname:\s*test\s+remark:\s*The test share", out), out[-3000:]
    assert f"{LONG}many149" in out, out[-3000:]
    assert re.search(r"path:\s*" + re.escape(str(s.work / "share")), out), out[-3000:]
    # 0x906 is NERR_NetNameNotFound; rpcclient names it so.
    assert re.search(r"WERR_(NERR_NETNAMENOTFOUND|NET_NAME_NOT_FOUND)", out), out[-3000:]
    assert "WERR_INVALID_LEVEL" in out, out[-3000:]
    dump.stop()
    bad = qlntest.run(["tshark", "-r", cap, "-Y", '_ws.malformed || _ws.expert.severity >= "Error"'])
    assert bad.stdout.strip() == "", bad.stdout
    seen = qlntest.run(["tshark", "-r", cap, "-Y", "srvsvc"])
    assert len(seen.stdout.splitlines()) >= 8, seen.stdout + seen.stderr
    s.stop()


def test_impacket_and_strict_ndr():
    s = Setup()
    conn = connect()
    # The pipe written and read (SMBTransport), then over TransactNmPipe.
    for kind in (transport.SMBTransport, TransactTransport):
        rpctransport = kind("127.0.0.1", 139, r"\srvsvc", smb_connection=conn)
        dce = rpctransport.get_dce_rpc()
        dce.connect()
        resp = dce.bind(srvs.MSRPC_UUID_SRVS, bogus_binds=2)
        results = [r["Result"] for r in rpcrt.MSRPCBindAck(resp.getData()).getCtxItems()]
        assert results == [2, 2, 0], results
        enum = srvs.hNetrShareEnum(dce, 1)
        names = [e["shi1_netname"][:-1] for e in enum["InfoStruct"]["ShareInfo"]["Level1"]["Buffer"]]
        assert {"test", "ipc$", "lp1"} <= set(names), names
        assert all(f"many{n:03d}" in names for n in range(MANY)), names
        # impacket names no server (a null pointer): our own name comes back,
        # the host's as the built-in names entry "*" gives it.
        info = srvs.hNetrServerGetInfo(dce, 101)
        assert info["InfoStruct"]["ServerInfo101"]["sv101_platform_id"] == 500
        own = socket.gethostname().split(".")[0][:15].upper()
        name = info["InfoStruct"]["ServerInfo101"]["sv101_name"]
        assert name[:-1] == own, (name, own)
        share = srvs.hNetrShareGetInfo(dce, "TEST", 2)
        assert share["InfoStruct"]["ShareInfo2"]["shi2_netname"][:-1] == "test"
        try:
            dce.call(40, b"\0" * 8)
            dce.recv()
            raise AssertionError("an unknown opnum is answered")
        except rpcrt.DCERPCException as err:
            assert "nca_s_op_rng_error" in str(err), err
        dce.disconnect()

    # lsarpc bound on \srvsvc is rejected.
    pipe = Pipe(conn)
    ack = pipe.call(pdu(11, bind_body([(0, LSARPC)])))
    assert ack[2] == 12 and struct.unpack_from("<H", ack, 16 + 8 + 2 + 13 + 1 + 4)[0] == 2, ack.hex()

    # A reply past the client's maximum data count: the first part with
    # STATUS_BUFFER_OVERFLOW, the rest of that PDU and the further fragments
    # by reads.
    pipe = Pipe(conn)
    assert pipe.call(pdu(11, bind_body([(0, SRVSVC)])))[2] == 12
    enum = request(15, struct.pack("<IIIIIIII", 0, 1, 1, 0x20004, 0, 0, 0xFFFFFFFF, 0))
    status, first = transact_limited(conn, pipe.tid, pipe.fid, enum, 1000)
    assert status == 0x80000005 and len(first) == 1000, (hex(status), len(first))
    reply = first
    while True:
        more = conn.readFile(pipe.tid, pipe.fid, 0, 65535)
        if not more:
            break
        reply += more
    ptype, stub = parse(reply)
    assert ptype == 2 and len(stub) > 30000, (ptype, len(stub))

    # Every reply stub decodes under Samba's strict NDR.
    from samba.dcerpc import srvsvc
    pipe = Pipe(conn)
    assert pipe.call(pdu(11, bind_body([(0, SRVSVC)])))[2] == 12
    server = struct.pack("<I", 0x20000) + ndr_string("\\\\SERVER")
    calls = [
        (15, server + struct.pack("<IIIIIII", 1, 1, 0x20004, 0, 0, 0xFFFFFFFF, 0), srvsvc.NetShareEnumAll()),
        (15, server + struct.pack("<IIIIIII", 2, 2, 0x20004, 0, 0, 0xFFFFFFFF, 0), srvsvc.NetShareEnumAll()),
        (16, server + ndr_string("test") + struct.pack("<I", 2), leveled(srvsvc.NetShareGetInfo(), 2)),
        (16, server + ndr_string("nosuch") + struct.pack("<I", 2), leveled(srvsvc.NetShareGetInfo(), 2)),
        (16, server + ndr_string("test") + struct.pack("<I", 502), leveled(srvsvc.NetShareGetInfo(), 502)),
        (21, server + struct.pack("<I", 101), leveled(srvsvc.NetSrvGetInfo(), 101)),
        (21, server + struct.pack("<I", 102), leveled(srvsvc.NetSrvGetInfo(), 102)),
    ]
    for opnum, stub, call in calls:
        ptype, out = parse(pipe.call(request(opnum, stub)))
        assert ptype == 2, (opnum, out)
        strict_decode(out, call)
    assert calls[0][2].out_info_ctr.ctr.count >= MANY + 3
    assert calls[2][2].out_info.path == str(s.work / "share")
    assert calls[5][2].out_info.platform_id == 500
    results = [call.result for _, _, call in calls]
    assert [r[0] if isinstance(r, tuple) else r for r in results] == [0, 0x7C, 0, 0x906, 0x7C, 0, 0x7C], results
    s.stop()


def test_bad_input():
    s = Setup()
    conn = connect()
    pipe = Pipe(conn)
    bind = pdu(11, bind_body([(0, SRVSVC)]))
    assert pipe.call(bind)[2] == 12
    server = struct.pack("<I", 0x20000) + ndr_string("\\\\SERVER")
    good = request(21, server + struct.pack("<I", 101))
    bad_offset = struct.pack("<I", 0x20000) + struct.pack("<III", 9, 1, 9) + "SERVER\0\0\0".encode("utf-16-le")
    cases = [
        ("frag length off", pdu(0, good[16:], frag=len(good) + 8), NCA_S_PROTO_ERROR),
        ("big-endian data", pdu(0, good[16:], drep=0), NCA_S_PROTO_ERROR),
        ("no context", pdu(11, bind_body([])), None),
        ("offset not 0", request(21, bad_offset + struct.pack("<I", 101)), BAD_STUB),
        ("counts past the data", request(21, struct.pack("<IIII", 0x20000, 900, 0, 900) + b"S\0"), BAD_STUB),
        ("changed call id", request(21, server, call_id=5, flags=1) + b"", None),
        ("", request(21, struct.pack("<I", 101), call_id=6, flags=2), NCA_S_PROTO_ERROR),
        ("other type", pdu(16, b"\0" * 8), NCA_S_PROTO_ERROR),
    ]
    for what, data, fault in cases:
        reply = pipe.call(data)
        if what == "no context":
            assert reply[2] == 13, (what, reply.hex())
        elif fault is None:
            assert reply == b"", (what, reply.hex())
        else:
            assert parse(reply) == (3, fault), (what, reply.hex())
    # A short header gets an empty success; a missing last fragment leaves
    # the next call unharmed.
    assert pipe.call(b"\x05\x00\x00\x03") == b""
    pipe.call(request(21, server, call_id=7, flags=1))
    assert parse(pipe.call(good))[0] == 2

    # A pipe whose service is not offered yet is refused at open; lsarpc
    # faults a call it does not offer. A LANMAN transaction too short to name
    # a function gets an empty success.
    for name in ("\\PIPE\\RURURIR",):
        try:
            conn.openFile(pipe.tid, name)
            raise AssertionError(f"{name} opens")
        except SessionError as err:
            assert dos_error(err) == (2, 4), (name, hex(err.getErrorCode()))
    conn.getSMBServer().send_trans(pipe.tid, b"", "\\PIPE\\LANMAN\x00", b"\0" * 4, b"")
    assert conn.getSMBServer().recvSMB().isValidAnswer(0x25)
    lsa = Pipe(conn, "lsarpc")
    assert lsa.call(pdu(11, bind_body([(0, LSARPC)])))[2] == 12
    assert parse(lsa.call(request(1, b"\0" * 8))) == (3, NCA_S_OP_RNG_ERROR)

    # Endless writes without reads stop at the cap.
    big = pdu(11, bind_body([(n, SRVSVC) for n in range(200)]))
    refused = None
    for n in range(400):
        try:
            conn.writeFile(pipe.tid, pipe.fid, big)
        except SessionError as err:
            refused = (n, err.getErrorCode())
            break
    assert refused is not None, "writes never refused"
    # The engine goes on.
    pipe2 = Pipe(conn)
    assert pipe2.call(bind)[2] == 12
    assert parse(pipe2.call(good))[0] == 2
    s.stop()


if __name__ == "__main__":
    qlntest.main([test_listing_clients, test_impacket_and_strict_ndr, test_bad_input])
