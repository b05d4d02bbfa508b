"""TRANS2 replies of qlnd as impacket and smbclient read them: a long
listing paged with the continue flag ends and names every file once;
extended attributes the share cannot keep are refused and leave the file
alone; the allocation level of QUERY_FS_INFORMATION, the stream level and
the name levels parse; a handle query sees the file as it is now; the
volume serial of every level stays the same while the share changes, across
connections and a restart, and two shares whose roots were made in the same
second have serials of their own; a handle opened to read sets no times
while one opened to write or to write attributes does. The last two are
checked against Samba's smbd beside qlnd as well."""
import os
import re
import struct
import subprocess
import time

from impacket import smb
from impacket.smbconnection import SMB_DIALECT, SMBConnection

import disk_shares as d
import smbd_peer

ERREASNOTSUPPORTED = (1, 282)
CONTINUE = 0x08
CREATE_DIRECTORY = 13
QUERY_FILE_NAME_INFO, QUERY_FILE_STREAM_INFO = 0x104, 0x109
# One EA "user.a" = "xyz": the list's length (which counts itself), flags,
# name length, value length, the name with its NUL, the value.
ONE_EA = struct.pack("<IBBH", 4 + 4 + 7 + 3, 0, 6, 3) + b"user.a\0xyz"


def trans2(raw, subcommand, parameters, data=b"", max_data=8000):
    """One TRANSACTION2 request with the client's data limit."""
    return raw.trans2(subcommand, parameters, data, max_data)


def entries(block, count):
    """The names of level-0x104 entries, walked by their next-entry offsets."""
    names = []
    for _ in range(count):
        record = smb.SMBFindFileBothDirectoryInfo(flags=0, data=block)
        names.append(record["FileName"].decode("cp437"))
        block = block[record["NextEntryOffset"]:]
    return names


def test_long_listing_paged_with_the_continue_flag():
    root = d.share_dir()
    made = sorted(f"file{i:03}.txt" for i in range(600))
    for name in made:
        (root / name).write_text("x")
    server = d.start(d.share("share", root))
    c = d.connect("root", "rootpw")
    raw = d.Raw(c, "share")
    # Ten asked for, about six fit: the rest of each reply is left out and
    # must come in the next one.
    for flags, what in ((CONTINUE, "continue flag"), (0, "resume key 0 and no name")):
        first = struct.pack("<HHHHI", 0x16, 10, smb.SMB_FIND_CLOSE_AT_EOS, 0x104, 0) + b"\\*\0"
        error, params, block = trans2(raw, smb.SMB.TRANS2_FIND_FIRST2, first, max_data=700)
        assert error == (0, 0), error
        sid, count, end = struct.unpack("<HHH", params[:6])
        seen = entries(block, count)
        steps = 1
        while not end and steps < 400:
            assert 0 < count < 10, (what, count)
            nxt = struct.pack("<HHHIH", sid, 10, 0x104, 0, flags | smb.SMB_FIND_CLOSE_AT_EOS) + b"\0"
            error, params, block = trans2(raw, smb.SMB.TRANS2_FIND_NEXT2, nxt, max_data=700)
            assert error == (0, 0), (what, error)
            count, end = struct.unpack("<HH", params[:4])
            seen += entries(block, count)
            steps += 1
        assert end, (what, steps)
        assert sorted(n for n in seen if n not in (".", "..")) == made, (what, len(seen))
        assert steps < 200, (what, steps)
    c.close()
    out = d.smbclient("share", "root%rootpw", "ls")
    assert set(made) <= set(d.listing(out)), out[-300:]
    assert server.stop() == []


