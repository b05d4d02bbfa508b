"""Work in progress is never deleted or moved under a client: while one
client holds a file open with data access and without sharing delete, other
clients (each in its own session engine, so only qlnlockd knows of the open)
and the holder's own requests by name can neither delete nor rename it, nor
rename a directory above it; once the file is closed they can. An open that
shares delete lets the file be renamed, and one of the file's security alone
lets it be renamed and deleted."""
import os

from impacket import smb

import qlnd_helpers as h
import qlntest
from clients_basic import ERRBADSHARE, ERRNOACCESS, UID, Session, Setup, refusal

SHARE = "data"
SHARE_ALL = smb.FILE_SHARE_READ | smb.FILE_SHARE_WRITE | smb.FILE_SHARE_DELETE
SHARE_RW = smb.FILE_SHARE_READ | smb.FILE_SHARE_WRITE
GENERIC_READ_FILE = 0x120089  # read data, attributes and EAs, READ_CONTROL, SYNCHRONIZE
READ_CONTROL = 0x20000
DELETE = 0x10000
READ_ATTRIBUTES = 0x80
RW = smb.FILE_READ_DATA | smb.FILE_WRITE_DATA


def test_open_files_are_not_deleted_or_moved():
    setup = Setup()
    holder = Session()
    other = Session()
    assert holder.engine() != other.engine(), "each client has its own engine"

    held = holder.open("hello.txt", RW, SHARE_RW)
    holder.conn.writeFile(holder.tid, held, b"HELLO", 0)
    inner = holder.open("sub\\inner.txt", smb.FILE_READ_DATA, SHARE_ALL)

    cases = [  # (what, attempt, refusals it may give)
        ("delete", lambda: other.conn.deleteFile(SHARE, "hello.txt"), ERRBADSHARE),
        ("rename", lambda: other.conn.rename(SHARE, "hello.txt", "moved.txt"), ERRBADSHARE),
        ("move into a directory", lambda: other.conn.rename(SHARE, "hello.txt", "keep\\hello.txt"), ERRBADSHARE),
        ("rename the directory above", lambda: other.conn.rename(SHARE, "sub", "sub2"), ERRNOACCESS),
        # The holder's own second request by name is another open's too.
        ("delete by its holder", lambda: holder.conn.deleteFile(SHARE, "hello.txt"), ERRBADSHARE),
    ]
    for what, attempt, refusals in cases:
        assert refusal(attempt) in refusals, what
    # smbclient, a third client in a third engine.
    out = setup.smbclient("del hello.txt; rename hello.txt moved.txt; rename sub sub2")
    assert out.count("NT_STATUS_SHARING_VIOLATION") == 2 and "NT_STATUS_ACCESS_DENIED" in out, out
    assert (setup.root / "hello.txt").read_bytes() == b"HELLO world\n"
    assert (setup.root / "sub" / "inner.txt").read_bytes() == b"inner\n"
    assert not (setup.root / "moved.txt").exists() and not (setup.root / "sub2").exists()

    # The holder works on undisturbed, then lets go.
    holder.conn.writeFile(holder.tid, held, b"!", 11)
    holder.conn.closeFile(holder.tid, held)
    holder.conn.closeFile(holder.tid, inner)
    other.conn.rename(SHARE, "sub", "sub2")
    other.conn.rename(SHARE, "hello.txt", "moved.txt")
    assert (setup.root / "moved.txt").read_bytes() == b"HELLO world!"
    assert (setup.root / "sub2" / "inner.txt").read_bytes() == b"inner\n"
    out = setup.smbclient("del moved.txt")
    assert "NT_STATUS" not in out, out
    assert not (setup.root / "moved.txt").exists()
    holder.close()
    other.close()
    setup.stop()


def test_a_closed_engine_holds_nothing():
    setup = Setup()
    holder = Session()
    holder.open("data.bin", RW, SHARE_RW)
    other = Session()
    assert refusal(other.conn.deleteFile, SHARE, "data.bin") in ERRBADSHARE
    # The holder's connection ends with the file still open: its engine
    # goes, and the open with it.
    holder.close()
    h.wait_for(lambda: refusal(other.conn.deleteFile, SHARE, "data.bin") is None, 15, "the open to go")
    assert not (setup.root / "data.bin").exists()
    other.close()
    setup.stop()


def test_opens_that_share_delete_let_the_file_go():
    """A rename is refused only by an open with data access that does not
    share delete; a delete (which shares nothing) by every open with data
    access. Opens of the file's security alone hold nothing."""
    setup = Setup()
    holder = Session()
    other = Session()
    cases = [  # (access, share access, the open creates the file, renamed, then deleted)
        (GENERIC_READ_FILE, smb.FILE_SHARE_READ, False, False, False),
        (GENERIC_READ_FILE, smb.FILE_SHARE_READ | smb.FILE_SHARE_DELETE, False, True, False),
        # Created by the open, so the daemon knows of it; security is no data.
        (READ_CONTROL, 0, True, True, True),
    ]
    number = 0
    for access, share, creates, renamed, deleted in cases:
        for asker in (other, holder):
            number += 1
            what = f"access {access:#x} share {share} asked by {'the holder' if asker is holder else 'another'}"
            name, moved = f"case{number}.txt", f"moved{number}.txt"
            if not creates:
                (setup.root / name).write_bytes(b"payload\n")
                os.chown(setup.root / name, UID, UID)
            fid = holder.open(name, access, share, smb.FILE_CREATE if creates else smb.FILE_OPEN)
            error = refusal(asker.conn.rename, SHARE, name, moved)
            if renamed:
                assert error is None, f"{what}: {error}"
                assert (setup.root / moved).exists() and not (setup.root / name).exists(), what
                name = moved
            else:
                assert error in ERRBADSHARE, f"{what}: {error}"
                assert not (setup.root / moved).exists(), what
            if access & smb.FILE_READ_DATA:
                # The open follows the file to its new name.
                assert holder.conn.readFile(holder.tid, fid, 0, 100) == b"payload\n", what
            error = refusal(asker.conn.deleteFile, SHARE, name)
            assert (error is None) if deleted else (error in ERRBADSHARE), f"{what}: {error}"
            assert (setup.root / name).exists() != deleted, what
            holder.conn.closeFile(holder.tid, fid)

    # A delete on close, admitted with DELETE access, is not held up by an
    # open that shares delete, which reads on.
    (setup.root / "doc.txt").write_bytes(b"payload\n")
    os.chown(setup.root / "doc.txt", UID, UID)
    fid = holder.open("doc.txt", GENERIC_READ_FILE, SHARE_ALL)
    doomed = other.conn.openFile(other.tid, "doc.txt", desiredAccess=DELETE | READ_ATTRIBUTES,
                                 shareMode=SHARE_ALL, creationOption=smb.FILE_DELETE_ON_CLOSE)
    other.conn.closeFile(other.tid, doomed)
    assert not (setup.root / "doc.txt").exists()
    assert holder.conn.readFile(holder.tid, fid, 0, 100) == b"payload\n"
    holder.conn.closeFile(holder.tid, fid)
    holder.close()
    other.close()
    setup.stop()

if __name__ == "__main__":
    qlntest.main([test_open_files_are_not_deleted_or_moved, test_a_closed_engine_holds_nothing,
                  test_opens_that_share_delete_let_the_file_go])
