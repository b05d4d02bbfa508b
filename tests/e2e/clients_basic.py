"""A disk share as everyday clients meet it: smbclient and impacket log on
(a wrong password is refused, a guest reads but does not write), list, get,
put, make directories, rename and delete; a 100 MB file makes the round trip
unchanged; two clients in two engines meet each other's share modes and
byte-range locks; and a client killed in the middle of a transfer leaves the
server, the other clients and every other file as they were."""
import hashlib
import io
import os
import re
import signal
import struct
import subprocess

from impacket import smb
from impacket.smbconnection import SMB_DIALECT, SMBConnection, SessionError

import lockd_helpers
import qlnd_helpers as h
import qlntest

SMBCLIENT_NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]
USER, PASSWORD, UID = "qlnuser", "userpw", qlntest.free_id(47600)
SHARE = "data"
MTIME = 1614834367  # 2021-03-04 05:06:07 UTC

# Refusals in both forms a server may give them: (DOS class, code), NT status.
ERRNOACCESS = {(1, 5), 0xC0000022}
ERRBADSHARE = {(1, 32), 0xC0000043}
ERRLOCK = {(1, 33), 0xC0000054, 0xC0000055}
ERRBADPW = {(2, 4), (2, 2), 0xC000006D}


def check_lock_cases(cases):
    """Runs (what, attempt, refused?) cases: a refused one answers a lock
    conflict, any other succeeds."""
    for what, attempt, refused in cases:
        result = attempt()
        if refused:
            assert result in ERRLOCK, (what, result)
        else:
            assert result == 0, (what, result)


def private_account():
    """The share's user in a private /etc."""
    qlntest.add_user(USER, UID)


def fixture(root):
    """The share's files, owned by the user; returns the scratch directory
    beside the share for the client side's files."""
    files = {"hello.txt": b"hello world\n", "data.bin": os.urandom(65536 + 17), "sub/inner.txt": b"inner\n",
             "keep/one.txt": b"one\n", "keep/two.bin": os.urandom(4096)}
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(content)
    os.utime(root / "hello.txt", (MTIME, MTIME))
    for path in [root, *root.rglob("*")]:
        os.chown(path, UID, UID)
        os.chmod(path, 0o755 if path.is_dir() else 0o644)


def tree_hashes(root, skip=()):
    """sha256 of every file under root but the skipped names."""
    return {str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(root.rglob("*")) if p.is_file() and p.name not in skip}


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


class Setup:
    """qlnlockd and qlnd with one disk share: password-file users work as
    themselves, a guest reads as nobody."""

    def __init__(self, extra=""):
        private_account()
        self.work = qlntest.workdir("qln-clients-")
        os.chmod(self.work, 0o755)
        self.root = self.work / "share"
        self.root.mkdir()
        fixture(self.root)
        self.local = self.work / "local"
        self.local.mkdir()
        key = f"smbserver/server/shares/unix/disk/{SHARE}"
        extra = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
                 f"[{key}/path={{({self.root})}}]\n[{key}/type={{(0)}}]\n"
                 f"[{key}/privileges={{(*:*:1:*:*:rw)(*:*:0:nobody:*:r)}}]\n"
                 # Reads and writes are checked against byte-range locks.
                 f"[{key}/lock/behavioursupported={{(18)}}]\n" + extra)
        self.lockd, self.server = lockd_helpers.start_with_qlnd(self.work, extra, [(USER, PASSWORD)])

    def smbclient(self, commands, user=f"{USER}%{PASSWORD}", timeout=qlntest.TOOL_BOUND):
        r = qlntest.run(["smbclient", f"//SERVER/{SHARE}", "-I", "127.0.0.1", "-p", "139", "-U", user,
                         *SMBCLIENT_NT1, "-c", commands], timeout=timeout, cwd=self.local,
                        env=dict(os.environ, TZ="UTC"))
        return r.stdout + r.stderr

    def stop(self):
        assert self.server.stop() == [], "every server process ends"


def connect(user=USER, password=PASSWORD):
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    c.login(user, password)
    return c


