"""Opens and creates on a disk share of qlnd as impacket sends them: a READ
chained behind an open reads the file just opened while another is open, a
command the server does not know is answered and leaves the connection and
its open files alone, NT creates that ask for no data still create, the
directory option makes directories, attributes given at create are kept,
and names are checked the same way on create and on lookup."""
import os
import stat
import struct

from impacket import smb

import disk_shares as d
import qlntest

USER, PASSWORD = "root", "rootpw"
SHARE = "data"

GENERIC_READ = 0x80000000
READ_ATTRIBUTES = 0x00000080
MAXIMUM_ALLOWED = 0x02000000
SHARE_READ_WRITE = 0x3
FILE_OPEN, FILE_CREATE, FILE_OPEN_IF = 1, 2, 3
DIRECTORY_OPTION = 0x1
CREATED, OPENED = 2, 1
ERRBADCMD = (2, 22)
ERRBADFUNC = (1, 1)
ERRINVALIDNAME = (1, 123)
NT_RENAME = 0xA5


class Setup:
    def __init__(self):
        self.work = qlntest.workdir("qln-create-")
        os.chmod(self.work, 0o755)
        self.root = self.work / "share"
        self.root.mkdir()
        # Hidden files are those others may not read.
        self.server = d.start(d.share(SHARE, self.root, writable="(1)", privileges="(*:*:1:*:*:rw)",
                                      files__attr__hidden__forfiles="(4)", files__permissions__forfile="(420)"))

    def stop(self):
        assert self.server.stop() == [], "every server process ends"


def blocks(raw):
    """(word bytes, byte area) of every block of a reply, following its AndX links."""
    out = []
    at = 32
    while True:
        count = raw[at]
        words = raw[at + 1:at + 1 + 2 * count]
        size = struct.unpack_from("<H", raw, at + 1 + 2 * count)[0]
        data = raw[at + 3 + 2 * count:at + 3 + 2 * count + size]
        out.append((words, data))
        if count < 2 or words[0] == 0xFF or len(out) > 4:
            return out
        at = struct.unpack_from("<H", words, 2)[0]


class Client(d.Raw):
    """One impacket connection and the raw requests of these tests."""

    def __init__(self):
        self.conn = d.connect(USER, PASSWORD)
        super().__init__(self.conn, SHARE)

    def exchange(self, *commands):
        """Sends the commands as one request (an AndX chain) and returns
        (error, raw reply)."""
        packet = smb.NewSMBPacket()
        packet["Tid"] = self.tid
        for command in commands:
            packet.addCommand(command)
        self.s.sendSMB(packet)
        answer = self.s.recvSMB()
        return (answer["ErrorClass"], answer["ErrorCode"]), answer.getData()

    @staticmethod
    def nt_create(name, access=GENERIC_READ, disposition=FILE_OPEN, options=0, attributes=0):
        p = smb.SMBNtCreateAndX_Parameters()
        p["FileNameLength"] = len(name)
        p["CreateFlags"] = 0
        p["AccessMask"] = access
        p["FileAttributes"] = attributes
        p["ShareAccess"] = SHARE_READ_WRITE
        p["Disposition"] = disposition
        p["CreateOptions"] = options
        p["Impersonation"] = 2
        d = smb.SMBNtCreateAndX_Data(flags=0)
        d["FileName"] = name
        command = smb.SMBCommand(smb.SMB.SMB_COM_NT_CREATE_ANDX)
        command["Parameters"], command["Data"] = p, d
        return command

    @staticmethod
    def open_andx(name, attributes=0, function=0x01):
        p = smb.SMBOpenAndX_Parameters()
        p["Flags"] = 0
        p["DesiredAccess"] = 0x0042
        p["SearchAttributes"] = 0x16
        p["FileAttributes"] = attributes
        p["CreationTime"] = 0
        p["OpenMode"] = function
        p["AllocationSize"] = 0
        d = smb.SMBOpenAndX_Data(flags=0)
        d["FileName"] = name
        command = smb.SMBCommand(smb.SMB.SMB_COM_OPEN_ANDX)
        command["Parameters"], command["Data"] = p, d
        return command

    @staticmethod
    def read_andx(fid, count=64):
        p = smb.SMBReadAndX_Parameters()
        p["Fid"] = fid
        p["Offset"] = 0
        p["MaxCount"] = count
        p["MinCount"] = count
        p["_reserved"] = 0
        p["Remaining"] = 0
        p["HighOffset"] = 0
        command = smb.SMBCommand(smb.SMB.SMB_COM_READ_ANDX)
        command["Parameters"], command["Data"] = p, b""
        return command

    @staticmethod
    def raw(code, words=b"", data=b""):
        command = smb.SMBCommand(code)
        command["Parameters"], command["Data"] = words, data
        return command

    def create(self, name, **kw):
        """(error, fid, create action, attributes) of an NT create."""
        error, raw = self.exchange(self.nt_create(name, **kw))
        if error != (0, 0):
            return error, None, None, None
        words = blocks(raw)[0][0]
        fid, action = struct.unpack_from("<HI", words, 5)
        attributes = struct.unpack_from("<I", words, 43)[0]
        return error, fid, action, attributes

    def read(self, fid):
        error, raw = self.exchange(self.read_andx(fid))
        assert error == (0, 0), error
        return read_data(raw, blocks(raw)[0][0])

    def close(self, fid):
        self.s.close(self.tid, fid)

    def end(self):
        self.conn.close()


