"""Paths past 4096 bytes and the link query under a directory swap, through
impacket. Under a tree made on the host, files and directories whose client
paths are 4094, 4095 and 4200 bytes long are read, written, described by
QUERY_PATH_INFORMATION, listed, renamed and deleted like any other, with their
real sizes, times and kinds. With the Unix extensions on, the link query
(level 0x201) of race\\lnk, while a local process swaps the directory race
with a link to a directory outside the share, never answers the outside
link's target, and a file's size is never answered as 0; on a share that
follows links and on one that does not."""
import io
import os
import struct
import subprocess
import sys

from impacket import smb
from impacket.smbconnection import SMB_DIALECT, SMBConnection, SessionError

import disk_shares as d
import qlntest

UNIX = "[smbserver/server/cifsextunix/supported={(1)}]\n[smbserver/server/cifsextunix/sesssetup={(1)}]\n"
CAP_UNIX = 0x80000000
QUERY_BASIC, QUERY_STANDARD, QUERY_UNIX_LINK = 0x101, 0x102, 0x201
EPOCH_AS_FILETIME = 116444736000000000
BADSHARE = (1, 32)

# Components of a path; the client path is "\" and the components joined by
# "\", so its length is what the tests name.
TOP = [chr(ord("a") + i) * 250 for i in range(15)] + ["p" * 127]  # a directory 3893 bytes long
F4094, F4095, D4095, D4094 = "f" * 200, "g" * 201, "h" * 201, "b" * 200
F4200 = "z" * 105  # in D4094
RENAMED4095, RENAMED4200, WRITTEN4200 = "r" * 201, "y" * 105, "w" * 105
CONTENT = {F4094: b"seven!!", F4095: b"ninety-five", F4200: b"forty-two hundred"}
MTIME = {F4094: 1_100_000_000, F4095: 1_200_000_000, D4095: 1_300_000_000, D4094: 1_400_000_000,
         F4200: 1_500_000_000}


def client_path(*components):
    return "\\" + "\\".join(components)


def make_tree(root):
    """The deep tree, made a directory at a time: its Unix paths are past
    what one path call takes. Returns a descriptor of the deepest directory
    and of the one above it."""
    at = os.open(root, os.O_DIRECTORY)
    for name in TOP:
        os.mkdir(name, dir_fd=at)
        nxt = os.open(name, os.O_DIRECTORY, dir_fd=at)
        os.close(at)
        at = nxt
    for name in (F4094, F4095):
        fd = os.open(name, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=at)
        os.write(fd, CONTENT[name])
        os.close(fd)
    for name in (D4095, D4094):
        os.mkdir(name, 0o755, dir_fd=at)
    below = os.open(D4094, os.O_DIRECTORY, dir_fd=at)
    fd = os.open(F4200, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=below)
    os.write(fd, CONTENT[F4200])
    os.close(fd)
    os.utime(F4200, (MTIME[F4200], MTIME[F4200]), dir_fd=below)
    for name in (F4094, F4095, D4095, D4094):
        os.utime(name, (MTIME[name], MTIME[name]), dir_fd=at)
    return at, below


def there(fd, name):
    try:
        os.stat(name, dir_fd=fd, follow_symlinks=False)
        return True
    except FileNotFoundError:
        return False


def query_path(raw, level, path):
    params = struct.pack("<HI", level, 0) + path.encode("ascii") + b"\0"
    return raw.trans2(smb.SMB.TRANS2_QUERY_PATH_INFORMATION, params)


def described(raw, path):
    """(size, modification time, directory flag) from the basic and standard
    levels, or the error of the first that fails."""
    error, _, basic = query_path(raw, QUERY_BASIC, path)
    if error != (0, 0):
        return error
    error, _, standard = query_path(raw, QUERY_STANDARD, path)
    if error != (0, 0):
        return error
    written = struct.unpack_from("<Q", basic, 16)[0]
    size, _, _, directory = struct.unpack_from("<QIBB", standard, 8)
    return size, (written - EPOCH_AS_FILETIME) // 10_000_000, directory