def error_of(packet):
    """An SMB reply's error: the NT status, or (class, code)."""
    if packet["Flags2"] & smb.SMB.FLAGS2_NT_STATUS:
        return packet["ErrorClass"] | packet["_reserved"] << 8 | packet["ErrorCode"] << 16
    return packet["ErrorClass"], packet["ErrorCode"]


def refusal(call, *args, **kw):
    """Runs an impacket call expected to fail; its error, or None."""
    try:
        call(*args, **kw)
    except SessionError as err:
        return error_of(err.getErrorPacket())
    except smb.SessionError as err:
        return error_of(err.packet) if err.packet else (err.error_class, err.error_code)
    return None


class Session:
    """An impacket session on the share with the requests it has no call for."""

    def __init__(self, user=USER, password=PASSWORD):
        self.conn = connect(user, password)
        self.tid = self.conn.connectTree(SHARE)
        self.s = self.conn.getSMBServer()

    def open(self, name, access, share_mode, disposition=smb.FILE_OPEN):
        return self.conn.openFile(self.tid, name, desiredAccess=access, shareMode=share_mode,
                                  creationDisposition=disposition)

    def request(self, command, parameters, data=b""):
        """Sends one request; returns (error or 0, reply)."""
        packet = smb.NewSMBPacket()
        packet["Tid"] = self.tid
        cmd = smb.SMBCommand(command)
        cmd["Parameters"] = parameters
        cmd["Data"] = data
        packet.addCommand(cmd)
        self.s.sendSMB(packet)
        answer = self.s.recvSMB()
        if answer["ErrorClass"] or answer["ErrorCode"]:
            return error_of(answer), answer
        return 0, answer

    def locking(self, fid, unlocks=(), locks=(), timeout=0):
        """LOCKING_ANDX with (offset, length) ranges; 0 or the error."""
        parameters = struct.pack("<BBHHBBIHH", 0xFF, 0, 0, fid, 0, 0, timeout, len(unlocks), len(locks))
        ranges = b"".join(struct.pack("<HII", os.getpid() & 0xFFFF, o, n)
                          for o, n in (*unlocks, *locks))
        return self.request(smb.SMB.SMB_COM_LOCKING_ANDX, parameters, ranges)[0]

    def read(self, fid, offset, count):
        """READ_ANDX; (0, data) or (error, None)."""
        try:
            return 0, self.conn.readFile(self.tid, fid, offset, count)
        except (SessionError, smb.SessionError) as err:
            packet = err.getErrorPacket() if isinstance(err, SessionError) else err.packet
            return error_of(packet), None

    def engine(self):
        """The server process holding this session's connection."""
        return h.owner_of_connection(139, self.s.get_socket().getsockname()[1])

    def close(self):
        self.conn.close()


LINE = re.compile(r"^  (.+?)\s+([A-Z]*)\s+(\d+)  \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")


def server_connections():
    """Established connections on the server's side of the session port."""
    rows = (line.split() for line in open("/proc/net/tcp").read().splitlines()[1:])
    return sum(1 for f in rows if int(f[1].split(":")[1], 16) == 139 and f[3] == "01")


def listing(output):
    """name -> (attribute letters, size) of an smbclient listing."""
    return {m.group(1): (m.group(2), int(m.group(3))) for m in map(LINE.match, output.splitlines()) if m}


def test_logon_wrong_password_and_guest():
    setup = Setup()
    c = connect()
    assert not c.isGuestSession()
    c.close()

    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    assert refusal(c.login, USER, "wrong") in ERRBADPW
    c.close()
    out = setup.smbclient("ls", user=f"{USER}%wrong")
    assert "session setup failed" in out and "hello.txt" not in out, out

    # A name the server does not know is a guest, acting as nobody: reads
    # are allowed and writes refused.
    c = connect("visitor", "anything")
    assert c.isGuestSession()
    tid = c.connectTree(SHARE)
    assert "hello.txt" in [f.get_longname() for f in c.listPath(SHARE, "*")]
    got = []
    c.getFile(SHARE, "hello.txt", got.append)
    assert b"".join(got) == b"hello world\n"
    assert refusal(c.createDirectory, SHARE, "guestdir") in ERRNOACCESS
    assert refusal(c.putFile, SHARE, "guest.txt", io.BytesIO(b"guest").read) in ERRNOACCESS
    c.disconnectTree(tid)
    c.close()
    (setup.local / "guest.txt").write_text("guest\n")
    out = setup.smbclient("get hello.txt guest_got.txt; put guest.txt guest.txt", user="visitor%anything")
    assert (setup.local / "guest_got.txt").read_bytes() == b"hello world\n", out
    assert "NT_STATUS_ACCESS_DENIED" in out, out
    assert not (setup.root / "guest.txt").exists() and not (setup.root / "guestdir").exists()
    setup.stop()


