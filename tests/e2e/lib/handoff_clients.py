"""Clients for the tests of what a session leaves where: SMB1 messages built
by hand that chain commands behind a logon (session setup, tree connects, an
open) in one message, as jcifs and older Windows clients send them; the
holding engine (the one that keeps connections not logged on) and its
descriptors and private memory; password users who must still get in."""
import os
import socket
import struct
import time

from impacket import ntlm
from impacket.smbconnection import SMB_DIALECT, SMBConnection

import qlntest
import qlnd_helpers as h

NEGOTIATE, SESSION_SETUP, LOGOFF, TREE_CONNECT, NT_CREATE, CLOSE = 0x72, 0x73, 0x74, 0x75, 0xA2, 0x04
ANDX = {SESSION_SETUP, LOGOFF, TREE_CONNECT, NT_CREATE, 0x2E, 0x2F, 0x24}
ERRBADSHARE = (1, 32)
NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]
GENERIC_READ, SHARE_ALL = 0x80000000, 7


class Reply:
    """A reply's DOS error (class, code), uid, tid and its AndX chain as
    (command, words, data) each."""

    def __init__(self, smb):
        self.raw = smb
        self.status = (smb[5], struct.unpack_from("<H", smb, 7)[0])
        self.tid, _, self.uid = struct.unpack_from("<HHH", smb, 24)
        self.chain = []
        command, at = smb[4], 32
        while at < len(smb):
            count = smb[at]
            words = smb[at + 1:at + 1 + 2 * count]
            size = struct.unpack_from("<H", smb, at + 1 + 2 * count)[0]
            data = smb[at + 3 + 2 * count:at + 3 + 2 * count + size]
            self.chain.append((command, words, data))
            if command not in ANDX or count < 2 or words[0] == 0xFF:
                break
            command, at = words[0], struct.unpack_from("<H", words, 2)[0]

    def commands(self):
        return [c for c, _, _ in self.chain]

    def ok(self):
        return self.status == (0, 0)

    def fid(self):
        """The FID of the chain's NT_CREATE_ANDX, None when it was refused."""
        for command, words, _ in self.chain:
            if command == NT_CREATE and len(words) >= 7:
                return struct.unpack_from("<H", words, 5)[0]
        return None


