"""An engine out of descriptors answers every open and search with too many
open files (ERRDOS/ERRnofids), never as if the file were missing: the
engine's descriptor limit is lowered, files are opened until it runs out,
then each kind of open and search is asked for a file that exists. Once
files are closed again everything works as before, and a listing held
through the shortage goes on where it was."""
import os
import resource
import struct

from impacket import smb

import disk_shares as d
import qlnd_helpers as h
import qlntest

ERRNOFIDS = (1, 4)
READ = 0
OPEN_EXISTING = 0x01
TRANS2_OPEN2 = 0x00
HIDDEN_SYSTEM_DIRECTORY = 0x16


def open_andx(raw, name):
    words = struct.pack("<BBHHHHHIHIII", 0xFF, 0, 0, 0, READ, HIDDEN_SYSTEM_DIRECTORY, 0, 0, OPEN_EXISTING, 0, 0, 0)
    error, answer = raw.request(smb.SMB.SMB_COM_OPEN_ANDX, words, name.encode() + b"\0")
    return error, (struct.unpack_from("<H", answer["Parameters"], 4)[0] if answer is not None else None)


def nt_create(raw, name):
    encoded = name.encode() + b"\0"
    words = struct.pack("<BBHBHIIIQIIIIIB", 0xFF, 0, 0, 0, len(encoded), 0, 0, 0x80000000, 0, 0, 3, 1, 0, 2, 0)
    return raw.request(smb.SMB.SMB_COM_NT_CREATE_ANDX, words, encoded)[0]


def trans2_open(raw, name):
    parameters = struct.pack("<HHHHIHI10s", 0, READ, 0, 0, 0, OPEN_EXISTING, 0, b"") + name.encode() + b"\0"
    return raw.trans2(TRANS2_OPEN2, parameters)[0]


def names(block, count):
    found = []
    for _ in range(count):
        record = smb.SMBFindFileBothDirectoryInfo(flags=0, data=block)
        found.append(record["FileName"].decode())
        block = block[record["NextEntryOffset"]:]
    return found


def find_first(raw, pattern, count=50):
    """The error, and when the search stays, its handle and the names sent."""
    parameters = struct.pack("<HHHHI", HIDDEN_SYSTEM_DIRECTORY, count, smb.SMB_FIND_CLOSE_AT_EOS, 0x104, 0)
    error, params, block = raw.trans2(smb.SMB.TRANS2_FIND_FIRST2, parameters + pattern.encode() + b"\0")
    if error != (0, 0):
        return error
    sid, sent = struct.unpack_from("<HH", params)
    return error, sid, names(block, sent)


def find_next(raw, sid):
    parameters = struct.pack("<HHHIH", sid, 50, 0x104, 0, 0x08 | smb.SMB_FIND_CLOSE_AT_EOS) + b"\0"
    error, params, block = raw.trans2(smb.SMB.TRANS2_FIND_NEXT2, parameters)
    return error, (names(block, struct.unpack_from("<H", params)[0]) if error == (0, 0) else [])


def core(raw, command, words, name):
    return raw.request(command, words, b"\x04" + name.encode() + b"\0")[0]


def core_search(raw, pattern):
    data = b"\x04" + pattern.encode() + b"\0\x05\0\0"
    return raw.request(smb.SMB.SMB_COM_SEARCH, struct.pack("<HH", 10, HIDDEN_SYSTEM_DIRECTORY), data)[0]


# Each way a client opens or searches, on names that exist (but for the
# creates, which make new ones).
REQUESTS = [
    ("OPEN", lambda r: core(r, smb.SMB.SMB_COM_OPEN, struct.pack("<HH", READ, 0x16), "target.txt")),
    ("OPEN_ANDX", lambda r: open_andx(r, "target.txt")[0]),
    ("OPEN_ANDX below a directory", lambda r: open_andx(r, "sub\\inner.txt")[0]),
    ("NT_CREATE_ANDX", lambda r: nt_create(r, "target.txt")),
    ("NT_CREATE_ANDX of a directory", lambda r: nt_create(r, "sub")),
    ("TRANS2_OPEN2", lambda r: trans2_open(r, "target.txt")),
    ("CREATE", lambda r: core(r, smb.SMB.SMB_COM_CREATE, struct.pack("<HI", 0, 0), "made.txt")),
    ("CREATE_NEW", lambda r: core(r, smb.SMB.SMB_COM_CREATE_NEW, struct.pack("<HI", 0, 0), "new.txt")),
    ("CREATE_TEMPORARY", lambda r: core(r, smb.SMB.SMB_COM_CREATE_TEMPORARY, struct.pack("<HI", 0, 0), "\\")),
    ("FIND_FIRST2", lambda r: find_first(r, "\\*")),
    ("FIND_FIRST2 of one name", lambda r: find_first(r, "\\target.txt")),
    ("SEARCH", lambda r: core_search(r, "\\????????.???")),
]


def close(raw, fid):
    assert raw.request(smb.SMB.SMB_COM_CLOSE, struct.pack("<HI", fid, 0), b"")[0] == (0, 0)


def test_out_of_descriptors_is_too_many_open_files():
    root = d.share_dir()
    (root / "target.txt").write_text("here")
    (root / "sub").mkdir()
    (root / "sub" / "inner.txt").write_text("here too")
    made = {f"file{i}.txt" for i in range(10)}
    for name in made:
        (root / name).write_text("x")
    server = d.start(d.share("share", root))
    c = d.connect("root", "rootpw")
    raw = d.Raw(c, "share")
    engine = h.owner_of_connection(139, c.getSMBServer().get_socket().getsockname()[1])
    start_fds = len(os.listdir(f"/proc/{engine}/fd"))
    _, hard = resource.prlimit(engine, resource.RLIMIT_NOFILE)
    resource.prlimit(engine, resource.RLIMIT_NOFILE, (start_fds + 20, hard))

    fids = []
    while len(fids) < 40:
        error, fid = open_andx(raw, "target.txt")
        if error != (0, 0):
            break
        fids.append(fid)
    assert error == ERRNOFIDS and 0 < len(fids) < 40, (error, len(fids))

    answers = {name: ask(raw) for name, ask in REQUESTS}
    assert all(error == ERRNOFIDS for error in answers.values()), answers
    assert not (root / "made.txt").exists() and not (root / "new.txt").exists()

    # One descriptor free: a search opens its directory with it and then has
    # none to read its entries with.
    close(raw, fids.pop())
    assert find_first(raw, "\\*") == ERRNOFIDS

    # A listing that runs out on the way is not cut short as if it had
    # ended: it goes on once descriptors are free.
    close(raw, fids.pop())
    first = find_first(raw, "\\file*", 3)
    assert first[0] == (0, 0), first
    _, listing, listed = first
    error, fid = open_andx(raw, "target.txt")
    assert error == (0, 0), error
    fids.append(fid)
    assert find_next(raw, listing) == (ERRNOFIDS, [])

    for fid in fids:
        close(raw, fid)
    assert find_first(raw, "\\*")[0] == (0, 0)
    error, rest = find_next(raw, listing)
    assert error == (0, 0) and sorted(listed + rest) == sorted(made), (error, listed, rest)
    error, fid = open_andx(raw, "sub\\inner.txt")
    assert error == (0, 0), error
    close(raw, fid)
    h.wait_for(lambda: len(os.listdir(f"/proc/{engine}/fd")) <= start_fds, 5, "the engine's descriptors back")
    c.close()
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_out_of_descriptors_is_too_many_open_files])