def read_data(raw, words):
    count, offset = struct.unpack_from("<HH", words, 10)
    return raw[offset:offset + count]


def test_chained_read_reads_the_file_just_opened():
    setup = Setup()
    (setup.root / "other.txt").write_bytes(b"OTHER")
    (setup.root / "wanted.txt").write_bytes(b"WANTED")
    c = Client()
    error, other, _, _ = c.create("other.txt")
    assert error == (0, 0), error
    # The READ names the other file (and FID 0): the chain's open decides.
    for opener in (c.nt_create("wanted.txt"), c.open_andx("wanted.txt")):
        for named in (0, other):
            error, raw = c.exchange(opener, c.read_andx(named))
            assert error == (0, 0), (opener.command, named, error)
            first, second = blocks(raw)
            at = 5 if opener.command == smb.SMB.SMB_COM_NT_CREATE_ANDX else 4
            fid = struct.unpack_from("<H", first[0], at)[0]
            assert fid != other
            assert read_data(raw, second[0]) == b"WANTED", (opener.command, named, read_data(raw, second[0]))
            c.close(fid)
    assert c.read(other) == b"OTHER"
    c.end()
    setup.stop()


def test_unknown_commands_are_answered_and_the_connection_stays():
    setup = Setup()
    (setup.root / "kept.txt").write_bytes(b"KEPT")
    c = Client()
    _, fid, _, _ = c.create("kept.txt")
    error, _ = c.exchange(c.raw(NT_RENAME, struct.pack("<HHI", 0x16, 0x103, 0),
                                b"\x04kept.txt\0\x04moved.txt\0"))
    assert error == ERRBADCMD, error
    # An unknown TRANSACTION2 subcommand likewise.
    t = smb.SMBTransaction2_Parameters()
    t["TotalParameterCount"] = t["TotalDataCount"] = t["ParameterCount"] = t["DataCount"] = 0
    t["MaxParameterCount"], t["MaxDataCount"], t["MaxSetupCount"] = 10, 100, 0
    t["Flags"], t["Timeout"], t["ParameterOffset"], t["DataOffset"] = 0, 0, 0, 0
    t["SetupCount"], t["Setup"] = 1, struct.pack("<H", 0x20)
    error, _ = c.exchange(c.raw(smb.SMB.SMB_COM_TRANSACTION2, t, b"\0\0\0"))
    assert error == ERRBADFUNC, error
    assert (setup.root / "kept.txt").exists() and not (setup.root / "moved.txt").exists()
    assert c.read(fid) == b"KEPT"
    c.close(fid)
    c.end()
    setup.stop()


