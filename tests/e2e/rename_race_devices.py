"""Names that must not lose or hide files, met by impacket clients.

A rename never replaces a file: one connection renames sN to tN while another
creates tN at the same moment, 1500 times; every file created keeps what was
written into it, and every rename either moved its file to a free name or
was refused as a name collision. DOS device names (the ones the share lists
with '_' appended, such as CON as CON_) are either served by the name the
client wrote or refused when made; a file named CON made on the host stays
listed and reachable as CON_."""
import io
import os
import random
import threading

from impacket import smb
from impacket.smbconnection import SessionError

import qlntest
from clients_basic import ERRNOACCESS, SHARE, UID, Session, Setup, error_of

COLLISION = {(1, 80), 0xC0000035}  # ERRDOS/ERRfilexists, OBJECT_NAME_COLLISION
RACES = 1500


def rename(session, old, new):
    """SMB RENAME on the session's own tree; 0 or the error."""
    _, flags2 = session.s.get_flags()
    unicode = flags2 & smb.SMB.FLAGS2_UNICODE
    parameters = smb.SMBRename_Parameters()
    parameters["SearchAttributes"] = smb.ATTR_SYSTEM | smb.ATTR_HIDDEN | smb.ATTR_DIRECTORY
    data = smb.SMBRename_Data(flags=flags2)
    data["OldFileName"] = old.encode("utf-16le") if unicode else old
    data["NewFileName"] = new.encode("utf-16le") if unicode else new
    return session.request(smb.SMB.SMB_COM_RENAME, parameters, data)[0]


def create(session, name, marker):
    """NT_CREATE_ANDX that makes the file only when the name is free, then
    the marker written into it; 0 or the create's error."""
    try:
        fid = session.conn.createFile(session.tid, name, desiredAccess=smb.FILE_WRITE_DATA,
                                      creationDisposition=smb.FILE_CREATE)
    except SessionError as err:
        return error_of(err.getErrorPacket())
    session.conn.writeFile(session.tid, fid, marker)
    session.conn.closeFile(session.tid, fid)
    return 0


def own(path, content=None):
    """The path (written first when content is given) made the user's."""
    if content is not None:
        path.write_bytes(content)
    os.chown(path, UID, UID)


def test_a_rename_never_replaces_a_file_created_meanwhile():
    setup = Setup()
    race = setup.root / "race"
    race.mkdir()
    own(race)
    for n in range(RACES):
        own(race / f"s{n}", b"source %d" % n)
    renamer, creator = Session(), Session()
    gate = threading.Barrier(2, timeout=30)
    renamed, created = {}, {}
    # A few hundred microseconds of lead for either side, so that the
    # create lands anywhere in the rename's course.
    lead = random.Random(69)
    leads = [lead.uniform(-0.0006, 0.0006) for _ in range(RACES)]

    def pause(seconds):
        if seconds > 0:
            threading.Event().wait(seconds)

    def renames():
        for n in range(RACES):
            gate.wait()
            pause(leads[n])
            renamed[n] = rename(renamer, f"race\\s{n}", f"race\\t{n}")

    def creates():
        for n in range(RACES):
            gate.wait()
            pause(-leads[n])
            created[n] = create(creator, f"race\\t{n}", b"created %d" % n)

    workers = [threading.Thread(target=renames), threading.Thread(target=creates)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=600)
    assert not any(w.is_alive() for w in workers), "the race did not end"
    assert len(renamed) == RACES and len(created) == RACES

    replaced = [n for n in range(RACES) if created[n] == 0 and (race / f"t{n}").read_bytes() != b"created %d" % n]
    assert replaced == [], f"{len(replaced)} created files replaced, first {replaced[:5]}"
    for n in range(RACES):
        source, target = race / f"s{n}", race / f"t{n}"
        # One of the two won the name; the other met it.
        if renamed[n] == 0:
            assert created[n] in COLLISION, (n, created[n])
            assert not source.exists() and target.read_bytes() == b"source %d" % n, n
        else:
            assert renamed[n] in COLLISION and created[n] == 0, (n, renamed[n], created[n])
            assert source.read_bytes() == b"source %d" % n, n
    wins = sum(1 for n in range(RACES) if renamed[n] == 0)
    print(f"renames won {wins} of {RACES}")
    renamer.close()
    creator.close()
    setup.stop()


# Device names as the name generator marks them, and names it leaves alone.
DEVICES = ["CON", "PRN", "AUX", "NUL", "COM1", "COM4", "LPT1", "LPT3", "CLOCK$", "con", "Nul", "CON.", "AUX.."]
PLAIN = ["CON.txt", "COM5", "COM9", "LPT9", "CONSOLE", "CON_1"]


def reachable(session, name, content):
    """The file under name reads back content and is deleted by it."""
    out = io.BytesIO()
    session.conn.getFile(SHARE, name, out.write)
    assert out.getvalue() == content, (name, out.getvalue())
    session.conn.deleteFile(SHARE, name)


def test_device_names_are_served_by_their_name_or_refused():
    setup = Setup()
    dev = setup.root / "dev"
    dev.mkdir()
    own(dev)
    session = Session()
    refused = set()

    def made(name, how, make, check):
        """A name made one way: reachable by it afterwards, or refused as
        access denied with the directory left as it was."""
        before = sorted(os.listdir(dev))
        try:
            make()
        except SessionError as err:
            assert error_of(err.getErrorPacket()) in ERRNOACCESS, (name, how, err)
            assert sorted(os.listdir(dev)) == before, (name, how, os.listdir(dev))
            refused.add(name)
            return
        check()

    for name in DEVICES + PLAIN:
        path = f"dev\\{name}"
        content = f"bytes of {name}".encode()
        made(name, "put", lambda: session.conn.putFile(SHARE, path, io.BytesIO(content).read),
             lambda: reachable(session, path, content))
        made(name, "mkdir", lambda: session.conn.createDirectory(SHARE, path),
             lambda: (session.conn.listPath(SHARE, path + "\\*"), session.conn.deleteDirectory(SHARE, path)))
        session.conn.putFile(SHARE, "dev\\from", io.BytesIO(content).read)
        made(name, "rename", lambda: session.conn.rename(SHARE, "dev\\from", path),
             lambda: reachable(session, path, content))
        if os.listdir(dev) == ["from"]:
            session.conn.deleteFile(SHARE, "dev\\from")
        assert os.listdir(dev) == [], (name, os.listdir(dev))
    print("refused:", sorted(refused))
    assert refused.isdisjoint(PLAIN), refused

    # A file made on the host under a device name keeps its listed form.
    host = setup.root / "host"
    host.mkdir()
    own(host)
    own(host / "CON", b"made on the host")
    assert [f.get_longname() for f in session.conn.listPath(SHARE, "host\\*")
            if f.get_longname() not in (".", "..")] == ["CON_"]
    out = io.BytesIO()
    session.conn.getFile(SHARE, "host\\CON_", out.write)
    assert out.getvalue() == b"made on the host"
    # Writing by the device name reaches that file or nothing.
    try:
        session.conn.putFile(SHARE, "host\\CON", io.BytesIO(b"over it").read)
    except SessionError:
        assert (host / "CON").read_bytes() == b"made on the host"
        session.conn.deleteFile(SHARE, "host\\CON_")
    else:
        reachable(session, "host\\CON", b"over it")
    assert os.listdir(host) == []
    session.close()
    setup.stop()


if __name__ == "__main__":
    qlntest.main([test_a_rename_never_replaces_a_file_created_meanwhile,
                  test_device_names_are_served_by_their_name_or_refused])
