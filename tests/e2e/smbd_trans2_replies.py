"""Re-captures the trans2 replies of Debian's smbd that the client's unit
tests read (smbclient/tests/smbd_replies_test.cpp) and checks the committed
fixtures still are what smbd sends: the same bytes, apart from what depends
on the moment or the file system (creation and directory times, allocation
sizes, volume sizes and serial).

smbd runs in this test's network namespace on 127.0.0.2:139 (NT1, guest
access to one share); impacket is the client, in an 8-bit and a Unicode
session."""
import os
import pathlib
import re
import shutil
import struct
import subprocess

from impacket import smb

import qlntest as t

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "smbclient" / "tests" / "smbd_replies_test.cpp"
SMBD = "/usr/sbin/smbd"
ADDRESS = "127.0.0.2"
PATH = "\\Long file name.txt"

# Byte ranges that may differ from one capture to the next.
CREATE = [(0, 8)]
MASKS = {
    "kPath1": [(0, 4), (16, 20)],
    "kPath101": CREATE,
    "kPath102": [(0, 8)],
    "kPath104": [],
    "kPath107": CREATE + [(40, 48)],
    "kPath108": [],
    "kFS1": [(4, 18)],
    "kFS1Wide": [(4, 18)],
    "kFS2": [(0, 4)],
    "kFS2Wide": [(0, 4)],
    "kFindParams": [],
    "kFindParamsWide": [],
}


def fixtures():
    text = FIXTURES.read_text()
    found = {}
    for name, body in re.findall(r'const char\* const (k\w+) =\s*((?:"[0-9a-f]*"\s*)+);', text):
        found[name] = bytes.fromhex("".join(re.findall(r'"([0-9a-f]*)"', body)))
    return found


def find_masks(data):
    """The both-directory entries: times of "." and "..", creation times and
    allocation sizes of every entry."""
    masks, offset = [], 0
    while offset < len(data):
        name_len = struct.unpack_from("<L", data, offset + 60)[0]
        dots = data[offset + 94:offset + 94 + name_len].replace(b"\0", b"") in (b".", b"..")
        masks += [(offset + 8, offset + (40 if dots else 16)), (offset + 48, offset + 56)]
        step = struct.unpack_from("<L", data, offset)[0]
        if step == 0:
            break
        offset += step
    return masks


def same(name, fresh, fixture, masks):
    assert len(fresh) == len(fixture), f"{name}: smbd sent {len(fresh)} bytes, the fixture has {len(fixture)}"
    for start, end in masks:
        fresh = fresh[:start] + fixture[start:end] + fresh[end:]
    assert fresh == fixture, f"{name}: smbd sent {fresh.hex()}, the fixture has {fixture.hex()}"


def start_smbd():
    top = pathlib.Path(t.workdir("qln-smbd-"))
    top.chmod(0o755)
    share = top / "share"
    share.mkdir()
    share.chmod(0o777)
    for sub in ("private", "lock", "state", "cache", "pid"):
        (top / sub).mkdir()
    (share / "Long file name.txt").write_bytes(b"hello world\n")
    (share / "a.txt").write_bytes(b"12345")
    os.utime(share / "Long file name.txt", (1700000000, 1700000000))
    os.utime(share / "a.txt", (1600000000, 1600000000))
    conf = top / "smb.conf"
    conf.write_text(f"""[global]
server min protocol = NT1
ntlm auth = yes
interfaces = {ADDRESS}/8
bind interfaces only = yes
smb ports = 139
disable netbios = yes
private dir = {top}/private
lock directory = {top}/lock
state directory = {top}/state
cache directory = {top}/cache
pid directory = {top}/pid
log file = {top}/log.%m
passdb backend = tdbsam:{top}/private/passdb.tdb
map to guest = Bad User
guest account = nobody
server role = standalone server
load printers = no
printcap name = /dev/null
volume = QVOL
[share]
path = {share}
guest ok = yes
read only = no
""")
    t.start([SMBD, "-F", "--no-process-group", "-s", conf, "--debug-stdout", "-d", "0"], top / "smbd.log")
    t.wait_port(139, host=ADDRESS, timeout=20.0)


def capture(unicode):
    conn = smb.SMB("SERVER", ADDRESS, sess_port=139, timeout=10)
    conn.login("", "")
    tid = conn.tree_connect_andx("\\\\SERVER\\SHARE")
    if unicode:
        conn._SMB__flags2 |= smb.SMB.FLAGS2_UNICODE  # noqa: SLF001 - impacket keeps it private

    def text(value):
        return (value + "\0").encode("utf-16-le" if unicode else "latin-1")

    def trans2(subcommand, params):
        conn.send_trans2(tid, subcommand, "\x00", params, "")
        reply = conn.recvSMB()
        assert reply.isValidAnswer(smb.SMB.SMB_COM_TRANSACTION2), subcommand
        command = smb.SMBCommand(reply["Data"][0])
        words = smb.SMBTransaction2Response_Parameters(command["Parameters"])
        base = 32 + 1 + 2 * command["WordCount"] + 2
        area = bytes(command["Data"])
        param_at, data_at = words["ParameterOffset"] - base, words["DataOffset"] - base
        return (area[param_at:param_at + words["ParameterCount"]], area[data_at:data_at + words["DataCount"]])

    found = {}
    for level in (0x001, 0x101, 0x102, 0x104, 0x107, 0x108):
        found["kPath%x" % level] = trans2(5, struct.pack("<HL", level, 0) + text(PATH))[1]
    suffix = "Wide" if unicode else ""
    found["kFS1" + suffix] = trans2(3, struct.pack("<H", 1))[1]
    found["kFS2" + suffix] = trans2(3, struct.pack("<H", 2))[1]
    params, data = trans2(1, struct.pack("<HHHHL", 0x16, 100, 6, 0x104, 0) + text("\\*"))
    found["kFindParams" + suffix], found["kFind" + suffix] = params, data
    conn.close_session()
    return found


def test_replies_still_match_the_fixtures():
    if not shutil.which(SMBD):
        raise AssertionError(f"{SMBD} is missing (Debian package samba)")
    start_smbd()
    committed = fixtures()
    for unicode in (False, True):
        for name, fresh in capture(unicode).items():
            fixture = committed[name]
            masks = find_masks(fixture) if name.startswith("kFind") and "Params" not in name else MASKS[name]
            same(name, fresh, fixture, masks)


if __name__ == "__main__":
    t.main([test_replies_still_match_the_fixtures])
