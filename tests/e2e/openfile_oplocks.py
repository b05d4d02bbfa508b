"""Open files of a disk share with qlnlockd beside qlnd: a batch oplock is
broken for a second client, whose open waits (parked) until the holder
acknowledges or closes, or until the daemon gives up on a holder that never
answers; on-close line-end conversion; an on-open command that holds only
its own open, for at most its time-out, while the engine serves others."""
import io
import os
import select
import struct
import time

from impacket import smb
from impacket.smbconnection import SMB_DIALECT, SMBConnection

import disk_shares as d
import lockd_helpers
import qlnd_helpers as h
import qlntest

USER, PASSWORD, UID = "qlnoplock", "oplockpw", qlntest.free_id(47700)
SHARE = "data"
BREAK_TIMEOUT = 2  # seconds the daemon gives a holder to answer a break
COMMAND_TIMEOUT = 5  # the fixed time-out of on-open commands

OPLOCK_FLAGS = 0x06  # NT_CREATE_ANDX: request an oplock, and a batch one
GENERIC_READ_WRITE = 0xC0000000
SHARE_READ_WRITE = 0x3
FILE_OPEN, FILE_OPEN_IF = 1, 3
LOCK_OPLOCK_RELEASE = 0x02


def private_account():
    """The share's user in a private /etc: commands never run as root."""
    qlntest.add_user(USER, UID)


class Setup:
    """qlnlockd (with a short break time-out) and qlnd with one disk share
    whose files may carry batch oplocks and have on-open and on-close rules."""

    def __init__(self, maxconnects=1):
        self.work = qlntest.workdir("qln-oplocks-")
        os.chmod(self.work, 0o755)
        self.root = self.work / "share"
        self.root.mkdir()
        shadow = self.work / "shadow"
        shadow.mkdir()
        os.chmod(shadow, 0o1777)
        tools = self.work / "tools"
        tools.mkdir()
        scripts = {"slow.sh": "#!/bin/sh\nexec sleep 30\n",
                   "upper.sh": "#!/bin/sh\ntr a-z A-Z > \"$2\"\n"}
        for name, text in scripts.items():
            (tools / name).write_text(text)
            os.chmod(tools / name, 0o755)
        os.chown(self.root, UID, UID)
        key = f"smbserver/server/shares/unix/disk/{SHARE}"
        extra = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
                 f"[{key}/path={{({self.root})}}]\n[{key}/type={{(0)}}]\n[{key}/writable={{(1)}}]\n"
                 f"[{key}/privileges={{(*:*:1:*:*:rw)}}]\n"
                 # Daemon, oplocks and batch oplocks.
                 f"[{key}/lock/behavioursupported={{(71)}}]\n"
                 f"[{key}/files/process/shadowdir={{({shadow})}}]\n"
                 f"[{key}/files/process/onclose={{(*.bat:%%ENDOFLINE%%)}}]\n"
                 f"[{key}/files/process/onopen={{(*.slow:{tools}/slow.sh)(*.up:{tools}/upper.sh)}}]\n")
        self.lockd, port = lockd_helpers.start(self.work, 0, "--break-timeout", BREAK_TIMEOUT)
        self.server = h.Server(profile_extra=extra, maxconnects=maxconnects)
        h.write_accounts(self.server, [(USER, PASSWORD)])
        assert self.server.start(env=lockd_helpers.environment(self.lockd, port)) == 0, self.server.output()
        self.server.wait_ready()

    def file(self, name, content):
        path = self.root / name
        path.write_bytes(content)
        os.chown(path, UID, UID)
        return path

    def stop(self):
        assert self.server.stop() == [], "every server process ends"


