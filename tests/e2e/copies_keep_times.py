"""Times set through everyday clients are kept. Through an smbnetfs mount
(FUSE over libsmbclient, as desktop mounts reach a share), `rsync -a` and
`cp -a` of a tree with folders copy every file with file and folder times to
the second, odd seconds included, a second rsync sends nothing, and `touch`
sets a time just after midnight: libsmbclient sets times by the passed-through
basic level, and on a server that refuses it falls back for good to opens
that break on folders. The commands that take DOS date and time pairs set
midnight. impacket's NT creates asking for a file on a folder, or a folder on
a file, are refused."""
import os
import struct
import subprocess

from impacket import smb

import qlnd_helpers as h
import qlntest
from clients_basic import ERRNOACCESS, MTIME, PASSWORD, SHARE, USER, Session, Setup, refusal

FOLDERS, FILES_EACH = 6, 10
# A tree time and a folder time, both odd seconds, some days apart.
BASE = 1600000001
ERRBADPATH = {(1, 3), 0xC0000103, 0xC000003A}


def smbnetfs_mount(work):
    """The share's folder in an smbnetfs mount, unmounted at the end."""
    mnt, target = h.smbnetfs_mount(work, USER, PASSWORD, SHARE)
    qlntest.on_cleanup(lambda: subprocess.run(["umount", "-l", str(mnt)], capture_output=True, timeout=30))
    return target


def source_tree(top):
    """FOLDERS folders of FILES_EACH files, every time its own (many of them
    odd seconds), folder times set last."""
    for d in range(FOLDERS):
        folder = top / f"folder{d}"
        folder.mkdir(parents=True)
        for f in range(FILES_EACH):
            path = folder / f"file{f}.dat"
            path.write_bytes(os.urandom(100 + 37 * f + d))
            when = BASE + 86400 * d + 3 * f
            os.utime(path, (when, when))
        os.utime(folder, (BASE + 7 + d, BASE + 7 + d))
    os.utime(top, (BASE + 99, BASE + 99))


def times_and_contents(top):
    """relative path -> (whole seconds of mtime, bytes or None for a folder)."""
    return {str(p.relative_to(top)): (int(p.stat().st_mtime), None if p.is_dir() else p.read_bytes())
            for p in [top, *top.rglob("*")]}


def test_rsync_and_cp_keep_every_file_and_time():
    if not os.path.exists("/dev/fuse"):
        print("SKIP: the smbnetfs mount needs /dev/fuse")
        return
    setup = Setup()
    source = setup.work / "source" / "tree"
    source_tree(source)
    expected = times_and_contents(source)
    target = smbnetfs_mount(setup.work)

    rsync = ["rsync", "-a", "--itemize-changes", f"{source}/"]
    r = qlntest.run([*rsync, f"{target}/rsynced/"], timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert times_and_contents(setup.root / "rsynced") == expected
    r = qlntest.run([*rsync, f"{target}/rsynced/"], timeout=60)
    assert r.returncode == 0 and r.stdout == "", f"the second rsync sent:\n{r.stdout}{r.stderr}"

    r = qlntest.run(["cp", "-a", str(source), f"{target}/copied"], timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert times_and_contents(setup.root / "copied") == expected

    # Just after midnight, and midnight itself.
    touched = target / "rsynced" / "folder0" / "file0.dat"
    for stamp, seconds in (("2035-01-01 00:00:01", 2051222401), ("2035-01-02 00:00:00", 2051308800)):
        r = qlntest.run(["touch", "-d", stamp, str(touched)], env=dict(os.environ, TZ="UTC"))
        assert r.returncode == 0, r.stdout + r.stderr
        assert int((setup.root / "rsynced" / "folder0" / "file0.dat").stat().st_mtime) == seconds, stamp
    setup.stop()


def test_midnight_dos_times_are_set():
    """SET_INFORMATION2 and the standard level of SET_PATH_INFORMATION take
    DOS date and time pairs: a time word of 0 (00:00:00 or 00:00:01) with a
    date is set, read back as sent; only a pair of two 0 or two 0xFFFF words
    leaves the time."""
    setup = Setup()
    s = Session()
    fid = s.open("hello.txt", 0x12019F, 7)
    unicode = s.s.get_flags()[1] & smb.SMB.FLAGS2_UNICODE
    name = "hello.txt\0".encode("utf-16le" if unicode else "ascii")
    path = setup.root / "hello.txt"

    def written():
        """The write date and time words QUERY_INFORMATION2 answers."""
        error, answer = s.request(smb.SMB.SMB_COM_QUERY_INFORMATION2, struct.pack("<H", fid))
        assert error == 0, error
        return struct.unpack_from("<HH", smb.SMBCommand(answer["Data"][0])["Parameters"], 8)

    def set_information2(date, time):
        return s.request(smb.SMB.SMB_COM_SET_INFORMATION2, struct.pack("<7H", fid, 0, 0, 0, 0, date, time))[0]

    def set_path_standard(date, time):
        block = struct.pack("<6HIIH", 0, 0, 0, 0, date, time, 0, 0, 0)
        return h.trans2(s.s, s.tid, smb.SMB.TRANS2_SET_PATH_INFORMATION, struct.pack("<HI", 1, 0) + name, block)[0]

    day = (2035 - 1980) << 9 | 1 << 5 | 1  # 2035-01-01
    for command in (set_information2, set_path_standard):
        for date, time in ((day, 0), (day + 1, 0), (day, 1)):
            assert command(date, time) in (0, (0, 0)), (command.__name__, date, time)
            assert written() == (date, time), (command.__name__, date, time)
        before = path.stat().st_mtime
        for date, time in ((0, 0), (0xFFFF, 0xFFFF)):
            assert command(date, time) in (0, (0, 0)), (command.__name__, date, time)
            assert path.stat().st_mtime == before, (command.__name__, date, time)
        os.utime(path, (MTIME, MTIME))
    s.close()
    setup.stop()


def test_nt_create_refuses_the_wrong_kind():
    """FILE_NON_DIRECTORY_FILE on a folder and FILE_DIRECTORY_FILE on a file
    are refused; each option on its own kind opens."""
    setup = Setup()
    s = Session()
    s.conn.createDirectory(SHARE, "folder")

    def create(name, options):
        return s.conn.openFile(s.tid, name, desiredAccess=0x80, shareMode=7, creationOption=options)

    assert refusal(create, "folder", 0x40) in ERRNOACCESS
    assert refusal(create, "hello.txt", 0x01) in ERRBADPATH
    for name, options in (("hello.txt", 0x40), ("folder", 0x01), ("folder", 0)):
        s.conn.closeFile(s.tid, create(name, options))
    s.close()
    setup.stop()


if __name__ == "__main__":
    qlntest.main([test_rsync_and_cp_keep_every_file_and_time, test_midnight_dos_times_are_set,
                  test_nt_create_refuses_the_wrong_kind])