def test_nt_creates_without_data_access_create_and_report_their_action():
    setup = Setup()
    c = Client()
    for name, access in (("maximum.txt", MAXIMUM_ALLOWED), ("attributes.txt", READ_ATTRIBUTES)):
        error, fid, action, _ = c.create(name, access=access, disposition=FILE_OPEN_IF)
        assert error == (0, 0), (name, error)
        assert action & 0xFFFF == CREATED, (name, action)
        assert (setup.root / name).is_file(), name
        c.close(fid)
        error, fid, action, _ = c.create(name, access=access, disposition=FILE_OPEN_IF)
        assert error == (0, 0) and action & 0xFFFF == OPENED, (name, error, action)
        c.close(fid)
    # MAXIMUM_ALLOWED gives writing where the user may write.
    error, fid, _, _ = c.create("maximum.txt", access=MAXIMUM_ALLOWED, disposition=FILE_OPEN)
    assert error == (0, 0), error
    c.s.write_andx(c.tid, fid, b"written", 0)
    c.close(fid)
    assert (setup.root / "maximum.txt").read_bytes() == b"written"

    # The directory option makes a directory, with OPEN_IF as with CREATE.
    for name, disposition in (("made-if", FILE_OPEN_IF), ("made", FILE_CREATE)):
        error, fid, action, attributes = c.create(name, access=MAXIMUM_ALLOWED, disposition=disposition,
                                                  options=DIRECTORY_OPTION)
        assert error == (0, 0), (name, error)
        assert action & 0xFFFF == CREATED and attributes & 0x10, (name, action, attributes)
        assert (setup.root / name).is_dir(), name
        c.close(fid)
    error, fid, action, _ = c.create("made-if", disposition=FILE_OPEN_IF, options=DIRECTORY_OPTION)
    assert error == (0, 0) and action & 0xFFFF == OPENED, (error, action)
    c.close(fid)
    c.end()
    setup.stop()


def test_create_attributes_names_and_trailing_dots():
    setup = Setup()
    c = Client()
    # Read-only and hidden as the share maps them (no write bits; read by others).
    error, fid, action, attributes = c.create("marked.txt", disposition=FILE_CREATE, attributes=0x03)
    assert error == (0, 0) and action == CREATED, (error, action)
    assert attributes & 0x03 == 0x03, attributes
    c.close(fid)
    mode = stat.S_IMODE(os.stat(setup.root / "marked.txt").st_mode)
    assert mode & 0o222 == 0 and mode & 0o004, oct(mode)
    error, raw = c.exchange(c.open_andx("old.txt", attributes=0x01, function=0x10))
    assert error == (0, 0), error
    c.close(struct.unpack_from("<H", blocks(raw)[0][0], 4)[0])
    assert stat.S_IMODE(os.stat(setup.root / "old.txt").st_mode) & 0o222 == 0

    # Characters no name may hold.
    for name in ("a|b.txt", "a:b", "what?.txt", "dir*\\x"):
        error, _, _, _ = c.create(name, disposition=FILE_OPEN_IF)
        assert error == ERRINVALIDNAME, (name, error)
    error, _ = c.exchange(c.raw(smb.SMB.SMB_COM_CHECK_DIRECTORY, b"", b"\x04a<b\0"))
    assert error == ERRINVALIDNAME, error

    # A name made with trailing dots is found by that name and by the bare one.
    error, fid, action, _ = c.create("dots..", disposition=FILE_CREATE)
    assert error == (0, 0) and action == CREATED, (error, action)
    c.close(fid)
    assert (setup.root / "dots").is_file()
    for name in ("dots..", "dots.", "dots"):
        error, fid, action, _ = c.create(name, disposition=FILE_OPEN)
        assert error == (0, 0) and action == OPENED, (name, error, action)
        c.close(fid)
    c.end()
    setup.stop()


if __name__ == "__main__":
    qlntest.main([test_chained_read_reads_the_file_just_opened,
                  test_unknown_commands_are_answered_and_the_connection_stays,
                  test_nt_creates_without_data_access_create_and_report_their_action,
                  test_create_attributes_names_and_trailing_dots])
