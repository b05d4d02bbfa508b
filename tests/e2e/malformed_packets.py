"""Malformed SMB traffic against qlnd: short and mislabelled headers, word
and byte counts that run past the message, AndX chains that loop or point
outside it, transactions whose counts and offsets lie, NetBIOS lengths that
are never filled, reads and writes whose sizes lie, and clients that vanish
in the middle of a message. Every case must end in an error reply or a
closed connection, never in a reply built from bytes that were not sent;
the engine that served it must end by itself without a fatal signal (it is
watched with ptrace from before the bad message until it is gone), and a
well-behaved client must be served right after. A second pass sends a
fixed, seeded series of mutated requests of many commands under the same
watch."""
import ctypes
import os
import random
import signal
import socket
import struct
import threading
import time

from impacket import ntlm
from impacket.smbconnection import SMB_DIALECT, SMBConnection

import qlntest
import qlnd_helpers as h
import lockd_helpers

NAMES = "[smbserver/server/authentication/names={(*:0::0:)}]\n"
SHARE = "TEST"
FILE_BYTES = b"0123456789"
FATAL_SIGNALS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGABRT, signal.SIGFPE, signal.SIGILL, signal.SIGSYS,
                 signal.SIGTRAP}

SMB_ECHO = 0x2B
SMB_OPEN_ANDX = 0x2D
SMB_READ_ANDX = 0x2E
SMB_WRITE_ANDX = 0x2F
SMB_TRANSACTION2 = 0x32
SMB_NEGOTIATE = 0x72
SMB_SESSION_SETUP_ANDX = 0x73
SMB_TREE_CONNECT_ANDX = 0x75
SMB_NT_CREATE_ANDX = 0xA2
ANDX_COMMANDS = {0x24, SMB_OPEN_ANDX, SMB_READ_ANDX, SMB_WRITE_ANDX, SMB_SESSION_SETUP_ANDX, 0x74,
                 SMB_TREE_CONNECT_ANDX, SMB_NT_CREATE_ANDX}


# ---------------------------------------------------------------- ptrace

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
_libc.ptrace.restype = ctypes.c_long
PTRACE_CONT = 7
PTRACE_GETEVENTMSG = 0x4201
PTRACE_SEIZE = 0x4206
PTRACE_O_TRACEEXIT = 0x40
PTRACE_EVENT_EXIT = 6
WALL = 0x40000000