def test_eas_refused_and_the_file_left_alone():
    root = d.share_dir()
    target = root / "target.txt"
    target.write_text("data")
    os.utime(target, (1600000000, 1500000000))
    server = d.start(d.share("share", root))
    c = d.connect("root", "rootpw")
    raw = d.Raw(c, "share")
    error, _, _ = trans2(raw, smb.SMB.TRANS2_SET_PATH_INFORMATION, struct.pack("<HI", 2, 0) + b"target.txt\0", ONE_EA)
    assert error == ERREASNOTSUPPORTED, error
    fid = c.openFile(raw.tid, "target.txt", desiredAccess=0x12019F)
    error, _, _ = trans2(raw, smb.SMB.TRANS2_SET_FILE_INFORMATION, struct.pack("<HHH", fid, 2, 0), ONE_EA)
    assert error == ERREASNOTSUPPORTED, error
    # An empty list asks for nothing and changes nothing.
    error, params, _ = trans2(raw, smb.SMB.TRANS2_SET_FILE_INFORMATION, struct.pack("<HHH", fid, 2, 0),
                              struct.pack("<I", 4))
    assert error == (0, 0) and params == b"\0\0", error
    c.closeFile(raw.tid, fid)
    status = os.stat(target)
    assert (status.st_atime, status.st_mtime) == (1600000000, 1500000000), (status.st_atime, status.st_mtime)
    assert target.read_text() == "data"

    error, _, _ = trans2(raw, CREATE_DIRECTORY, b"\0\0\0\0with eas\0", ONE_EA)
    assert error == ERREASNOTSUPPORTED, error
    assert not (root / "with eas").exists()
    error, _, _ = trans2(raw, CREATE_DIRECTORY, b"\0\0\0\0plain\0")
    assert error == (0, 0) and (root / "plain").is_dir(), error
    c.close()
    assert server.stop() == []


def test_fs_allocation_streams_names_and_current_times():
    root = d.share_dir()
    (root / "Sub Dir").mkdir()
    target = root / "Sub Dir" / "MixedCase.Txt"
    target.write_bytes(b"x" * 5000)
    server = d.start(d.share("share", root))
    c = d.connect("root", "rootpw")
    raw = d.Raw(c, "share")

    error, _, block = trans2(raw, smb.SMB.TRANS2_QUERY_FS_INFORMATION, struct.pack("<H", 1))
    assert error == (0, 0) and len(block) == 18, (error, block.hex())
    fs_id, sectors, units, available, sector_bytes = struct.unpack("<IIIIH", block)
    vfs = os.statvfs(root)
    assert sectors * sector_bytes * units >= vfs.f_frsize * vfs.f_blocks * 0.9, (sectors, sector_bytes, units)
    assert 0 < available <= units, (available, units)

    # The name as stored, whatever the spelling asked for.
    asked = struct.pack("<HI", QUERY_FILE_NAME_INFO, 0) + b"\\SUB DIR\\mixedcase.txt\0"
    error, _, block = trans2(raw, smb.SMB.TRANS2_QUERY_PATH_INFORMATION, asked)
    length = struct.unpack("<I", block[:4])[0]
    assert error == (0, 0) and block[4:4 + length] == b"\\Sub Dir\\MixedCase.Txt", (error, block)

    # The one stream is the data stream (smbclient's allinfo asks a level
    # the share does not serve; its other lines still come).
    error, _, block = trans2(raw, smb.SMB.TRANS2_QUERY_PATH_INFORMATION,
                             struct.pack("<HI", QUERY_FILE_STREAM_INFO, 0) + b"sub dir\\mixedcase.txt\0")
    assert error == (0, 0), error
    following, length, size = struct.unpack("<IIQ", block[:16])
    assert (following, size, block[24:24 + length]) == (0, 5000, b"::$DATA"), block
    out = d.smbclient("share", "root%rootpw", 'allinfo "sub dir\\mixedcase.txt"')
    assert "write_time:" in out and "altname:" in out, out

    # A handle query reads the file as it is now, as a path query does.
    fid = c.openFile(raw.tid, "Sub Dir\\MixedCase.Txt", desiredAccess=0x80)
    os.utime(target, (1600000000, 1500000000))
    error, _, block = trans2(raw, smb.SMB.TRANS2_QUERY_FILE_INFORMATION, struct.pack("<HH", fid, 0x101))
    assert error == (0, 0), error
    info = smb.SMBQueryFileBasicInfo(block)
    to_unix = lambda t: (t - 116444736000000000) // 10000000  # noqa: E731
    assert (to_unix(info["LastAccessTime"]), to_unix(info["LastWriteTime"])) == (1600000000, 1500000000), info
    # So does the core one (QUERY_INFORMATION2): the write date is in 2017.
    error, answer = raw.request(smb.SMB.SMB_COM_QUERY_INFORMATION2, struct.pack("<H", fid), b"")
    assert error == (0, 0), error
    write_date = struct.unpack_from("<H", answer["Parameters"], 8)[0]
    assert (write_date >> 9) + 1980 == 2017, hex(write_date)
    c.closeFile(raw.tid, fid)
    c.close()
    assert server.stop() == []


