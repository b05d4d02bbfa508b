"""Files past 4 GiB on a disk share: smbclient puts and gets a sparse 4.4 GiB
file byte for byte, with markers on both sides of the 4 GiB line where a
32-bit offset would wrap; Samba's client library (libsmbclient) reads the
marker past 4 GiB at its offset and sees the full size; and two impacket
clients' large-file byte-range locks above 4 GiB conflict on one range and
not on ranges 4 GiB apart, through the lock daemon. End-of-file and
allocation sizes past 4 GiB set by handle take effect and are reported in
full, and saturated in 32-bit fields."""
import os
import shutil
import struct

import smbc
from impacket import smb

import qlntest
from clients_basic import ERRLOCK, PASSWORD, SHARE, UID, USER, Session, Setup, check_lock_cases, listing
from libsmbclient_workload import library_config

GIB = 1 << 30
SIZE = int(4.4 * GIB)
PAST_4GIB = (1 << 32) + 123457
# A write wrapped at 4 GiB lands on the first marker; one straddles the line.
MARKERS = {0: os.urandom(24), (1 << 32) - 8: os.urandom(16), PAST_4GIB: os.urandom(32), SIZE - 16: os.urandom(16)}
# Every copy of the file whose zero pages go through SMB takes real blocks;
# the sparse source too on a file system without holes.
NEEDED = 3 * (SIZE + GIB // 10)
LARGE_FILES = 0x10
INFO_STANDARD, QUERY_STANDARD, SET_ALLOCATION, SET_END_OF_FILE = 0x001, 0x102, 0x103, 0x104


def write_markers(path):
    with open(path, "r+b") as f:
        for at, data in MARKERS.items():
            f.seek(at)
            f.write(data)


def markers_of(path):
    with open(path, "rb") as f:
        return {at: os.pread(f.fileno(), len(data), at) for at, data in MARKERS.items()}


def same_bytes(a, b):
    """cmp's verdict, without reading 4.4 GiB into memory here."""
    r = qlntest.run(["cmp", str(a), str(b)], timeout=300)
    return r.returncode == 0, r.stdout + r.stderr


def test_file_past_4gib_round_trips():
    setup = Setup()
    free = shutil.disk_usage(setup.work).free
    if free < NEEDED:
        print(f"SKIP: {free / GIB:.1f} GiB free under {setup.work}, the 4.4 GiB round trip needs "
              f"{NEEDED / GIB:.1f} GiB")
        setup.stop()
        return
    source = setup.local / "big.bin"
    on_share = setup.root / "big.bin"
    back = setup.local / "back.bin"
    try:
        with open(source, "wb") as f:
            f.truncate(SIZE)
        write_markers(source)

        out = setup.smbclient("put big.bin", timeout=900)
        assert "NT_STATUS" not in out, out
        assert on_share.stat().st_size == SIZE, (on_share.stat().st_size, out)
        assert markers_of(on_share) == MARKERS, "no marker overwritten by a wrapped offset"
        same, why = same_bytes(source, on_share)
        assert same, why
        # The directory search reports the full 64-bit size.
        assert listing(setup.smbclient("ls big.bin"))["big.bin"][1] == SIZE

        out = setup.smbclient("get big.bin back.bin", timeout=900)
        assert "NT_STATUS" not in out, out
        assert back.stat().st_size == SIZE, (back.stat().st_size, out)
        assert markers_of(back) == MARKERS
        same, why = same_bytes(on_share, back)
        assert same, why
        back.unlink()

        # libsmbclient: the size from the path query, the marker at its offset.
        library_config()
        ctx = smbc.Context()
        ctx.functionAuthData = lambda server, share, workgroup, user, password: ("WORKGROUP", USER, PASSWORD)
        ctx.port = 139
        url = f"smb://127.0.0.1/{SHARE}/big.bin"
        assert ctx.stat(url)[6] == SIZE
        f = ctx.open(url)
        assert f.seek(PAST_4GIB) == PAST_4GIB
        assert f.read(len(MARKERS[PAST_4GIB])) == MARKERS[PAST_4GIB]
        f.close()
        del ctx
    finally:
        for path in (source, on_share, back):
            path.unlink(missing_ok=True)
    setup.stop()


def large_locking(session, fid, unlocks=(), locks=()):
    """LOCKING_ANDX with the large-file flag: 64-bit (offset, length) ranges."""
    parameters = struct.pack("<BBHHBBIHH", 0xFF, 0, 0, fid, LARGE_FILES, 0, 0, len(unlocks), len(locks))
    ranges = b"".join(struct.pack("<HHIIII", os.getpid() & 0xFFFF, 0, o >> 32, o & 0xFFFFFFFF, n >> 32,
                                  n & 0xFFFFFFFF) for o, n in (*unlocks, *locks))
    return session.request(smb.SMB.SMB_COM_LOCKING_ANDX, parameters, ranges)[0]


def read64(session, fid, offset, count):
    """A 12-word READ_ANDX, whose high offset impacket's own call cannot send;
    0 or the error."""
    parameters = struct.pack("<BBHHIHHIHI", 0xFF, 0, 0, fid, offset & 0xFFFFFFFF, count, count, 0, 0,
                             offset >> 32)
    return session.request(smb.SMB.SMB_COM_READ_ANDX, parameters)[0]


def test_locks_above_4gib_between_two_clients():
    setup = Setup()
    with open(setup.root / "wide.bin", "wb") as f:
        f.truncate((1 << 34) + 4096)
    os.chown(setup.root / "wide.bin", UID, UID)
    first = Session()
    second = Session()
    share_all = smb.FILE_SHARE_READ | smb.FILE_SHARE_WRITE
    rw = smb.FILE_READ_DATA | smb.FILE_WRITE_DATA
    fid1 = first.open("wide.bin", rw, share_all)
    fid2 = second.open("wide.bin", rw, share_all)
    high = (1 << 32) + 100
    # One range past 4 GiB, one across the 4 GiB line, one with a length
    # past 32 bits.
    assert large_locking(first, fid1, locks=[(high, 10)]) == 0
    assert large_locking(first, fid1, locks=[((1 << 32) - 5, 10)]) == 0
    assert large_locking(first, fid1, locks=[(1 << 34, (1 << 32) + 1)]) == 0

    cases = [  # (what, the second client's attempt, refused?)
        ("same range above 4 GiB", lambda: large_locking(second, fid2, locks=[(high, 10)]), True),
        ("overlapping its end", lambda: large_locking(second, fid2, locks=[(high + 9, 5)]), True),
        ("across the 4 GiB line", lambda: large_locking(second, fid2, locks=[((1 << 32) + 2, 1)]), True),
        ("inside the long length's high part", lambda: large_locking(second, fid2, locks=[(5 << 32, 1)]), True),
        ("read in the range above 4 GiB", lambda: read64(second, fid2, high, 10), True),
        ("same range 4 GiB lower", lambda: large_locking(second, fid2, locks=[(100, 10)]), False),
        ("same range 4 GiB higher", lambda: large_locking(second, fid2, locks=[(high + (1 << 32), 10)]), False),
        ("just past the long length", lambda: large_locking(second, fid2, locks=[((5 << 32) + 1, 1)]), False),
        ("just before 4 GiB + 100", lambda: large_locking(second, fid2, locks=[(high - 10, 10)]), False),
        ("read in the range 4 GiB lower", lambda: read64(second, fid2, 100, 10), False),
    ]
    check_lock_cases(cases)

    # The holder unlocks by the same 64-bit range; then the other may lock it.
    assert large_locking(second, fid2, unlocks=[(high, 10)]) != 0, "not the second client's lock"
    assert large_locking(first, fid1, unlocks=[(high, 10)]) == 0
    assert large_locking(second, fid2, locks=[(high, 10)]) == 0
    assert read64(first, fid1, high, 10) in ERRLOCK
    first.close()
    second.close()
    setup.stop()


def trans2(session, subcommand, parameters, data=b""):
    """One TRANSACTION2 request on the session's tree; the error or 0 and
    the answer's data block."""
    session.s.send_trans2(session.tid, subcommand, "\x00", parameters, data)
    answer = session.s.recvSMB()
    if answer["ErrorCode"] != 0 or answer["ErrorClass"] != 0:
        return (answer["ErrorClass"], answer["ErrorCode"]), b""
    command = smb.SMBCommand(answer["Data"][0])
    words = smb.SMBTransaction2Response_Parameters(command["Parameters"])
    return 0, command["Data"][words["DataOffset"] - 55:][:words["DataCount"]]


def test_sizes_past_4gib_set_and_reported():
    setup = Setup()
    (setup.root / "grow.bin").write_bytes(b"x")
    os.chown(setup.root / "grow.bin", UID, UID)
    client = Session()
    fid = client.open("grow.bin", smb.FILE_READ_DATA | smb.FILE_WRITE_DATA, 0)

    def set_level(level, value):
        return trans2(client, smb.SMB.TRANS2_SET_FILE_INFORMATION, struct.pack("<HHH", fid, level, 0),
                      struct.pack("<Q", value))[0]

    def query(level):
        error, block = trans2(client, smb.SMB.TRANS2_QUERY_FILE_INFORMATION, struct.pack("<HH", fid, level))
        assert error == 0, (level, error)
        return block

    big = (5 << 32) + 7
    assert set_level(SET_END_OF_FILE, big) == 0
    assert (setup.root / "grow.bin").stat().st_size == big
    assert struct.unpack_from("<Q", query(QUERY_STANDARD), 8)[0] == big
    # The 32-bit size of the old level saturates rather than wraps to 7.
    assert struct.unpack_from("<I", query(INFO_STANDARD), 12)[0] == 0xFFFFFFFF
    # An allocation below the end cuts the file there.
    assert set_level(SET_ALLOCATION, (1 << 32) + 3) == 0
    assert (setup.root / "grow.bin").stat().st_size == (1 << 32) + 3
    assert struct.unpack_from("<Q", query(QUERY_STANDARD), 8)[0] == (1 << 32) + 3
    # The search reports the 64-bit size too.
    assert listing(setup.smbclient("ls grow.bin"))["grow.bin"][1] == (1 << 32) + 3
    client.close()
    setup.stop()


if __name__ == "__main__":
    qlntest.main([test_locks_above_4gib_between_two_clients, test_sizes_past_4gib_set_and_reported,
                  test_file_past_4gib_round_trips])