def test_smbclient_commands():
    setup = Setup()
    (setup.local / "up.txt").write_bytes(b"uploaded by smbclient\n")

    out = setup.smbclient("ls")
    entries = listing(out)
    assert entries.get("hello.txt") == ("A", 12) or entries.get("hello.txt") == ("", 12), out
    assert entries.get("data.bin", (None, None))[1] == 65536 + 17, out
    assert entries.get("sub", ("",))[0] == "D", out
    out = setup.smbclient("ls sub\\*")
    assert "inner.txt" in listing(out) and "hello.txt" not in listing(out), out

    out = setup.smbclient("get hello.txt; get data.bin; get sub\\inner.txt inner.txt")
    for name, local in [("hello.txt", "hello.txt"), ("data.bin", "data.bin"), ("sub/inner.txt", "inner.txt")]:
        assert (setup.local / local).read_bytes() == (setup.root / name).read_bytes(), (name, out)

    out = setup.smbclient("put up.txt up.txt; mkdir made; put up.txt made\\deep.txt")
    assert "NT_STATUS" not in out, out
    made = setup.root / "up.txt"
    assert made.read_bytes() == b"uploaded by smbclient\n"
    assert (made.stat().st_uid, made.stat().st_gid) == (UID, UID), "the server acts as the user"
    assert (setup.root / "made").is_dir() and (setup.root / "made" / "deep.txt").read_bytes() == made.read_bytes()

    out = setup.smbclient("rename up.txt moved.txt; rename made\\deep.txt made\\deeper.txt")
    assert "NT_STATUS" not in out, out
    assert not made.exists() and (setup.root / "moved.txt").read_bytes() == b"uploaded by smbclient\n"
    assert (setup.root / "made" / "deeper.txt").exists() and not (setup.root / "made" / "deep.txt").exists()

    out = setup.smbclient("del moved.txt; del made\\deeper.txt; rmdir made; del nosuch.txt")
    assert "NT_STATUS_NO_SUCH_FILE" in out or "NT_STATUS_OBJECT_NAME_NOT_FOUND" in out, out
    assert not (setup.root / "moved.txt").exists() and not (setup.root / "made").exists()

    out = setup.smbclient("allinfo hello.txt")
    # allinfo ends by asking for the streams at pass-through level 1022,
    # which a server without pass-through levels refuses.
    refusals = [line for line in out.splitlines() if "NT_STATUS" in line]
    assert refusals in ([], ["NT_STATUS_INVALID_LEVEL getting streams for \\hello.txt"]), out
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    assert fields.get("altname", "").strip() == "hello.txt", out
    assert "Mar  4 05:06:07" in fields.get("write_time", "") and "2021" in fields["write_time"], out
    # A plain file: archive or normal or nothing (the archive bit follows a
    # mode mask that is empty by default), never a directory.
    attributes = re.fullmatch(r"\s*([A-Z]*) \(([0-9a-f]+)\)", fields.get("attributes", ""))
    assert attributes and int(attributes[2], 16) & ~0xA0 == 0 and "D" not in attributes[1], out
    setup.stop()