def test_paths_past_4096_bytes():
    root = d.share_dir()
    top, below = make_tree(root)
    assert len(client_path(*TOP, F4094)) == 4094 and len(client_path(*TOP, F4095)) == 4095
    assert len(client_path(*TOP, D4094, F4200)) == 4200
    server = d.start(d.share("deep", root, writable="(1)"))
    c = d.connect("root", "rootpw")
    raw_session = d.connect("root", "rootpw")
    raw = d.Raw(raw_session, "deep")

    # Read, by open and read.
    for parts in ((F4094,), (F4095,), (D4094, F4200)):
        out = io.BytesIO()
        c.getFile("deep", client_path(*TOP, *parts), out.write)
        assert out.getvalue() == CONTENT[parts[-1]], (len(client_path(*TOP, *parts)), out.getvalue())

    # Path information: never success with empty fields, never a sharing error.
    for parts, size, directory in (((F4095,), len(CONTENT[F4095]), 0), ((D4095,), 0, 1),
                                   ((F4094,), len(CONTENT[F4094]), 0), ((D4094, F4200), len(CONTENT[F4200]), 0)):
        got = described(raw, client_path(*TOP, *parts))
        assert got == (size, MTIME[parts[-1]], directory), (len(client_path(*TOP, *parts)), got)

    # Listings of the deepest directories, with sizes, times and kinds.
    for parts, expected in (((), {F4094: (7, False), F4095: (11, False), D4095: (0, True), D4094: (0, True)}),
                            ((D4094,), {F4200: (17, False)})):
        listed = {f.get_longname(): f for f in c.listPath("deep", client_path(*TOP, *parts, "*"))}
        assert set(listed) - {".", ".."} == set(expected), (len(parts), sorted(n[:3] for n in listed))
        for name, (size, directory) in expected.items():
            f = listed[name]
            assert (f.get_filesize(), round(f.get_mtime_epoch()), bool(f.is_directory())) == \
                (size, MTIME[name], directory), (name[:3], f.get_filesize(), f.get_mtime_epoch())

    # A new file, renames and deletes.
    c.putFile("deep", client_path(*TOP, D4094, WRITTEN4200), io.BytesIO(b"written").read)
    assert os.read(fd := os.open(WRITTEN4200, os.O_RDONLY, dir_fd=below), 100) == b"written"
    os.close(fd)
    c.rename("deep", client_path(*TOP, F4095), client_path(*TOP, RENAMED4095))
    c.rename("deep", client_path(*TOP, D4094, F4200), client_path(*TOP, D4094, RENAMED4200))
    assert not there(top, F4095) and there(top, RENAMED4095)
    assert not there(below, F4200) and there(below, RENAMED4200)
    for parts in ((RENAMED4095,), (D4094, RENAMED4200), (D4094, WRITTEN4200)):
        c.deleteFile("deep", client_path(*TOP, *parts))
    assert not there(top, RENAMED4095) and not there(below, RENAMED4200) and not there(below, WRITTEN4200)
    c.deleteDirectory("deep", client_path(*TOP, D4095))
    assert not there(top, D4095)
    # A missing name down there is missing, not a sharing error.
    try:
        c.deleteFile("deep", client_path(*TOP, F4095))
        raise AssertionError("a deleted file deleted again")
    except SessionError as e:
        assert e.getErrorCode() not in (0x00200001, 0xC0000043), hex(e.getErrorCode())
    assert server.stop() == []


SWAPPER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
os.chdir(sys.argv[1])
print("ready", flush=True)
while True:
    libc.renameat2(-100, b"race", -100, b"swapped", 2)  # RENAME_EXCHANGE
"""


def unix_session(share_name):
    """An impacket session that asks for the Unix extensions at setup. The
    server's Unix capability is the bit impacket reads as extended security:
    impacket is told for this session that no bit means that."""
    saved = smb.SMB.CAP_EXTENDED_SECURITY
    smb.SMB.CAP_EXTENDED_SECURITY = 0
    try:
        c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
        s = c.getSMBServer()
        send = s.sendSMB

        def with_unix(packet):
            if packet["Command"] == smb.SMB.SMB_COM_SESSION_SETUP_ANDX:
                packet["Data"][0]["Parameters"]["Capabilities"] |= CAP_UNIX
            send(packet)

        s.sendSMB = with_unix
        c.login("root", "rootpw")
    finally:
        smb.SMB.CAP_EXTENDED_SECURITY = saved
    return c, d.Raw(c, share_name)


def test_link_query_under_a_swap_race():
    outside = qlntest.workdir("qln-outside-")
    (outside / "lnk").symlink_to("/outside-secret")
    shares = ""
    roots = {}
    for name, follow in (("follow", 1), ("nofollow", 0)):
        root = d.share_dir()
        (root / "race").mkdir()
        (root / "race" / "lnk").symlink_to("inside-target")
        (root / "race" / "data").write_bytes(b"seven!!")
        (root / "swapped").symlink_to(outside)
        roots[name] = root
        shares += d.share(name, root, followlinks=f"({follow})")
    server = d.start(UNIX + shares)
    for name, root in roots.items():
        _session, raw = unix_session(name)
        error, _, data = query_path(raw, QUERY_UNIX_LINK, "\\race\\lnk")
        assert error == (0, 0) and b"inside-target" in data, (name, error, data)
        swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(root)], stdout=subprocess.PIPE)
        try:
            assert swapper.stdout.readline() == b"ready\n"
            inside = sizes = 0
            for _ in range(2000):
                error, _, data = query_path(raw, QUERY_UNIX_LINK, "\\race\\lnk")
                if error == (0, 0):
                    assert b"outside" not in data and b"o\0u\0t\0" not in data, (name, data)
                    inside += b"inside-target" in data
                error, _, data = query_path(raw, QUERY_STANDARD, "\\race\\data")
                if error == (0, 0):
                    assert struct.unpack_from("<Q", data, 8)[0] == 7, (name, data)
                    sizes += 1
                else:
                    assert error != BADSHARE, name
        finally:
            swapper.kill()
            swapper.wait()
        # The race ran both ways: the inside link and file were still served.
        assert inside > 0 and sizes > 0, (name, inside, sizes)
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_paths_past_4096_bytes, test_link_query_under_a_swap_race])