class EngineWatch(threading.Thread):
    """Follows one engine with ptrace until it is gone, passing every
    signal on and noting the signals it was sent and how it ended. The
    engine's own fatal-signal handler turns a fault into an ordinary exit,
    so the delivered signal is what gives a fault away."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.attached = threading.Event()
        self.error = None
        self.signals = []
        self.exit_status = None   # the status the engine gave to exit
        self.killed_by = None     # the signal that ended it
        self.done = threading.Event()

    def run(self):
        try:
            if _libc.ptrace(PTRACE_SEIZE, self.pid, None, ctypes.c_void_p(PTRACE_O_TRACEEXIT)) != 0:
                self.error = f"ptrace seize {self.pid}: errno {ctypes.get_errno()}"
                return
            self.attached.set()
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                pid, status = os.waitpid(self.pid, os.WNOHANG | WALL)
                if pid == 0:
                    time.sleep(0.005)
                    continue
                if os.WIFEXITED(status):
                    if self.exit_status is None:
                        self.exit_status = os.WEXITSTATUS(status)
                    return
                if os.WIFSIGNALED(status):
                    self.killed_by = os.WTERMSIG(status)
                    return
                if os.WIFSTOPPED(status):
                    sig = os.WSTOPSIG(status)
                    event = status >> 16
                    if event == PTRACE_EVENT_EXIT:
                        message = ctypes.c_ulong()
                        _libc.ptrace(PTRACE_GETEVENTMSG, self.pid, None, ctypes.byref(message))
                        code = message.value
                        if code & 0x7F:
                            self.killed_by = code & 0x7F
                        else:
                            self.exit_status = (code >> 8) & 0xFF
                        _libc.ptrace(PTRACE_CONT, self.pid, None, None)
                    elif event != 0 or sig == signal.SIGTRAP and (status >> 8) & 0x80:
                        _libc.ptrace(PTRACE_CONT, self.pid, None, None)
                    else:
                        self.signals.append(sig)
                        _libc.ptrace(PTRACE_CONT, self.pid, None, ctypes.c_void_p(sig))
            self.error = f"engine {self.pid} still running after 60 s"
        except ChildProcessError:
            # Gone before we saw its end (only when the seize failed).
            pass
        except Exception as err:  # noqa: BLE001 - reported to the test
            self.error = repr(err)
        finally:
            self.attached.set()
            self.done.set()

    def wait_end(self, timeout):
        if not self.done.wait(timeout):
            raise AssertionError(f"engine {self.pid} did not end within {timeout} s")
        if self.error:
            raise AssertionError(self.error)
        fatal = [signal.Signals(s).name for s in self.signals if s in FATAL_SIGNALS]
        assert not fatal, f"engine {self.pid} got {fatal}"
        assert self.killed_by is None, f"engine {self.pid} killed by {signal.Signals(self.killed_by).name}"
        return self.exit_status


# ---------------------------------------------------------------- raw SMB

def smb_header(command, uid=0, tid=0xFFFF, mid=1, flags2=0x0001, pid=0x77):
    return struct.pack("<4sBIBHH8sHHHHH", b"\xffSMB", command, 0, 0x08, flags2, 0, b"", 0, tid, pid, uid, mid)


def block(words=b"", data=b""):
    return bytes([len(words) // 2]) + words + struct.pack("<H", len(data)) + data


def message(command, words=b"", data=b"", **kw):
    return smb_header(command, **kw) + block(words, data)


def frame(body):
    return h.packet(0, body)


class Client:
    """One raw connection, brought as far as a case needs: the NetBIOS
    session, a negotiated dialect, a logon, a tree, an open file."""

    def __init__(self, stage):
        self.sock, answer = h.call(139)
        assert answer == b"\x82\0\0\0", answer.hex()
        self.local_port = self.sock.getsockname()[1]
        self.uid = 0
        self.tid = 0xFFFF
        self.fid = 0
        self.mid = 0
        steps = ["session", "negotiate", "logon", "tree", "file"]
        if steps.index(stage) >= 1:
            self.negotiate()
        if steps.index(stage) >= 2:
            self.logon()
        if steps.index(stage) >= 3:
            self.tree()
        if steps.index(stage) >= 4:
            self.open()

    def msg(self, command, words=b"", data=b"", **kw):
        self.mid += 1
        kw.setdefault("uid", self.uid)
        kw.setdefault("tid", self.tid)
        return message(command, words, data, mid=self.mid, **kw)

    def header(self, command):
        self.mid += 1
        return smb_header(command, uid=self.uid, tid=self.tid, mid=self.mid)

    def send(self, raw):
        self.sock.sendall(raw)

    def reply(self, timeout=5.0):
        """The next reply packet, None when nothing comes in time, b"" once
        the server has closed."""
        try:
            head = h.recv_exactly(self.sock, 4, timeout)
        except (socket.timeout, TimeoutError):
            return None
        except ConnectionResetError:
            return b""
        if len(head) < 4:
            return b""
        length = ((head[1] & 1) << 16) | (head[2] << 8) | head[3]
        body = h.recv_exactly(self.sock, length, timeout)
        assert len(body) == length, f"short reply: {len(body)} of {length} bytes"
        return body

    def call(self, command, words=b"", data=b"", **kw):
        self.send(frame(self.msg(command, words, data, **kw)))
        answer = self.reply()
        assert answer and answer[:4] == b"\xffSMB", answer
        return answer

    def negotiate(self):
        answer = self.call(SMB_NEGOTIATE, data=b"\x02NT LM 0.12\0")
        assert answer[32] == 17 and word(answer, 0) == 0, answer.hex()
        self.challenge = answer[69:77]

    def logon(self):
        lm = ntlm.ntlmssp_DES_encrypt(ntlm.compute_lmhash("secret"), self.challenge)
        nt = ntlm.ntlmssp_DES_encrypt(ntlm.compute_nthash("secret"), self.challenge)
        words = struct.pack("<BBHHHHIHHII", 0xFF, 0, 0, 16644, 2, 0, 0, len(lm), len(nt), 0, 0)
        answer = self.call(SMB_SESSION_SETUP_ANDX, words, lm + nt + b"qlnalice\0WG\0Unix\0Raw\0")
        assert status(answer) == 0, answer.hex()
        self.uid = struct.unpack_from("<H", answer, 28)[0]

    def tree(self):
        words = struct.pack("<BBHHH", 0xFF, 0, 0, 0, 1)
        answer = self.call(SMB_TREE_CONNECT_ANDX, words, b"\0\\\\SERVER\\" + SHARE.encode() + b"\0?????\0")
        assert status(answer) == 0, answer.hex()
        self.tid = struct.unpack_from("<H", answer, 24)[0]

    def open(self):
        # Read and write, open an existing file or create it. Where the share
        # cannot open files the case runs on a FID that was never issued.
        words = struct.pack("<BBHHHHHIHIII", 0xFF, 0, 0, 0, 0x0042, 0x16, 0, 0, 0x0011, 0, 0, 0)
        answer = self.call(SMB_OPEN_ANDX, words, b"data.bin\0")
        self.fid = word(answer, 2) if status(answer) == 0 else 0x4242
        self.open_error = status(answer)

    def close(self):
        self.sock.close()


def word(reply, n):
    return struct.unpack_from("<H", reply, 33 + 2 * n)[0]


def status(reply):
    return struct.unpack_from("<I", reply, 5)[0]


def check_reply(answer, bare_errors=True):
    """A reply to a malformed request: a whole SMB message whose blocks lie
    within it, and (unless told otherwise) an error that carries nothing
    but its status."""
    assert answer[:4] == b"\xffSMB", f"not an SMB reply: {answer[:40].hex()}"
    assert len(answer) >= 35, f"truncated reply: {answer.hex()}"
    # Every block of an AndX chain lies within the reply, each after the
    # one before it, and the last one ends the reply.
    at, command = 32, answer[4]
    while True:
        wct = answer[at]
        assert at + 1 + 2 * wct + 2 <= len(answer), f"word count past the reply: {answer.hex()}"
        bcc = struct.unpack_from("<H", answer, at + 1 + 2 * wct)[0]
        end = at + 1 + 2 * wct + 2 + bcc
        assert end <= len(answer), f"byte count past the reply: {answer.hex()}"
        if command not in ANDX_COMMANDS or wct < 2 or answer[at + 1] == 0xFF:
            break
        command, at = answer[at + 1], struct.unpack_from("<H", answer, at + 3)[0]
        assert end <= at < len(answer), f"AndX offset {at} outside the reply: {answer.hex()}"
    assert end == len(answer), f"{len(answer) - end} bytes after the last block: {answer.hex()}"
    if status(answer) != 0 and bare_errors:
        assert wct == 0 and bcc == 0, f"error reply with a body: {answer.hex()}"
    elif answer[4] == SMB_TRANSACTION2 and wct >= 10:
        params, param_offset, _, data, data_offset = struct.unpack_from("<HHHHH", answer, 33 + 6)
        for count, offset in ((params, param_offset), (data, data_offset)):
            assert count == 0 or offset + count <= len(answer), f"trans2 block past the reply: {answer.hex()}"


# ---------------------------------------------------------------- cases
# Each case builds the bytes to send from a client at its stage and returns
# them, or sends them itself and returns None (outcome "none": the client
# then just leaves). Outcomes: "close" (the server must end the
# connection), "error" (an error reply must come), "either" (one or the
# other), "dropped" (before a negotiate nothing is answered, and the
# negotiate still works), "ok" (a control case that must succeed, showing
# the request reaches the code its malformed neighbours aim at), "any"
# (success or error or close). A reply must be a whole SMB message, and an
# error reply must carry nothing but its status.


def short_header(n):
    def build(c):
        return frame(c.header(SMB_ECHO)[:n])
    return build


def bad_protocol(tag):
    def build(c):
        return frame(tag + c.msg(SMB_ECHO, struct.pack("<H", 1), b"ping")[4:])
    return build


def words_past_end(c):
    # 200 words announced, six sent.
    return frame(c.header(SMB_ECHO) + bytes([200]) + b"\x01\x00" * 3)


def byte_count_lies(c):
    body = c.header(SMB_ECHO) + bytes([1]) + struct.pack("<HH", 1, 1000) + b"ping"
    return frame(body)


def byte_count_lies_big_frame(c):
    # The frame has trailing room, but the byte count still asks for more.
    body = c.header(SMB_ECHO) + bytes([1]) + struct.pack("<HH", 1, 0xFFFF) + b"ping" * 16
    return frame(body)


def read_andx_words(fid, count, next_command=0xFF, next_offset=0, offset=0):
    return struct.pack("<BBHHIHHIH", next_command, 0, next_offset, fid, offset, count, count, 0, 0)


def andx_to_itself(c):
    return frame(c.header(SMB_READ_ANDX) + block(read_andx_words(c.fid, 4, SMB_READ_ANDX, 32)))


def andx_back_to_header(c):
    return frame(c.header(SMB_READ_ANDX) + block(read_andx_words(c.fid, 4, SMB_READ_ANDX, 4)))


def andx_two_block_loop(c):
    first = block(read_andx_words(c.fid, 4, SMB_READ_ANDX, 32 + 27))
    second = block(read_andx_words(c.fid, 4, SMB_READ_ANDX, 32))
    return frame(c.header(SMB_READ_ANDX) + first + second)


def andx_past_end(c):
    return frame(c.header(SMB_READ_ANDX) + block(read_andx_words(c.fid, 4, SMB_READ_ANDX, 0xFFF0)))


def andx_into_last_byte(c):
    # The next block's word count is the message's last byte: no byte count.
    body = c.header(SMB_READ_ANDX) + block(read_andx_words(c.fid, 4, SMB_READ_ANDX, 32 + 27))
    return frame(body + b"\x0c")


def tree_connect_block(next_command=0xFF, next_offset=0):
    words = struct.pack("<BBHHH", next_command, 0, next_offset, 0, 1)
    return block(words, b"\0\\\\SERVER\\" + SHARE.encode() + b"\0A:\0")


TREE_BLOCK = len(tree_connect_block())


def tree_chain(offsets, tail=b""):
    """Tree connects chained at the given offsets (None ends the chain),
    then the tail bytes; every connect succeeds, so only the offsets can
    stop the chain."""
    def build(c):
        body = c.header(SMB_TREE_CONNECT_ANDX)
        for offset in offsets:
            body += tree_connect_block(0xFF, 0) if offset is None else tree_connect_block(SMB_TREE_CONNECT_ANDX,
                                                                                          offset)
        return frame(body + tail)
    return build


def andx_setup_chain_loop(c):
    # A guest session setup (which succeeds) whose chained command is
    # itself, at its own offset.
    words = struct.pack("<BBHHHHIHHII", SMB_SESSION_SETUP_ANDX, 0, 32, 16644, 2, 0, 0, 0, 0, 0, 0)
    return frame(c.header(SMB_SESSION_SETUP_ANDX) + block(words, b"someguest\0WG\0Unix\0Raw\0"))


def trans2_words(total_params, total_data, max_params, max_data, params, param_offset, data, data_offset,
                 setup=(1,)):
    words = struct.pack("<HHHHBBHIHHHHHBB", total_params, total_data, max_params, max_data, 0, 0, 0, 0, 0,
                        params, param_offset, data, data_offset, len(setup), 0)
    return words + b"".join(struct.pack("<H", s) for s in setup)


def find_first2_parameters(pattern=b"\\*\0"):
    # attributes, search count, flags (close at end), level 1 (standard), storage type
    return struct.pack("<HHHHI", 0x16, 100, 0x02, 1, 0) + pattern


def trans2(c, words, data=b""):
    return frame(c.header(SMB_TRANSACTION2) + block(words, data))


def trans2_huge_counts(c):
    return trans2(c, trans2_words(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF), b"\0" * 8)


def trans2_offsets_past_end(c):
    params = find_first2_parameters()
    return trans2(c, trans2_words(len(params), 0, 10, 4000, len(params), 0x8000, 0, 0x9000), b"\0" + params)


def trans2_offset_wraps(c):
    # Offset and count in range alone, their sum past 0xFFFF.
    params = find_first2_parameters()
    return trans2(c, trans2_words(0xFFFF, 0, 10, 4000, 0xFFF0, 0x40, 0, 0), b"\0" + params)


def trans2_total_exceeds_count(c):
    # Promises secondary requests that never come, then the client leaves.
    params = find_first2_parameters()
    offset = 32 + 1 + 2 * 15 + 2 + 1
    return trans2(c, trans2_words(0xFFFF, 0xFFFF, 10, 4000, len(params), offset, 0, 0), b"\0" + params)


def trans2_then_secondary(c):
    # Totals above the counts: the server takes the first message as the
    # whole transaction; a secondary with lying counts and offsets follows.
    params = find_first2_parameters()
    offset = 32 + 1 + 2 * 15 + 2 + 1
    c.send(trans2(c, trans2_words(0xFFFF, 0xFFFF, 10, 4000, len(params), offset, 0, 0), b"\0" + params))
    first = c.reply()
    assert first, first
    check_reply(first)
    words = struct.pack("<9H", 0xFFFF, 0xFFFF, 0xFFFF, 0xFFF0, 0xFFFF, 0xFFFF, 0xFFF0, 0xFFFF, 0)
    return frame(c.header(0x33) + block(words, b"\0" * 8))


def trans2_setup_past_end(c):
    # 255 setup words announced by a message that holds one.
    words = trans2_words(0, 0, 10, 4000, 0, 0, 0, 0)
    words = words[:26] + bytes([255]) + words[27:]
    return trans2(c, words)


def trans2_find_first(c):
    params = find_first2_parameters()
    offset = 32 + 1 + 2 * 15 + 2 + 1
    return trans2(c, trans2_words(len(params), 0, 10, 4000, len(params), offset, 0, 0), b"\0" + params)


def trans2_find_first_zero_max_data(c):
    params = find_first2_parameters()
    offset = 32 + 1 + 2 * 15 + 2 + 1
    return trans2(c, trans2_words(len(params), 0, 10, 0, len(params), offset, 0, 0), b"\0" + params)


def trans2_find_first_zero_max_both(c):
    params = find_first2_parameters()
    offset = 32 + 1 + 2 * 15 + 2 + 1
    return trans2(c, trans2_words(len(params), 0, 0, 0, len(params), offset, 0, 0), b"\0" + params)


def netbios_131071_then_close(c):
    c.send(struct.pack(">BBH", 0, 1, 0xFFFF) + c.msg(SMB_ECHO, struct.pack("<H", 1), b"ping"))
    time.sleep(0.2)
    return None


def read_bad_fid(c):
    return frame(c.msg(SMB_READ_ANDX, read_andx_words(0x7777, 0xFFFF)))


def read_past_eof(c):
    return frame(c.msg(SMB_READ_ANDX, read_andx_words(c.fid, 0xFFFF, offset=1000)))


def write_words(fid, length, data_offset, offset=0, high=None):
    words = struct.pack("<BBHHIIHHHHH", 0xFF, 0, 0, fid, offset, 0, 0, 0, 0, length, data_offset)
    return words + (struct.pack("<I", high) if high is not None else b"")


def write_length_lies(c):
    data = b"ABCD"
    offset = 32 + 1 + 24 + 2
    return frame(c.header(SMB_WRITE_ANDX) + block(write_words(c.fid, 0xFFFF, offset), data))


def write_offset_past_end(c):
    return frame(c.header(SMB_WRITE_ANDX) + block(write_words(c.fid, 4, 0xF000), b"ABCD"))


def write_offset_into_header(c):
    # Data said to start inside the header and run past the message.
    return frame(c.header(SMB_WRITE_ANDX) + block(write_words(c.fid, 200, 4), b"ABCD"))


def write_length_high(c):
    offset = 32 + 1 + 28 + 2
    return frame(c.header(SMB_WRITE_ANDX) + block(write_words(c.fid, 4, offset, high=0xFFFF), b"ABCD"))


def write_half_then_close(c):
    # A client killed in the middle of a write: half a message, then gone.
    data = b"Z" * 4000
    offset = 32 + 1 + 24 + 2
    whole = frame(c.header(SMB_WRITE_ANDX) + block(write_words(c.fid, len(data), offset), data))
    c.send(whole[: len(whole) // 2])
    time.sleep(0.2)
    return None


def write_half_then_reset(c):
    data = b"Y" * 4000
    offset = 32 + 1 + 24 + 2
    whole = frame(c.header(SMB_WRITE_ANDX) + block(write_words(c.fid, len(data), offset), data))
    c.send(whole[: len(whole) // 2])
    time.sleep(0.2)
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return None


def half_netbios_header(c):
    c.send(b"\0\0")
    time.sleep(0.2)
    return None


def unknown_netbios_type(c):
    return h.packet(0x99, b"junk")


CASES = [
    # name, stage, build, outcome
    ("short header before negotiate", "session", short_header(10), "dropped"),
    ("4-byte header", "tree", short_header(4), "close"),
    ("31-byte header", "tree", short_header(31), "close"),
    ("32-byte header, no word count", "tree", short_header(32), "close"),
    ("bad protocol tag", "tree", bad_protocol(b"\xfeSMB"), "close"),
    ("bad protocol tag before negotiate", "session", bad_protocol(b"\xffSMC"), "close"),
    ("SMB2 header before negotiate", "session", bad_protocol(b"\xfeSMB"), "close"),
    ("word count past the end", "tree", words_past_end, "close"),
    ("byte count lies", "tree", byte_count_lies, "close"),
    ("byte count lies in a longer frame", "tree", byte_count_lies_big_frame, "close"),
    ("AndX chain to itself", "file", andx_to_itself, "either"),
    ("AndX chain back into the header", "file", andx_back_to_header, "either"),
    ("AndX chain looping over two blocks", "file", andx_two_block_loop, "either"),
    ("AndX offset past the end", "file", andx_past_end, "either"),
    ("AndX next block without byte count", "file", andx_into_last_byte, "either"),
    ("session setup chained to itself", "negotiate", andx_setup_chain_loop, "either"),
    ("control: two tree connects chained", "logon", tree_chain([32 + TREE_BLOCK, None]), "ok"),
    ("tree connect chained to itself", "logon", tree_chain([32]), "either"),
    ("tree connect chained back into the header", "logon", tree_chain([4]), "either"),
    ("tree connects looping over two blocks", "logon", tree_chain([32 + TREE_BLOCK, 32]), "either"),
    ("tree connect chained past the end", "logon", tree_chain([0xFFF0]), "either"),
    ("tree connect chained to the last byte", "logon", tree_chain([32 + TREE_BLOCK], b"\x03"), "either"),
    ("TRANSACTION2 with huge counts and offsets", "tree", trans2_huge_counts, "either"),
    ("TRANSACTION2 offsets past the message", "tree", trans2_offsets_past_end, "either"),
    ("TRANSACTION2 offset plus count wraps", "tree", trans2_offset_wraps, "either"),
    ("TRANSACTION2 total above count, then close", "tree", trans2_total_exceeds_count, "any"),
    ("TRANSACTION2_SECONDARY with lying counts", "tree", trans2_then_secondary, "either"),
    ("TRANSACTION2 setup words past the end", "tree", trans2_setup_past_end, "either"),
    ("control: FIND_FIRST2", "tree", trans2_find_first, "ok"),
    ("FIND_FIRST2 with zero max data count", "tree", trans2_find_first_zero_max_data, "either"),
    ("FIND_FIRST2 with zero max data and parameters", "tree", trans2_find_first_zero_max_both, "either"),
    ("NetBIOS length 131071, little data, close", "tree", netbios_131071_then_close, "none"),
    ("half a NetBIOS header, close", "tree", half_netbios_header, "none"),
    ("unknown NetBIOS packet type", "tree", unknown_netbios_type, "close"),
    ("READ_ANDX 0xFFFF bytes on a bad FID", "tree", read_bad_fid, "error"),
    ("READ_ANDX 0xFFFF bytes past the end of file", "file", read_past_eof, "any"),
    ("WRITE_ANDX data length lies", "file", write_length_lies, "either"),
    ("WRITE_ANDX data offset past the end", "file", write_offset_past_end, "either"),
    ("WRITE_ANDX data offset into the header", "file", write_offset_into_header, "either"),
    ("WRITE_ANDX huge high length", "file", write_length_high, "either"),
    ("half a WRITE_ANDX, then close", "file", write_half_then_close, "none"),
    ("half a WRITE_ANDX, then reset", "file", write_half_then_reset, "none"),
]


# ---------------------------------------------------------------- server

def private_accounts():
    qlntest.add_user("qlnalice", 47722)


def start(share):
    key = f"smbserver/server/shares/unix/disk/{SHARE.lower()}"
    extra = (f"[{key}/path={{({share})}}]\n[{key}/type={{(0)}}]\n"
             f"[{key}/privileges={{(*:*:1:*:*:rw)}}]\n")
    server = h.Server(profile_extra=NAMES + extra, maxconnects=1)
    records = struct.pack("<BB24s16s16sII62x", 0, 0, b"qlnalice".ljust(24), ntlm.compute_lmhash("secret"),
                          ntlm.compute_nthash("secret"), 0, 0)
    server.authfile.write_bytes(records)
    os.chmod(server.authfile, 0o600)
    lockd, port = lockd_helpers.start(server.work)
    assert server.start(env=lockd_helpers.environment(lockd, port)) == 0, server.output()
    server.wait_ready()
    return server


def well_behaved_client():
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    try:
        c.login("qlnalice", "secret")
        c.connectTree(SHARE)
        names = {f.get_longname() for f in c.listPath(SHARE, "*")}
        assert "data.bin" in names, names
    finally:
        c.close()


def defunct(server):
    """Processes of the daemon that have ended and not been reaped. (Once
    a daemon has stopped, what it left is this script's to reap: it runs
    as the namespace's first process.)"""
    r = qlntest.run(["ps", "-eo", "pid=,ppid=,stat=,comm="], timeout=10)
    rows = [line.split() for line in r.stdout.splitlines()]
    return [row for row in rows if len(row) >= 3 and row[2].startswith("Z") and int(row[1]) in (server.cm, server.sm)]


def no_faults(server):
    log = server.error_log()
    assert "server/process/abort" not in log, log
    cores = server.work / "core"
    found = [str(p) for p in cores.rglob("*") if p.is_file()] if cores.exists() else []
    assert not found, found
    h.wait_for(lambda: not defunct(server), 5, f"no defunct qlnd process ({defunct(server)})")
    assert h.alive(server.cm) and h.alive(server.sm), "daemon processes gone"


def exchange(c, name, sent, outcome):
    c.send(sent)
    answer = c.reply(timeout=1.0 if outcome == "dropped" else 3.0)
    if outcome == "dropped":
        # Before a negotiate the server answers nothing else, and still
        # negotiates afterwards.
        assert answer is None, f"expected no answer, got {answer!r}"
        c.negotiate()
        return "no answer, then a negotiate"
    if outcome == "close":
        assert answer == b"", f"expected the connection to end, got {answer!r}"
        return "closed"
    if outcome in ("error", "ok"):
        assert answer, f"expected a reply, got {answer!r}"
    assert answer is not None, "neither a reply nor a close"
    if not answer:
        return "closed"
    check_reply(answer)
    if outcome in ("error", "either"):
        assert status(answer) != 0, f"success reply: {answer.hex()}"
    if outcome == "ok":
        assert status(answer) == 0, f"error reply: {answer.hex()}"
    seen = f"reply {answer[4]:#04x} status {status(answer):#010x}, {len(answer)} bytes"
    if answer[4] == SMB_READ_ANDX and status(answer) == 0:
        assert word(answer, 5) == 0, f"data read past the end of file: {answer.hex()}"
    # The connection still answers whatever it is sent next.
    c.send(frame(c.msg(SMB_ECHO, struct.pack("<H", 1), b"ping")))
    echo = c.reply(timeout=3.0)
    assert echo == b"" or (echo and echo[-4:] == b"ping"), echo
    return seen


def run_case(server, share, name, stage, build, outcome):
    c = Client(stage)

    def settled():
        # A connection that has just logged on is handed to an engine of its
        # own: for a moment the engine that held it and the forks hold it too.
        holders = h.holders_of_connection(139, c.local_port)
        return holders[0] if len(holders) == 1 and h.parent(holders[0]) == server.sm else None
    engine = h.wait_for(settled, 10, "the engine of the connection")
    watch = EngineWatch(engine)
    watch.start()
    assert watch.attached.wait(5) and not watch.error, watch.error
    before = (share / "data.bin").read_bytes()
    try:
        sent = build(c)
        seen = exchange(c, name, sent, outcome) if sent is not None else "sent and left"
        c.close()
        h.wait_for(lambda: h.owner_of_connection(139, c.local_port) is None, 10,
                   "the server side of the connection")

        # The engine still serves a well-behaved client. One that serves a
        # logged-on connection ends with it; the accepting engine, which held
        # the connection before its logon, goes on holding others and is
        # ended here, as a server stop ends it.
        well_behaved_client()
        if not watch.done.wait(1.0) and h.alive(engine):
            os.kill(engine, signal.SIGTERM)
        exit_status = watch.wait_end(10)
        assert exit_status == 0, f"engine ended with {exit_status}"
    finally:
        c.close()
        if not watch.done.wait(0):
            # A failed case: the engine must not outlive it, traced.
            os.kill(engine, signal.SIGKILL)
            watch.done.wait(5)
    after = (share / "data.bin").read_bytes()
    assert len(after) <= len(before) + 4096, f"file grew from {len(before)} to {len(after)} bytes"
    assert set(after[len(FILE_BYTES):]) <= set(b"ABCDZY"), after[len(FILE_BYTES):len(FILE_BYTES) + 64]
    no_faults(server)
    if getattr(c, "open_error", 0):
        seen += f"; no file (open failed with {c.open_error:#x})"
    return seen


def test_malformed_messages():
    private_accounts()
    share = qlntest.workdir("qln-share-")
    os.chmod(share, 0o777)
    (share / "data.bin").write_bytes(FILE_BYTES)
    server = start(share)
    well_behaved_client()
    failures = []
    for name, stage, build, outcome in CASES:
        (share / "data.bin").write_bytes(FILE_BYTES)
        os.chmod(share / "data.bin", 0o666)
        started = time.monotonic()
        try:
            seen = run_case(server, share, name, stage, build, outcome)
            print(f"  ok   {name}: {seen} ({time.monotonic() - started:.2f} s)")
        except Exception as err:  # noqa: BLE001 - every case is reported
            print(f"  FAIL {name}: {err}")
            failures.append(name)
            if not (h.alive(server.cm) and h.alive(server.sm)):
                break
    assert not failures, failures
    assert server.stop() == []
    assert "server/process/abort" not in server.error_log()


# ---------------------------------------------------------------- mutations
# Well-formed requests of many commands, each cut short, with bytes
# overwritten, with a 16-bit field set to an edge value, with a new word
# count, or with junk appended; a fixed seed makes every run send the same
# messages.

MUTATIONS = 1500
SEED = 20261214


def templates(c):
    params = find_first2_parameters()
    offset = 32 + 1 + 2 * 15 + 2 + 1

    def query(level, name=b""):
        p = struct.pack("<HI", level, 0) + name
        return trans2(c, trans2_words(len(p), 0, 10, 4000, len(p), offset, 0, 0, setup=(5,)), b"\0" + p)

    nt_create = struct.pack("<BBHBHIIIQIIIIIB", 0xFF, 0, 0, 0, 8, 0, 0, 0x2019F, 0, 0, 7, 1, 0, 2, 0)
    return [
        frame(c.msg(SMB_ECHO, struct.pack("<H", 2), b"ping")),
        tree_chain([32 + TREE_BLOCK, None])(c),
        trans2(c, trans2_words(len(params), 0, 10, 4000, len(params), offset, 0, 0), b"\0" + params),
        query(0x101, b"data.bin\0"),
        query(0x107, b"\\data.bin\0"),
        trans2(c, trans2_words(2, 0, 10, 4000, 2, offset, 0, 0, setup=(3,)), b"\0" + struct.pack("<H", 0x105)),
        frame(c.msg(SMB_READ_ANDX, read_andx_words(c.fid or 1, 100))),
        frame(c.msg(SMB_WRITE_ANDX, write_words(c.fid or 1, 4, 32 + 1 + 24 + 2), b"ABCD")),
        frame(c.msg(SMB_NT_CREATE_ANDX, nt_create, b"data.bin\0")),
        frame(c.msg(0x08, b"", b"\x04data.bin\0")),                          # QUERY_INFORMATION
        frame(c.msg(0x10, b"", b"\x04\\\0")),                                # CHECK_DIRECTORY
        frame(c.msg(0x81, struct.pack("<HH", 10, 0x16), b"\x04\\*.*\0\x05\0\0")),  # SEARCH
        frame(c.msg(0x80)),                                                      # QUERY_INFORMATION_DISK
        frame(c.msg(0x07, struct.pack("<H", 0x16), b"\x04a\0\x04b\0")),        # RENAME
        frame(c.msg(0x06, struct.pack("<H", 0x16), b"\x04nothere\0")),          # DELETE
        frame(c.msg(0x04, struct.pack("<HI", c.fid or 1, 0))),                  # CLOSE
    ]


def mutate(rnd, raw):
    b = bytearray(raw)
    kind = rnd.randrange(5)
    if kind == 0:
        b = b[:rnd.randrange(4, len(b))]
        b[2:4] = struct.pack(">H", len(b) - 4)
    elif kind == 1:
        for _ in range(rnd.randrange(1, 4)):
            b[rnd.randrange(36, len(b))] = rnd.randrange(256)
    elif kind == 2:
        at = rnd.randrange(36, len(b) - 1)
        b[at:at + 2] = rnd.choice([b"\xff\xff", b"\0\0", b"\xff\x7f", b"\0\x80", rnd.randbytes(2)])
    elif kind == 3:
        b[36] = rnd.randrange(256)
    else:
        b += rnd.randbytes(rnd.randrange(1, 300))
        b[1] = 0
        b[2:4] = struct.pack(">H", len(b) - 4)
    return bytes(b)


def test_seeded_mutations():
    private_accounts()
    share = qlntest.workdir("qln-share-")
    os.chmod(share, 0o777)
    (share / "data.bin").write_bytes(FILE_BYTES)
    os.chmod(share / "data.bin", 0o666)
    server = start(share)
    rnd = random.Random(SEED)
    watches = {}
    sent = 0
    try:
        while sent < MUTATIONS:
            c = Client(rnd.choice(["tree", "file", "negotiate"]))
            engine = h.owner_of_connection(139, c.local_port)
            if engine not in watches:
                watches[engine] = EngineWatch(engine)
                watches[engine].start()
                assert watches[engine].attached.wait(5) and not watches[engine].error, watches[engine].error
            while sent < MUTATIONS:
                sent += 1
                raw = mutate(rnd, rnd.choice(templates(c)))
                try:
                    c.send(raw)
                    answer = c.reply(timeout=2.0)
                except OSError:
                    answer = b""
                if answer == b"":
                    break
                if answer is not None:
                    try:
                        check_reply(answer, bare_errors=False)
                    except AssertionError as err:
                        raise AssertionError(f"message {sent} {raw.hex()}: {err}") from None
            c.close()
            for pid, watch in watches.items():
                fatal = [s for s in watch.signals if s in FATAL_SIGNALS]
                assert not fatal and watch.killed_by is None, \
                    f"engine {pid} after message {sent} {raw.hex()}: signals {watch.signals}, {watch.killed_by}"
        (share / "data.bin").write_bytes(FILE_BYTES)
        no_faults(server)
        well_behaved_client()
    finally:
        assert server.stop() == []
    for pid, watch in watches.items():
        watch.done.wait(10)
        fatal = [s for s in watch.signals if s in FATAL_SIGNALS]
        assert not fatal and watch.killed_by is None, f"engine {pid}: signals {watch.signals}, {watch.killed_by}"
    assert "server/process/abort" not in server.error_log()


if __name__ == "__main__":
    qlntest.main([test_malformed_messages, test_seeded_mutations])