def test_file_names_as_the_host_shows_them():
    """With the file-system encoding set to UTF-8, names written by a client
    appear on the host exactly as the client wrote them, characters beyond
    16 bits (a surrogate pair on the wire) as one four-byte sequence; names
    made on the host list and read back the same way."""
    setup = Setup(extra="[smbserver/server/encoding/filesystem={(UTF-8)}]\n")
    (setup.local / "up.txt").write_bytes(b"x\n")
    names = ["Ünïcødé ✓.txt", "日本語のファイル名.txt", "a long name with spaces and more " + "x" * 150 + ".text",
             "😀 x.txt"]
    script = "mkdir \"Dir ä\"; " + "; ".join(f'put up.txt "Dir ä\\{n}"' for n in names)
    out = setup.smbclient(script)
    assert "NT_STATUS" not in out, out
    on_host = os.listdir(os.fsencode(setup.root / "Dir ä"))
    assert sorted(on_host) == sorted(n.encode() for n in names) and b"\xf0\x9f\x98\x80 x.txt" in on_host, on_host
    out = setup.smbclient('cd "Dir ä"; ls')
    assert all(n in out for n in names), out

    # Made on the host: the four-byte form reads as the character; the
    # six-byte form of older releases lists under a mangled name that reads.
    (setup.root / "🎉 host.txt").write_bytes(b"four\n")
    (setup.root / "old").mkdir()
    (setup.root / "old").joinpath(os.fsdecode(b"\xed\xa0\xbd\xed\xb8\x80.txt")).write_bytes(b"six\n")
    out = setup.smbclient('get "🎉 host.txt" four.txt; ls "old\\*"')
    mangled = re.findall(r"^  (😀\S*)\s", out, re.M)
    assert "🎉 host.txt" in out and len(mangled) == 1, out
    out = setup.smbclient(f'get "old\\{mangled[0]}" six.txt')
    assert "NT_STATUS" not in out, out
    assert (setup.local / "four.txt").read_bytes() == b"four\n" and (setup.local / "six.txt").read_bytes() == b"six\n"

    # The 8.3 extension has room for "xy" and half of the pair: the short
    # name drops the whole pair, so the client can decode it.
    (setup.root / "b.xy😀").write_bytes(b"pair\n")
    out = setup.smbclient('allinfo "b.xy😀"')
    refusals = [line for line in out.splitlines() if "NT_STATUS" in line]
    assert refusals in ([], ["NT_STATUS_INVALID_LEVEL getting streams for \\b.xy😀"]), out
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    assert re.fullmatch(r"b~[0-9A-V]{2}\.xy", fields.get("altname", "").strip()), out
    setup.stop()


def test_impacket_commands():
    setup = Setup()
    c = connect()
    names = {f.get_longname(): f for f in c.listPath(SHARE, "*")}
    assert names["hello.txt"].get_filesize() == 12 and names["sub"].is_directory(), sorted(names)
    got = []
    c.getFile(SHARE, "data.bin", got.append)
    assert b"".join(got) == (setup.root / "data.bin").read_bytes()

    payload = os.urandom(200000)
    cases = [
        ("put", lambda: c.putFile(SHARE, "imp.bin", io.BytesIO(payload).read),
         lambda: (setup.root / "imp.bin").read_bytes() == payload),
        ("mkdir", lambda: c.createDirectory(SHARE, "impdir"), lambda: (setup.root / "impdir").is_dir()),
        ("rename", lambda: c.rename(SHARE, "imp.bin", "impdir\\imp2.bin"),
         lambda: (setup.root / "impdir" / "imp2.bin").read_bytes() == payload
         and not (setup.root / "imp.bin").exists()),
        ("delete", lambda: c.deleteFile(SHARE, "impdir\\imp2.bin"),
         lambda: not (setup.root / "impdir" / "imp2.bin").exists()),
        ("rmdir", lambda: c.deleteDirectory(SHARE, "impdir"), lambda: not (setup.root / "impdir").exists()),
    ]
    for name, action, check in cases:
        try:
            action()
        except SessionError as err:
            raise AssertionError(f"{name} refused: {error_of(err.getErrorPacket())}") from err
        assert check(), name
    assert refusal(c.deleteFile, SHARE, "nosuch.txt") is not None
    c.close()
    setup.stop()


