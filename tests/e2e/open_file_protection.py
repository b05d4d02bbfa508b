"""Work in progress is never deleted or moved under a client: while one
client holds a file open, other clients (each in its own session engine, so
only qlnlockd knows of the open) can neither delete nor rename it, nor
rename a directory above it; once the file is closed they can."""
from impacket import smb

import qlnd_helpers as h
import qlntest
from clients_basic import ERRBADSHARE, ERRNOACCESS, Session, Setup, refusal

SHARE = "data"
SHARE_ALL = smb.FILE_SHARE_READ | smb.FILE_SHARE_WRITE | smb.FILE_SHARE_DELETE
RW = smb.FILE_READ_DATA | smb.FILE_WRITE_DATA


def test_open_files_are_not_deleted_or_moved():
    setup = Setup()
    holder = Session()
    other = Session()
    assert holder.engine() != other.engine(), "each client has its own engine"

    held = holder.open("hello.txt", RW, SHARE_ALL)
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
    holder.open("data.bin", RW, SHARE_ALL)
    other = Session()
    assert refusal(other.conn.deleteFile, SHARE, "data.bin") in ERRBADSHARE
    # The holder's connection ends with the file still open: its engine
    # goes, and the open with it.
    holder.close()
    h.wait_for(lambda: refusal(other.conn.deleteFile, SHARE, "data.bin") is None, 15, "the open to go")
    assert not (setup.root / "data.bin").exists()
    other.close()
    setup.stop()


if __name__ == "__main__":
    qlntest.main([test_open_files_are_not_deleted_or_moved, test_a_closed_engine_holds_nothing])