class Client(d.Raw):
    """One impacket connection and its raw SMB requests on the share."""

    def __init__(self):
        self.conn = d.connect(USER, PASSWORD)
        super().__init__(self.conn, SHARE)

    def send(self, command, parameters, data, mid=None):
        packet = smb.NewSMBPacket()
        packet["Tid"] = self.tid
        if mid is not None:
            packet["Mid"] = mid
        cmd = smb.SMBCommand(command)
        cmd["Parameters"] = parameters
        cmd["Data"] = data
        packet.addCommand(cmd)
        self.s.sendSMB(packet)

    def send_create(self, name, flags=OPLOCK_FLAGS, disposition=FILE_OPEN, mid=None):
        p = smb.SMBNtCreateAndX_Parameters()
        p["FileNameLength"] = len(name)
        p["CreateFlags"] = flags
        p["AccessMask"] = GENERIC_READ_WRITE
        p["ShareAccess"] = SHARE_READ_WRITE
        p["Disposition"] = disposition
        p["CreateOptions"] = 0x40
        d = smb.SMBNtCreateAndX_Data(flags=0)
        d["FileName"] = name
        self.send(smb.SMB.SMB_COM_NT_CREATE_ANDX, p, d, mid)

    def send_echo(self, mid):
        self.send(smb.SMB.SMB_COM_ECHO, struct.pack("<H", 1), b"ping", mid)

    def receive(self, timeout):
        """The next SMB from the server, or None when none comes in time."""
        # impacket sets its own socket time-out on each read: wait here.
        readable, _, _ = select.select([self.s.get_socket()], [], [], timeout)
        return self.s.recvSMB() if readable else None

    def create_answer(self, timeout):
        """(error, oplock level, fid) of the NT create answer."""
        answer = self.receive(timeout)
        assert answer is not None, "no answer to the open"
        assert answer["Command"] == smb.SMB.SMB_COM_NT_CREATE_ANDX, answer["Command"]
        error = (answer["ErrorClass"], answer["ErrorCode"])
        if error != (0, 0):
            return error, None, None
        words = smb.SMBNtCreateAndXResponse_Parameters(smb.SMBCommand(answer["Data"][0])["Parameters"])
        return error, words["OplockLevel"], words["Fid"]

    def open(self, name, flags=OPLOCK_FLAGS, disposition=FILE_OPEN):
        self.send_create(name, flags, disposition)
        error, level, fid = self.create_answer(10)
        assert error == (0, 0), (name, error)
        return level, fid

    def release(self, fid):
        """LOCKING_ANDX that gives the oplock up; it has no answer."""
        words = struct.pack("<BBHHBBIHH", 0xFF, 0, 0, fid, LOCK_OPLOCK_RELEASE, 0, 0, 0, 0)
        self.send(smb.SMB.SMB_COM_LOCKING_ANDX, words, b"")

    def close(self, fid):
        self.s.close(self.tid, fid)

    def end(self):
        self.conn.close()


def expect_break(client, fid, timeout=10):
    """The server's oplock-break request for the FID."""
    packet = client.receive(timeout)
    assert packet is not None, "no oplock break"
    assert packet["Command"] == smb.SMB.SMB_COM_LOCKING_ANDX, packet["Command"]
    assert packet["Mid"] == 0xFFFF and packet["Tid"] == client.tid, (packet["Mid"], packet["Tid"])
    words = smb.SMBCommand(packet["Data"][0])["Parameters"]
    got_fid, lock_type = struct.unpack_from("<HB", words, 4)
    assert (got_fid, lock_type) == (fid, LOCK_OPLOCK_RELEASE), (got_fid, lock_type)


def test_a_batch_oplock_is_broken_and_the_waiting_open_completes():
    setup = Setup()
    # The holder answers the break either way a client may.
    for way in ("acknowledge", "close"):
        name = f"{way}.doc"
        setup.file(name, b"shared\n")
        a, b = Client(), Client()
        level, fid = a.open(name)
        assert level != 0, f"{way}: no oplock granted to the only opener"
        b.send_create(name, flags=0)
        expect_break(a, fid)
        # B's open is parked until the holder gives way.
        assert b.receive(0.5) is None, f"{way}: B's open was answered before the holder gave way"
        start = time.monotonic()
        if way == "acknowledge":
            a.release(fid)
        else:
            a.close(fid)
        error, level_b, fid_b = b.create_answer(5)
        assert error == (0, 0), (way, error)
        assert level_b == 0 and time.monotonic() - start < 3, (way, level_b)
        b.close(fid_b)
        if way == "acknowledge":
            a.close(fid)
        a.end()
        b.end()
    setup.stop()