def test_100_mb_round_trip():
    setup = Setup()
    big = setup.local / "big.bin"
    with open(big, "wb") as f:
        for _ in range(100):
            f.write(os.urandom(1 << 20))
    want = sha256(big)
    out = setup.smbclient("put big.bin big.bin", timeout=90)
    assert "NT_STATUS" not in out, out
    assert sha256(setup.root / "big.bin") == want
    out = setup.smbclient("get big.bin back.bin", timeout=90)
    assert "NT_STATUS" not in out, out
    assert sha256(setup.local / "back.bin") == want
    setup.stop()


def test_share_modes_between_two_clients():
    setup = Setup()
    first = Session()
    second = Session()
    assert first.engine() != second.engine(), "each client has its own engine"
    rw = smb.FILE_READ_DATA | smb.FILE_WRITE_DATA

    # The first client opens with write access and denies writing to others.
    fid = first.open("hello.txt", rw, smb.FILE_SHARE_READ)
    assert refusal(second.open, "hello.txt", rw, smb.FILE_SHARE_READ | smb.FILE_SHARE_WRITE) in ERRBADSHARE
    assert refusal(second.open, "hello.txt", smb.FILE_WRITE_DATA,
                   smb.FILE_SHARE_READ | smb.FILE_SHARE_WRITE) in ERRBADSHARE
    # Reading is shared, provided the reader lets the first client write.
    other = second.open("hello.txt", smb.FILE_READ_DATA, smb.FILE_SHARE_READ | smb.FILE_SHARE_WRITE)
    assert second.conn.readFile(second.tid, other, 0, 100) == b"hello world\n"
    second.conn.closeFile(second.tid, other)
    # A reader that will not share writing is refused too.
    assert refusal(second.open, "hello.txt", smb.FILE_READ_DATA, smb.FILE_SHARE_READ) in ERRBADSHARE

    # smbclient, a third client, cannot overwrite the file either.
    (setup.local / "over.txt").write_text("overwrite\n")
    out = setup.smbclient("put over.txt hello.txt")
    assert "NT_STATUS_SHARING_VIOLATION" in out, out
    assert (setup.root / "hello.txt").read_bytes() == b"hello world\n"

    # Closing lifts the restriction.
    first.conn.closeFile(first.tid, fid)
    fid = second.open("hello.txt", rw, smb.FILE_SHARE_READ)
    second.conn.writeFile(second.tid, fid, b"HELLO", 0)
    second.conn.closeFile(second.tid, fid)
    assert (setup.root / "hello.txt").read_bytes() == b"HELLO world\n"
    first.close()
    second.close()
    setup.stop()


def test_byte_range_locks_between_two_clients():
    setup = Setup()
    first = Session()
    second = Session()
    assert first.engine() != second.engine(), "each client has its own engine"
    share_all = smb.FILE_SHARE_READ | smb.FILE_SHARE_WRITE
    rw = smb.FILE_READ_DATA | smb.FILE_WRITE_DATA
    fid1 = first.open("data.bin", rw, share_all)
    fid2 = second.open("data.bin", rw, share_all)

    assert first.locking(fid1, locks=[(100, 10)]) == 0
    cases = [  # (what, the second client's attempt, refused?)
        ("same range", lambda: second.locking(fid2, locks=[(100, 10)]), True),
        ("overlapping start", lambda: second.locking(fid2, locks=[(95, 10)]), True),
        ("inside", lambda: second.locking(fid2, locks=[(104, 1)]), True),
        ("read in the range", lambda: second.read(fid2, 100, 10)[0], True),
        ("read before the range", lambda: second.read(fid2, 0, 100)[0], False),
        ("lock after the range", lambda: second.locking(fid2, locks=[(110, 10)]), False),
    ]
    check_lock_cases(cases)

    # The holder itself reads its range; a lock held by the second client
    # keeps the first out in turn.
    assert first.read(fid1, 100, 10) == (0, (setup.root / "data.bin").read_bytes()[100:110])
    assert first.locking(fid1, locks=[(112, 2)]) in ERRLOCK
    # The second client cannot unlock what the first holds.
    assert second.locking(fid2, unlocks=[(100, 10)]) != 0

    assert first.locking(fid1, unlocks=[(100, 10)]) == 0
    assert second.locking(fid2, locks=[(100, 10)]) == 0
    assert second.read(fid2, 100, 10)[0] == 0

    # Closing releases the locks the file held.
    second.conn.closeFile(second.tid, fid2)
    assert first.locking(fid1, locks=[(100, 20)]) == 0
    first.conn.closeFile(first.tid, fid1)
    first.close()
    second.close()
    setup.stop()


