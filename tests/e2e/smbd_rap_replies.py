"""Re-captures the remote-administration (RAP) answers of Debian's smbd that
the client's unit tests read (smbclient/tests/smbd_rap_test.cpp) and checks
the committed fixtures still are what smbd sends, apart from what depends on
the moment (the time of day).

smbd runs in this test's network namespace on 127.0.0.2:139 (NT1, guest
access, one disk share and one printer); impacket is the client and sends
each call as a TRANSACTION on \\PIPE\\LANMAN of IPC$. With QLN_PRINT_RAP set
the fresh answers are printed as hex, to refresh the fixtures."""
import os
import pathlib
import re
import shutil
import struct

from impacket import smb

import qlntest as t

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "smbclient" / "tests" / "smbd_rap_test.cpp"
SMBD = "/usr/sbin/smbd"
ADDRESS = "127.0.0.2"


def fixtures():
    text = FIXTURES.read_text()
    found = {}
    for name, body in re.findall(r'const char\* const (k\w+) =\s*((?:"[0-9a-f]*"\s*)+);', text):
        found[name] = bytes.fromhex("".join(re.findall(r'"([0-9a-f]*)"', body)))
    return found


def start_smbd():
    top = pathlib.Path(t.workdir("qln-smbd-"))
    top.chmod(0o755)
    share = top / "share"
    spool = top / "spool"
    for path in (share, spool):
        path.mkdir()
        path.chmod(0o1777)
    for sub in ("private", "lock", "state", "cache", "pid"):
        (top / sub).mkdir()
    conf = top / "smb.conf"
    conf.write_text(f"""[global]
server min protocol = NT1
ntlm auth = yes
interfaces = {ADDRESS}/8
bind interfaces only = yes
smb ports = 139
disable netbios = yes
netbios name = SERVER
workgroup = QLNGROUP
server string = rap peer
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
disable spoolss = yes
[share]
path = {share}
comment = a disk
guest ok = yes
read only = no
[lp]
path = {spool}
comment = a printer
printable = yes
guest ok = yes
printing = bsd
print command = /bin/true
lpq command = /bin/true
lprm command = /bin/true
""")
    # A user of smbd's own password database, for the account query.
    t.run(["/usr/bin/smbpasswd", "-c", str(conf), "-a", "-s", "nobody"], input="Qln-pass1\nQln-pass1\n", timeout=30,
          check=True)
    t.start([SMBD, "-F", "--no-process-group", "-s", conf, "--debug-stdout", "-d", "0"], top / "smbd.log")
    t.wait_port(139, host=ADDRESS, timeout=20.0)


def z(text):
    return text.encode("latin-1") + b"\0"


# name: (function, parameter descriptor, data descriptor, the rest of the parameters)
CALLS = {
    "kShareEnum": (0, "WrLeh", "B13BWz", struct.pack("<HH", 1, 4096)),
    "kServerEnum1": (104, "WrLehDz", "B16BBDz", struct.pack("<HHL", 1, 4096, 0xFFFFFFFF) + z("QLNGROUP")),
    "kServerEnum100": (104, "WrLehDz", "B16BBDDz", struct.pack("<HHL", 100, 4096, 0xFFFFFFFF) + z("QLNGROUP")),
    "kRemoteTOD": (91, "rL", "DDBBBBWWBBWB", struct.pack("<H", 21)),
    "kUserInfo11": (56, "zWrLh", "B21BzzzWDDzzDDWWzWzDWb21W", z("nobody") + struct.pack("<HH", 11, 4096)),
    "kPrintQ2": (70, "zWrLh", "B13BWWWzzzzzWN", z("lp") + struct.pack("<HH", 2, 4096) + z("WB21BB16B10zWWzDDz")),
}


def capture():
    conn = smb.SMB("SERVER", ADDRESS, sess_port=139, timeout=10)
    conn.login("", "")
    tid = conn.tree_connect_andx("\\\\SERVER\\IPC$")
    found = {}
    for name, (function, params, data, rest) in CALLS.items():
        conn.send_trans(tid, b"", b"\\PIPE\\LANMAN\0", struct.pack("<H", function) + z(params) + z(data) + rest, b"")
        reply = conn.recvSMB()
        assert reply.isValidAnswer(smb.SMB.SMB_COM_TRANSACTION), name
        command = smb.SMBCommand(reply["Data"][0])
        words = smb.SMBTransactionResponse_Parameters(command["Parameters"])
        base = 32 + 1 + 2 * command["WordCount"] + 2
        area = bytes(command["Data"])
        param_at, data_at = words["ParameterOffset"] - base, words["DataOffset"] - base
        found[name + "Params"] = area[param_at:param_at + words["ParameterCount"]]
        found[name + "Data"] = area[data_at:data_at + words["DataCount"]]
    conn.close_session()
    return found


# The time of day changes from one capture to the next: only its size holds.
MOMENT = {"kRemoteTODData"}


def test_replies_still_match_the_fixtures():
    if not shutil.which(SMBD):
        raise AssertionError(f"{SMBD} is missing (Debian package samba)")
    start_smbd()
    committed = fixtures()
    fresh = capture()
    if os.environ.get("QLN_PRINT_RAP"):
        for name, value in fresh.items():
            print(name, value.hex())
    for name, value in fresh.items():
        fixture = committed.get(name)
        assert fixture is not None, f"{name}: no fixture"
        if name in MOMENT:
            assert len(value) == len(fixture), f"{name}: smbd sent {len(value)} bytes, the fixture has {len(fixture)}"
            continue
        assert value == fixture, f"{name}: smbd sent {value.hex()}, the fixture has {fixture.hex()}"


if __name__ == "__main__":
    t.main([test_replies_still_match_the_fixtures])