VOLUME_LEVELS = (1, 2, 0x102)  # level 1 gives it as the file-system id


def volume_serials(raw):
    found = {}
    for level in VOLUME_LEVELS:
        error, _, block = trans2(raw, smb.SMB.TRANS2_QUERY_FS_INFORMATION, struct.pack("<H", level))
        assert error == (0, 0), (level, error)
        found[level] = struct.unpack_from("<I", block, 8 if level == 0x102 else 0)[0]
    return found


def smbclient_serial():
    out = d.smbclient("share", "root%rootpw", "volume")
    found = re.search(r"serial number 0x([0-9a-f]+)", out)
    assert found, out
    return int(found.group(1), 16)


def test_volume_serial_stays_while_the_share_changes():
    root = d.share_dir()
    (root / "old.txt").write_text("x")
    server = d.start(d.share("share", root))
    serial = smbclient_serial()
    expected = {level: serial for level in VOLUME_LEVELS}
    raw = d.Raw(d.connect("root", "rootpw"), "share")
    assert volume_serials(raw) == expected
    time.sleep(1.1)  # the root's times now differ from its first ones

    other = d.connect("root", "rootpw")
    tid = other.connectTree("share")
    steps = (("a folder made", lambda: other.createDirectory("share", "made")),
             ("a file made", lambda: other.closeFile(tid, other.createFile(tid, "new.txt"))),
             ("a file renamed", lambda: other.rename("share", "new.txt", "renamed.txt")),
             ("a file deleted", lambda: other.deleteFile("share", "renamed.txt")),
             ("a folder removed", lambda: other.deleteDirectory("share", "made")),
             ("the root's times set", lambda: os.utime(root, (2000000000, 2000000000))))
    for what, change in steps:
        change()
        other.listPath("share", "*")  # a listing moves the root's access time
        assert volume_serials(raw) == expected, (what, volume_serials(raw), serial)
        assert smbclient_serial() == serial, what

    other.close()
    assert server.stop() == []
    assert server.start() == 0, server.output()
    server.wait_ready()
    assert volume_serials(d.Raw(d.connect("root", "rootpw"), "share")) == expected
    assert smbclient_serial() == serial
    assert server.stop() == []


QLND, SMBD = "127.0.0.1", "127.0.0.2"


def connect_at(address):
    c = SMBConnection(remoteName="SERVER", remoteHost=address, sess_port=139, preferredDialect=SMB_DIALECT)
    c.login("root", "rootpw")
    return c


def smbclient_serial_at(address, share_name):
    r = d.qlntest.run(["smbclient", f"//SERVER/{share_name}", "-I", address, "-U", "root%rootpw",
                       *d.SMBCLIENT_NT1, "-c", "volume"], timeout=120)
    found = re.search(r"serial number 0x([0-9a-f]+)", r.stdout + r.stderr)
    assert found, (address, share_name, r.stdout + r.stderr)
    return int(found.group(1), 16)


def birth_seconds(path):
    """The birth time in seconds as statx gives it; 0 where the file system keeps none."""
    out = subprocess.run(["stat", "-c", "%W", str(path)], capture_output=True, text=True, check=True).stdout
    return int(out.strip())


def roots_born_in_one_second():
    """Two share roots whose birth times fall in the same second (where the
    file system keeps them): made one after the other, again when a second
    boundary fell between them."""
    for _ in range(50):
        one, two = d.share_dir(), d.share_dir()
        if birth_seconds(one) == birth_seconds(two):
            return one, two
    raise AssertionError("no two roots made within one second")