def killed_put(setup, fifo):
    """smbclient putting from a pipe that is fed 1 MB and then left open."""
    proc = subprocess.Popen(["smbclient", f"//SERVER/{SHARE}", "-I", "127.0.0.1", "-p", "139", "-U",
                             f"{USER}%{PASSWORD}", *SMBCLIENT_NT1, "-c", f"put {fifo} victim.bin"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    writer = open(fifo, "wb")  # blocks until smbclient opens the pipe
    writer.write(os.urandom(1 << 20))
    writer.flush()
    victim = setup.root / "victim.bin"
    h.wait_for(lambda: victim.exists() and victim.stat().st_size > 0, 20, "the first data on the server")
    return proc, writer


def killed_get(setup, fifo):
    """smbclient getting a 20 MB file into a pipe nobody reads past 1 MB."""
    with open(setup.root / "victim.bin", "wb") as f:
        f.write(os.urandom(20 << 20))
    os.chown(setup.root / "victim.bin", UID, UID)
    proc = subprocess.Popen(["smbclient", f"//SERVER/{SHARE}", "-I", "127.0.0.1", "-p", "139", "-U",
                             f"{USER}%{PASSWORD}", *SMBCLIENT_NT1, "-c", f"get victim.bin {fifo}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    reader = open(fifo, "rb")
    assert len(reader.read(1 << 20)) == 1 << 20
    return proc, reader


def test_client_killed_mid_transfer():
    setup = Setup()
    for start_transfer in (killed_put, killed_get):
        before = tree_hashes(setup.root, skip={"victim.bin"})
        bystander = Session()
        held = bystander.open("keep\\one.txt", smb.FILE_READ_DATA | smb.FILE_WRITE_DATA, smb.FILE_SHARE_READ)
        fifo = setup.local / "pipe"
        os.mkfifo(fifo)
        proc, pipe_end = start_transfer(setup, fifo)
        assert server_connections() == 2, start_transfer.__name__

        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(10)
        pipe_end.close()
        os.unlink(fifo)
        h.wait_for(lambda: server_connections() == 1, 15, "the dead client's connection to end")
        assert h.alive(setup.server.cm) and h.alive(setup.server.sm), start_transfer.__name__

        # The other client goes on with its open file.
        assert bystander.conn.readFile(bystander.tid, held, 0, 100) == b"one\n"
        bystander.conn.writeFile(bystander.tid, held, b"ONE", 0)
        bystander.conn.closeFile(bystander.tid, held)
        assert (setup.root / "keep" / "one.txt").read_bytes() == b"ONE\n"
        (setup.root / "keep" / "one.txt").write_bytes(b"one\n")
        bystander.close()
        assert tree_hashes(setup.root, skip={"victim.bin"}) == before, start_transfer.__name__

        # The dead client's open is gone: a new client opens the file alone
        # and removes it.
        c = Session()
        fid = c.open("victim.bin", smb.FILE_READ_DATA | smb.FILE_WRITE_DATA, 0)
        c.conn.closeFile(c.tid, fid)
        c.close()
        out = setup.smbclient("del victim.bin")
        assert "NT_STATUS" not in out, out
        assert not (setup.root / "victim.bin").exists()
    setup.stop()


if __name__ == "__main__":
    qlntest.main([test_logon_wrong_password_and_guest, test_smbclient_commands,
                  test_file_names_as_the_host_shows_them, test_impacket_commands,
                  test_100_mb_round_trip, test_share_modes_between_two_clients,
                  test_byte_range_locks_between_two_clients, test_client_killed_mid_transfer])