def test_b_a_holder_that_never_answers_is_timed_out_by_the_daemon():
    setup = Setup()
    setup.file("stuck.doc", b"held\n")
    a, b = Client(), Client()
    level, fid = a.open("stuck.doc")
    assert level != 0
    start = time.monotonic()
    b.send_create("stuck.doc", flags=0)
    expect_break(a, fid)
    error, _, fid_b = b.create_answer(BREAK_TIMEOUT + 8)
    waited = time.monotonic() - start
    assert error == (0, 0), error
    assert BREAK_TIMEOUT - 0.5 <= waited <= BREAK_TIMEOUT + 4, waited
    # The silent holder still has its file; both may use it.
    b.close(fid_b)
    a.close(fid)
    a.end()
    b.end()
    setup.stop()


def test_c_on_close_end_of_line_leaves_unix_line_ends():
    setup = Setup()
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    c.login(USER, PASSWORD)
    content = b"echo one\r\necho two\r\n" * 600  # past one copy block
    c.putFile(SHARE, "x.bat", io.BytesIO(content).read)
    c.putFile(SHARE, "x.txt", io.BytesIO(content).read)
    c.close()
    assert (setup.root / "x.bat").read_bytes() == content.replace(b"\r\n", b"\n")
    # Only the matching names are converted.
    assert (setup.root / "x.txt").read_bytes() == content
    assert not any(p.name.startswith("qln") for p in (setup.work / "shadow").iterdir()), "shadow files left"
    setup.stop()


def test_d_an_on_open_command_holds_only_its_open_for_at_most_its_time_out():
    # Two connections per engine: the other one must be served meanwhile.
    setup = Setup(maxconnects=2)
    setup.file("notes.up", b"quiet words\n")
    setup.file("calm.slow", b"calm\n")
    a = Client()
    level, fid = a.open("notes.up", flags=0)
    data = a.s.read_andx(a.tid, fid, 0, 64)
    assert data == b"QUIET WORDS\n", data
    a.close(fid)
    assert (setup.root / "notes.up").read_bytes() == b"quiet words\n"

    other = Client()
    assert h.owner_of_connection(139, a.s.get_socket().getsockname()[1]) == \
        h.owner_of_connection(139, other.s.get_socket().getsockname()[1]), "the two connections share an engine"
    start = time.monotonic()
    a.send_create("calm.slow", flags=0, mid=100)
    a.send_echo(mid=101)
    # The engine answers the other connection while the command runs.
    time.sleep(0.5)
    other.send_echo(mid=7)
    echo = other.receive(2)
    assert echo is not None and echo["Mid"] == 7, "the engine stopped serving the other connection"
    assert time.monotonic() - start < 2
    # The open waits for the command's time-out, not for the command.
    error, _, fid = a.create_answer(COMMAND_TIMEOUT + 5)
    waited = time.monotonic() - start
    assert error == (0, 0), error
    assert COMMAND_TIMEOUT - 0.5 <= waited <= COMMAND_TIMEOUT + 3, waited
    # The echo sent behind it was queued, not lost, and comes after it.
    echo = a.receive(3)
    assert echo is not None and echo["Command"] == smb.SMB.SMB_COM_ECHO and echo["Mid"] == 101
    # The stopped command served nothing: the Unix file is read.
    assert a.s.read_andx(a.tid, fid, 0, 64) == b"calm\n"
    a.close(fid)
    a.end()
    other.end()
    # The stopped command's process group is gone.
    pids = [p for p in os.listdir("/proc") if p.isdigit()]
    sleepers = [p for p in pids if h.alive(int(p)) and "sleep" in open(f"/proc/{p}/comm").read()]
    assert sleepers == [], sleepers
    setup.stop()


if __name__ == "__main__":
    private_account()
    qlntest.main([test_a_batch_oplock_is_broken_and_the_waiting_open_completes,
                  test_b_a_holder_that_never_answers_is_timed_out_by_the_daemon,
                  test_c_on_close_end_of_line_leaves_unix_line_ends,
                  test_d_an_on_open_command_holds_only_its_open_for_at_most_its_time_out])