def serials_of_both_shares(address):
    """Each share's serial, the same at the volume levels and through
    smbclient (and, on qlnd, as the file-system id of level 1)."""
    found = {}
    for name in ("one", "two"):
        c = connect_at(address)
        levels = volume_serials(d.Raw(c, name))
        c.close()
        if address == SMBD:
            del levels[1]  # smbd gives another number there
        assert len(set(levels.values())) == 1, (address, name, levels)
        found[name] = levels[2]
        assert smbclient_serial_at(address, name) == found[name], (address, name)
    return found


def test_roots_made_in_one_second_have_their_own_serials():
    one, two = roots_born_in_one_second()
    shares = {"one": one, "two": two}
    peer = smbd_peer.Smbd("root", "rootpw", shares, address=SMBD).start()
    first = serials_of_both_shares(SMBD)
    assert first["one"] != first["two"], first
    peer.stop()

    server = d.start(d.share("one", one) + d.share("two", two))
    first = serials_of_both_shares(QLND)
    assert first["one"] != first["two"], (first, birth_seconds(one))
    # The same on a new connection and after a restart.
    assert serials_of_both_shares(QLND) == first
    assert server.stop() == []
    assert server.start() == 0, server.output()
    server.wait_ready()
    assert serials_of_both_shares(QLND) == first
    assert server.stop() == []


FILE_READ_DATA, FILE_WRITE_DATA, FILE_READ_ATTRIBUTES = 0x1, 0x2, 0x80
FILE_WRITE_ATTRIBUTES, GENERIC_WRITE = 0x100, 0x40000000
ACCESS_DENIED = {QLND: (1, 5), SMBD: (0x22, 0xC000)}  # ERRDOS/ERRnoaccess, STATUS_ACCESS_DENIED
SET_FILE_BASIC_INFO, FILE_BASIC_INFORMATION = 0x101, 1004
UNIX_EPOCH_IN_DCE = 116444736000000000


def basic_info(write_seconds):
    """Both basic levels: creation, access, write and change times (0 keeps
    one), the attributes (0 keeps them) and four reserved bytes."""
    return struct.pack("<QQQQII", 0, 0, write_seconds * 10000000 + UNIX_EPOCH_IN_DCE, 0, 0, 0)


def handle_times(address, root):
    """What a handle of each kind does to the write time of target.txt."""
    target = root / "target.txt"
    target.write_text("data")
    os.utime(target, (1600000000, 1500000000))
    c = connect_at(address)
    raw = d.Raw(c, "share")
    written = 1500000000
    kinds = [(FILE_READ_DATA | FILE_READ_ATTRIBUTES, False), (GENERIC_WRITE, True), (FILE_WRITE_ATTRIBUTES, True)]
    if address == QLND:
        kinds.append((FILE_READ_DATA | FILE_WRITE_DATA, True))  # smbd asks for write-attributes access itself
    for access, sets in kinds:
        fid = c.openFile(raw.tid, "target.txt", desiredAccess=access)
        for level in (SET_FILE_BASIC_INFO, FILE_BASIC_INFORMATION):
            wanted = written + 86400
            error, _, _ = trans2(raw, smb.SMB.TRANS2_SET_FILE_INFORMATION, struct.pack("<HHH", fid, level, 0),
                                 basic_info(wanted))
            if sets:
                assert error == (0, 0), (address, hex(access), level, error)
                written = wanted
            else:
                assert error == ACCESS_DENIED[address], (address, hex(access), level, error)
            assert os.stat(target).st_mtime == written, (address, hex(access), level, os.stat(target).st_mtime)
        c.closeFile(raw.tid, fid)
    assert target.read_text() == "data"
    c.close()


def test_a_handle_opened_to_read_sets_no_times():
    root = d.share_dir()
    peer = smbd_peer.Smbd("root", "rootpw", {"share": root}, address=SMBD).start()
    handle_times(SMBD, root)
    peer.stop()
    server = d.start(d.share("share", root))
    handle_times(QLND, root)
    assert server.stop() == []


if __name__ == "__main__":
    d.qlntest.main([test_long_listing_paged_with_the_continue_flag, test_eas_refused_and_the_file_left_alone,
                    test_fs_allocation_streams_names_and_current_times,
                    test_volume_serial_stays_while_the_share_changes,
                    test_roots_made_in_one_second_have_their_own_serials, test_a_handle_opened_to_read_sets_no_times])