class Raw:
    """A connection to port 139 (from `source` when given), negotiated as
    NT LM 0.12 without extended security, ASCII names and DOS errors."""

    def __init__(self, source=None, host="127.0.0.1", timeout=30):
        self.sock = socket.socket()
        if source:
            self.sock.setsockopt(socket.SOL_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
            self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect((host, 139))
        self.sock.sendall(h.session_request(calling="HANDOFF"))
        answer = h.recv_exactly(self.sock, 4, timeout)
        if answer != b"\x82\0\0\0":
            raise ConnectionError(f"the session request was answered {answer.hex()}")
        self.uid, self.tid, self.mid = 0, 0xFFFF, 0
        reply = self.request([(NEGOTIATE, b"", b"\x02NT LM 0.12\0")])
        words = reply.chain[0][1]
        self.max_buffer, self.session_key = struct.unpack_from("<I", words, 7)[0], words[15:19]
        self.challenge = reply.chain[0][2][:words[33]]

    def recv_frame(self):
        while True:
            head = h.recv_exactly(self.sock, 4, self.sock.gettimeout())
            if len(head) < 4:
                raise ConnectionError("the server closed the connection")
            body = h.recv_exactly(self.sock, ((head[1] & 1) << 16) | (head[2] << 8) | head[3], self.sock.gettimeout())
            if head[0] != 0x85:  # keepalives
                return body

    def message(self, commands):
        """One SMB holding the commands chained, AndX offsets filled in."""
        self.mid += 1
        head = struct.pack("<4sBIBHH8sHHHHH", b"\xffSMB", commands[0][0], 0, 0x08, 0x0001, 0, b"", 0, self.tid,
                           0x77, self.uid, self.mid)
        body = bytearray()
        for n, (command, words, data) in enumerate(commands):
            words = bytearray(words)
            if command in ANDX:
                following = commands[n + 1][0] if n + 1 < len(commands) else 0xFF
                block_end = 32 + len(body) + 1 + len(words) + 2 + len(data)
                struct.pack_into("<BBH", words, 0, following, 0, block_end if following != 0xFF else 0)
            body += bytes([len(words) // 2]) + words + struct.pack("<H", len(data)) + data
        return head + bytes(body)

    def request(self, commands):
        self.sock.sendall(h.packet(0, self.message(commands)))
        reply = Reply(self.recv_frame())
        if reply.ok() and commands[0][0] == SESSION_SETUP:
            self.uid = reply.uid
        if reply.ok() and TREE_CONNECT in reply.commands():
            self.tid = reply.tid
        return reply

    def setup(self, user="", password=""):
        """SESSION_SETUP_ANDX with NTLM v1 responses; none for anonymous."""
        lm = nt = b""
        if user:
            lm = ntlm.get_ntlmv1_response(ntlm.compute_lmhash(password), self.challenge)
            nt = ntlm.get_ntlmv1_response(ntlm.compute_nthash(password), self.challenge)
        words = struct.pack("<4xHHH4sHH4xI", 16644, 2, 0, self.session_key, len(lm), len(nt), 0)
        return SESSION_SETUP, words, lm + nt + user.encode() + b"\0\0Unix\0Raw\0"

    @staticmethod
    def tree(share):
        return TREE_CONNECT, struct.pack("<4xHH", 0, 1), b"\0\\\\SERVER\\" + share.encode() + b"\0?????\0"

    @staticmethod
    def create(name, share_access, access=GENERIC_READ):
        words = struct.pack("<4xBHIIIQIIIIIB", 0, len(name), 0, 0, access, 0, 0, share_access, 1, 0, 2, 0)
        return NT_CREATE, words, name.encode() + b"\0"

    @staticmethod
    def close_file(fid):
        return CLOSE, struct.pack("<HI", fid, 0), b""

    @staticmethod
    def logoff():
        return LOGOFF, b"\0" * 4, b""

    def trees_that_fit(self, share, most):
        """How many tree connects to share fit behind a session setup in one
        message of the server's buffer size, at most `most`."""
        each = len(self.message([self.tree(share)])) - 32
        room = self.max_buffer - len(self.message([self.setup("x" * 20, "x")]))
        return max(1, min(most, room // each))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def holding_engine():
    """The process that holds a connection not yet logged on (its pid),
    found through a connection of its own that is closed again."""
    sock, answer = h.call(139, calling="PROBE")
    try:
        assert answer == b"\x82\0\0\0", answer.hex()
        return h.wait_for(lambda: h.owner_of_connection(139, sock.getsockname()[1]), 60, "the holding engine")
    finally:
        sock.close()


def server_connections(port=139):
    """How many connections to the port the server side still holds
    (established, or closed by the client and not yet by the server)."""
    count = 0
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        if int(fields[1].split(":")[1], 16) == port and fields[3] in ("01", "08"):
            count += 1
    return count


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def private_dirty(pid):
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith("Private_Dirty:"):
            return int(line.split()[1])
    raise AssertionError(f"no Private_Dirty for {pid}")


def figures(pid):
    """(descriptors, Private_Dirty KiB) of a process."""
    return descriptors(pid), private_dirty(pid)


def impacket_list(user, password, share, timeout=30, source=None):
    """A password logon with impacket that lists the share: the seconds it
    took, or the error."""
    started = time.monotonic()
    c = None
    try:
        if source:
            c = h.connect_from(source, timeout)
        else:
            c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139,
                              preferredDialect=SMB_DIALECT, timeout=timeout)
        c.login(user, password)
        names = [f.get_longname() for f in c.listPath(share, "*")]
        assert "readme.txt" in names, names
        return time.monotonic() - started
    except Exception as err:  # noqa: BLE001 - any failure is a user shut out
        return f"{time.monotonic() - started:.1f} s: {err.__context__ or err}"
    finally:
        h.close_quietly(c)


def smbclient(user, password, share, timeout=30):
    """`smbclient ls` of the share, or `smbclient -L` when share is None:
    the seconds it took, or the error."""
    target = ["-L", "//127.0.0.1"] if share is None else [f"//127.0.0.1/{share}", "-c", "ls"]
    started = time.monotonic()
    r = qlntest.run(["smbclient", *target, "-U", f"{user}%{password}", *NT1, "-t", str(timeout)],
                    timeout=timeout * 4)
    took = time.monotonic() - started
    expect = "readme.txt" if share else "ipc$"
    if r.returncode != 0 or expect not in r.stdout.lower():
        return f"status {r.returncode} after {took:.1f} s: {(r.stdout + r.stderr)[-300:]}"
    return took


def users_get_in(what, user, password, share, tries=5, listing=False, source=None):
    """`tries` password users of each kind (impacket, smbclient ls and,
    with listing, smbclient -L): {kind: [seconds or error]}, printed."""
    kinds = {"impacket": lambda: impacket_list(user, password, share, source=source),
             "smbclient ls": lambda: smbclient(user, password, share)}
    if listing:
        kinds["smbclient -L"] = lambda: smbclient(user, password, None)
    results = {kind: [run() for _ in range(tries)] for kind, run in kinds.items()}
    for kind, got in results.items():
        shown = [f"{t:.2f}" if not isinstance(t, str) else "failed" for t in got]
        print(f"{what}: {kind}: {', '.join(shown)}")
    return results


def shut_out(results, bound=None):
    """The kinds where a user failed (or took past `bound` seconds), with
    the first such try."""
    out = {}
    for kind, got in results.items():
        bad = [t for t in got if isinstance(t, str) or (bound is not None and t > bound)]
        if bad:
            out[kind] = f"{len(got) - len(bad)} of {len(got)}: {bad[0]}"
    return out
