"""Raw RAP calls on \\PIPE\\LANMAN over an impacket SMB1 session, with the
8-bit texts that remote administration uses."""
import struct

from impacket import smb
from impacket.smbconnection import SMB_DIALECT, SMBConnection


def session(user, password, called="SERVER", host="127.0.0.1", calling=None):
    """A Rap over a new SMB1 connection to port 139 of host, logged on."""
    conn = SMBConnection(remoteName=called, remoteHost=host, myName=calling, sess_port=139,
                         preferredDialect=SMB_DIALECT)
    conn.login(user, password)
    return Rap(conn)


class Rap:
    """Raw RAP transactions on the IPC$ tree of a logged-on impacket SMB1
    connection."""

    def __init__(self, conn):
        self.conn = conn
        self.s = conn.getSMBServer()
        self.tid = self.s.tree_connect_andx("\\\\SERVER\\IPC$")
        # RAP texts are 8-bit: the transaction name goes the same way.
        self.s.set_flags(flags2=self.s.get_flags()[1] & ~smb.SMB.FLAGS2_UNICODE)

    def raw(self, params):
        """The reply to these parameter bytes, its pieces joined: (SMB error
        class, code, parameter block, data block)."""
        self.s.send_trans(self.tid, b"", b"\\PIPE\\LANMAN\0", params, b"")
        got_p, got_d = b"", b""
        while True:
            packet = self.s.recvSMB()
            error = (packet["ErrorClass"], packet["ErrorCode"])
            command = smb.SMBCommand(packet["Data"][0])
            if not command["WordCount"]:
                return error + (got_p, got_d)
            words = smb.SMBTransactionResponse_Parameters(command["Parameters"])
            raw = packet.getData()
            got_p += raw[words["ParameterOffset"]:words["ParameterOffset"] + words["ParameterCount"]]
            got_d += raw[words["DataOffset"]:words["DataOffset"] + words["DataCount"]]
            if len(got_p) >= words["TotalParameterCount"] and len(got_d) >= words["TotalDataCount"]:
                return error + (got_p, got_d)

    def call(self, params):
        """(RAP status, the parameter block after status and converter, data)."""
        error_class, code, got_p, got_d = self.raw(params)
        assert (error_class, code) == (0, 0), (error_class, code)
        status, converter = struct.unpack_from("<HH", got_p)
        assert converter == 0, got_p.hex()
        return status, got_p[4:], got_d

    def function(self, number, param_desc, data_desc, rest=b""):
        """call() of RAP function `number` with its two descriptors and the
        parameters after them."""
        return self.call(struct.pack("<H", number) + param_desc + b"\0" + data_desc + b"\0" + rest)

    def enum(self, level=1, mask=0xFFFFFFFF, domain=None, size=0xFFFF, desc=None):
        """NetServerEnum2: (status, returned, available, entries), each entry
        (name, type, address or None, comment)."""
        desc = desc or {0: "B16", 1: "B16BBDz", 100: "B16BBDDz"}[level]
        params = struct.pack("<H", 104) + (b"WrLehDz\0" if domain is not None else b"WrLehDO\0")
        params += desc.encode() + b"\0" + struct.pack("<HHI", level, size, mask)
        if domain is not None:
            params += domain.encode() + b"\0"
        status, words, data = self.call(params)
        returned, available = struct.unpack_from("<HH", words) if len(words) >= 4 else (0, 0)
        width = {0: 16, 1: 26, 100: 30}.get(level, 0)
        out = []
        for i in range(returned if width else 0):
            rec = data[i * width:(i + 1) * width]
            name = rec[:16].split(b"\0")[0].decode()
            if level == 0:
                out.append((name, None, None, None))
                continue
            kind = struct.unpack_from("<I", rec, 18)[0]
            address = struct.unpack_from("<I", rec, 22)[0] if level == 100 else None
            pointer = struct.unpack_from("<H", rec, width - 4)[0]
            comment = data[pointer:data.index(b"\0", pointer)].decode()
            out.append((name, kind, address, comment))
        return status, returned, available, out
