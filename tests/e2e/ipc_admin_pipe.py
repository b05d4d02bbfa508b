"""The administration pipe RYKHXTB as an administration client meets it over
impacket's SMB1 pipe calls: noop, host and session facts, Unix file, account
and group queries, share listings against smbclient's, the name server's
dumps, password changes proved by smbclient logons, the restart, framing
across writes, bad input, and the engine's identity after each command."""
import os
import platform
import re
import struct
import time

from Cryptodome.Cipher import DES
from impacket import ntlm
from impacket.smbconnection import SMB_DIALECT, SMBConnection

import lockd_helpers
import qlnd_helpers as h
import qlntest

UID, OTHER_UID, STAFF, EMPTY = qlntest.free_ids(47620, 47621, 47630, 47631)
USER, PASSWORD = "qlnadmin1", "adminpw"
OTHER, OTHER_PASSWORD = "qlnplain1", "plainpw"
SMBCLIENT_LM = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client lanman auth=yes",
                "--option=client ntlmv2 auth=no"]


def private_accounts():
    """The test's accounts and a group that lists both, in a private /etc
    made once for all the tests of this run."""
    qlntest.add_group("qlnstaff2", STAFF)
    qlntest.add_group("qlnempty2", EMPTY)
    qlntest.add_user(USER, UID, groups=["qlnstaff2"])
    qlntest.add_user(OTHER, OTHER_UID, groups=["qlnstaff2"])


class Setup:
    def __init__(self, extra=""):
        private_accounts()
        self.work = qlntest.workdir("qln-hxtb-")
        os.chmod(self.work, 0o755)
        self.files = self.work / "files"
        self.files.mkdir()
        (self.files / "plain").write_bytes(b"12345")
        (self.files / "sub").mkdir()
        os.symlink("plain", self.files / "link")
        os.symlink("nowhere", self.files / "dangling")
        self.naming = self.work / "naming"
        self.naming.mkdir()
        self.share = self.work / "share"
        self.share.mkdir()
        os.chmod(self.share, 0o777)
        (self.share / "Readme.TXT").write_text("hello")
        (self.share / "VeryLongFileName.text").write_text("long")
        (self.share / "etc").mkdir()
        extra = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
                 f"[smbserver/server/admin={{({USER})}}]\n"
                 f"[smbserver/netbios/ip/naming/dir={{({self.naming})}}]\n"
                 f"[smbserver/server/shares/unix/disk/data/path={{({self.share})}}]\n"
                 "[smbserver/server/shares/unix/disk/data/type={(0)}]\n" + extra)
        self.lockd, self.server = lockd_helpers.start_with_qlnd(self.work, extra, [(USER, PASSWORD), (OTHER, OTHER_PASSWORD)],
                                                                maxconnects=4)

    def stop(self):
        assert self.server.stop() == [], "every server process ends"


class Admin:
    def __init__(self, user=USER, password=PASSWORD):
        self.conn = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139,
                                  preferredDialect=SMB_DIALECT)
        self.conn.login(user, password)
        self.tid = self.conn.connectTree("IPC$")
        self.fid = self.conn.openFile(self.tid, "\\PIPE\\RYKHXTB")

    def write(self, data):
        self.conn.writeFile(self.tid, self.fid, data)

    def read(self):
        out = b""
        while True:
            more = self.conn.readFile(self.tid, self.fid, 0, 65535)
            if not more:
                return out
            out += more

    def call(self, command, words=(), data=b"", ident=0x1234):
        self.write(request(ident, command, words, data))
        return parse(self.read())


def request(ident, command, words=(), data=b""):
    params = b"".join(struct.pack("<I", w) for w in words)
    return struct.pack("<IIII", ident, command, len(params), len(data)) + params + data


def parse(reply):
    ident, result, plen, dlen = struct.unpack_from("<IIII", reply)
    assert len(reply) == 16 + plen + dlen, reply
    return ident, result, reply[16:16 + plen], reply[16 + plen:]


def word(data, at):
    return struct.unpack_from("<I", data, at)[0]


def string(data, slot):
    off = word(data, slot)
    return data[off:data.index(b"\0", off)].decode()


def identity(pid):
    """Effective uid, gid and the group list of a process."""
    fields = {}
    for line in open(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        fields[key] = value.split()
    return fields["Uid"][1], fields["Gid"][1], fields["Groups"]


def des_key(seven):
    """The 8-byte DES key of 7 key bytes, as the LAN Manager hash spreads them."""
    bits = int.from_bytes(seven, "big")
    return bytes(((bits >> (49 - 7 * i)) & 0x7F) << 1 for i in range(8))


def encipher(key, block):
    des = DES.new(des_key(key[:7]), DES.MODE_ECB)
    return des.encrypt(block[:8]) + des.encrypt(block[8:16])


def set_password(admin, mode, name, old, new):
    """Both halves enciphered under the old password's LAN Manager hash; the
    reply's status, or None with the result when the command failed."""
    key = ntlm.compute_lmhash(old)
    data = encipher(key, key) + encipher(key, ntlm.compute_lmhash(new)) + name.encode()
    _, result, _, out = admin.call(15, [1, mode], data)
    return word(out, 0) if result == 0 else (None, result)


def logs_on(user, password):
    r = qlntest.run(["smbclient", "//SERVER/data", "-I", "127.0.0.1", "-U", f"{user}%{password}", *SMBCLIENT_LM,
                     "-c", "ls"], timeout=30)
    return r.returncode == 0 and "NT_STATUS" not in r.stdout + r.stderr


LINE = re.compile(r"^  (.+?)\s+([A-Z]*)\s+(\d+)  \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")


def dump(path, record):
    """A dump file as the name server writes it: length, sequence, record."""
    temporary = path.with_name(path.name + ".new")
    temporary.write_bytes(struct.pack("=II", len(record), 1) + record)
    os.rename(temporary, path)


def wins_entry(name, kind, expiry, source, addresses, group=False, nodetype=3):
    bits = (1 if group else 0) | nodetype << 2
    return (name.ljust(15).encode() + bytes([kind, bits, 0]) + struct.pack("<I", expiry) + bytes(source)
            + bytes(4) + struct.pack("<H", len(addresses)) + b"".join(bytes(a) for a in addresses))


def workgroup_entry(name, address, expiry, prefix):
    return name.encode() + b"\0\0" + bytes(address) + struct.pack("<III", 0x1000, expiry, 0) + struct.pack(
        "<I", prefix)


def test_queries_and_identity():
    setup = Setup()
    admin = Admin()
    engine = h.owner_of_connection(139, admin.conn.getSMBServer().get_socket().getsockname()[1])
    before = identity(engine)

    assert admin.call(0, ident=7) == (7, 0, b"", b"")
    assert identity(engine) == before

    _, result, _, data = admin.call(7, [1])
    assert result == 0
    u = platform.uname()
    assert [string(data, 4 * i) for i in range(7)] == [
        u.node.split(".")[0], u.machine, u.system, u.release, u.version, "Ryk Quillfen", "3.00.925"]

    _, result, _, data = admin.call(11, [1])
    assert result == 0 and word(data, 0) == 1
    assert string(data, 4) == USER and string(data, 12) == "127.0.0.1"
    _, result, _, data = admin.call(11, [2])
    assert result == 0 and string(data, 4) == USER and string(data, 8) == USER

    assert word(admin.call(18, [1], USER.encode())[3], 0) == 0
    assert word(admin.call(18, [1], b"no-such-user-qln")[3], 0) == 1

    # Unix files against os.lstat and os.stat.
    _, result, params, data = admin.call(10, [100, 1, 1], str(setup.files).encode())
    assert result == 0
    items = {}
    for i in range(word(params, 0)):
        items[string(data, 28 * i + 24)] = struct.unpack_from("<6I", data, 28 * i)
    assert "dangling" not in items and {"plain", "sub", "link"} <= set(items)
    for name, (mode, uid, gid, kind, size, link) in items.items():
        st = os.stat(setup.files / name)
        assert (mode, uid, gid) == (st.st_mode, st.st_uid, st.st_gid), name
        assert link == (1 if os.path.islink(setup.files / name) else 0), name
    assert items["link"][3] == 1 and items["sub"][3] == 2 and items["link"][4] == 5
    assert word(admin.call(8, [1], str(setup.files / "dangling").encode())[3], 0) == 5
    assert identity(engine) == before, "the engine's identity is given back"

    # Users and groups as getent gives them, in the database's order.
    users = [line.split(":") for line in qlntest.run(["getent", "passwd"]).stdout.splitlines()]
    _, result, params, data = admin.call(1, [len(users) + 5, 1])
    assert result == 0 and word(params, 0) == len(users)
    assert [(string(data, 24 * i), str(word(data, 24 * i + 4)), str(word(data, 24 * i + 8)),
             string(data, 24 * i + 12), string(data, 24 * i + 16), string(data, 24 * i + 20))
            for i in range(len(users))] == [(u[0], u[2], u[3], u[4], u[5], u[6]) for u in users]
    groups = [line.split(":") for line in qlntest.run(["getent", "group"]).stdout.splitlines()]
    _, result, params, data = admin.call(2, [len(groups) + 5, 1])
    assert result == 0 and word(params, 0) == len(groups)
    listed = [(str(word(data, 12 * i)), string(data, 12 * i + 4), string(data, 12 * i + 8))
              for i in range(len(groups))]
    assert listed == [(g[2], g[0], g[3]) for g in groups]
    assert (str(STAFF), "qlnstaff2", f"{USER},{OTHER}") in listed and (str(EMPTY), "qlnempty2", "") in listed
    assert identity(engine) == before

    # Interfaces, asked as the caller.
    _, result, params, data = admin.call(6, [10, 1])
    assert result == 0
    items = {string(data, 44 * i): (string(data, 44 * i + 4), word(data, 44 * i + 24))
             for i in range(word(params, 0))}
    assert items.get("lo") == ("127.0.0.1", 1), items
    assert identity(engine) == before

    # Anonymous callers and guests: who they are, and nothing more.
    for caller in (Admin("", ""), Admin("qlnnosuchuser", "x")):
        assert caller.call(0, ident=3) == (3, 0, b"", b"")
        _, result, _, data = caller.call(11, [1])
        assert result == 0 and word(data, 0) == 0
        for command, words in ((7, [1]), (1, [5, 1]), (6, [5, 1]), (18, [1])):
            assert caller.call(command, words)[1] == 6, command
    assert identity(engine) == before
    setup.stop()


def test_shares_and_name_server_dumps():
    setup = Setup()
    admin = Admin()
    admin.conn.connectTree("DATA")
    _, result, params, data = admin.call(9, [100, 1, 1], b"\\\\srv\\DATA")
    assert result == 0
    items = {string(data, 28 * i + 20): struct.unpack_from("<4I", data, 28 * i) for i in range(word(params, 0))}
    r = qlntest.run(["smbclient", "//SERVER/data", "-I", "127.0.0.1", "-U", f"{USER}%{PASSWORD}", *SMBCLIENT_LM,
                     "-c", "ls"], timeout=30)
    assert set(items) == {m.group(1) for m in map(LINE.match, r.stdout.splitlines()) if m}, (items, r.stdout)
    st = os.stat(setup.share / "Readme.TXT")
    assert items["Readme.TXT"] == (st.st_mode, 511, st.st_uid, st.st_gid)
    _, result, params, data = admin.call(9, [0, 1, 0], b"\\\\srv\\data\\VeryLongFileName.text")
    assert result == 0 and word(params, 0) == 1 and string(data, 20) == "VeryLongFileName.text"
    assert admin.call(9, [10, 1, 1], b"\\\\srv\\IPC$")[1] == 7

    def unix_path(unc):
        _, result, _, data = admin.call(4, [1], unc)
        return string(data, 0) if result == 0 else result

    assert unix_path(b"\\\\srv\\data") == f"{setup.share}/"
    assert unix_path(b"\\\\srv\\data\\..\\..\\etc") == f"{setup.share}/etc"
    assert unix_path(b"\\\\srv\\data\\..\\..\\..\\passwd") == 5
    assert unix_path(b"\\\\srv\\other") == 7

    # The name server's dumps: nothing yet, then live entries only.
    assert admin.call(17, [10, 1])[2:] == (struct.pack("<I", 0), b"")
    now = int(time.time())
    peer = (10, 9, 9, 9)
    dump(setup.naming / "winsdbase", b"WINS" + struct.pack("<II", 1, 5) + b"".join([
        wins_entry("EXPIRED", 0x20, now - 10, peer, [(10, 0, 0, 1)]),
        wins_entry("STATIC", 0x20, now + 300, (0, 0, 0, 0), [(10, 0, 0, 2)]),
        wins_entry("NOADDR", 0x20, now + 300, peer, []),
        wins_entry("ALPHA", 0x20, now + 300, peer, [(10, 1, 2, 3), (10, 1, 2, 4)]),
        wins_entry("TEAM", 0x1C, now + 300, peer, [(10, 1, 2, 5)], group=True, nodetype=1)]))
    _, result, params, data = admin.call(17, [10, 1])
    assert result == 0 and word(params, 0) == 2
    assert data[8:12] == bytes([0x03, 0x02, 0x01, 0x0A])
    assert string(data, 16) == "ALPHA          <20>" and 290 <= word(data, 12) <= 300
    assert (word(data, 20), word(data, 24), string(data, 36)) == (1, 1, "TEAM           <1C>")

    dump(setup.naming / "all_the_workgroups.wgrouplist", struct.pack("<I", 2) + workgroup_entry(
        "OFFICE", (192, 168, 7, 0), now + 600, 24) + workgroup_entry("LAB", (10, 1, 0, 0), now + 60, 16))
    _, result, params, data = admin.call(13, [10, 1])
    assert result == 0 and word(params, 0) == 2
    assert [(word(data, 12 * i), string(data, 12 * i + 4), string(data, 12 * i + 8)) for i in range(2)] == [
        (now + 600, "OFFICE", "192.168.7.0/24"), (now + 60, "LAB", "10.1.0.0/16")]
    setup.stop()


def test_passwords_and_restart():
    setup = Setup()
    other = Admin(OTHER, OTHER_PASSWORD)
    assert set_password(other, 0, OTHER, OTHER_PASSWORD, "fresh9") == 3
    assert logs_on(OTHER, "fresh9") and not logs_on(OTHER, OTHER_PASSWORD)
    assert set_password(other, 0, USER, PASSWORD, "stolen") == 2
    assert set_password(other, 2, USER, PASSWORD, "stolen") == 1
    assert set_password(other, 3, USER, PASSWORD, "") == 1
    assert logs_on(USER, PASSWORD)

    admin = Admin()
    assert word(admin.call(14, [1], OTHER.encode())[3], 0) == 1
    assert set_password(admin, 3, OTHER, "", "") == 3
    assert word(admin.call(14, [1], OTHER.encode())[3], 0) == 0
    assert not logs_on(OTHER, "fresh9")

    # Restart: refused to anyone but an administrator, scheduled for one.
    script = setup.server.quorle / "quillfen" / "bin" / "_init"
    script.parent.mkdir(parents=True, exist_ok=True)
    for d in (setup.server.quorle / "quillfen", script.parent):
        os.chmod(d, 0o755)
    record = setup.work / "restart.args"
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$0\" > {record}\n")
    os.chmod(script, 0o755)
    assert admin.call(3, [2, 1])[1] == 2, "a level without a layout acts on nothing"
    assert other.call(3, [1, 1])[3] == struct.pack("<II", 1, 0)
    assert Admin("", "").call(3, [1, 1])[1] == 6
    time.sleep(2.5)
    assert h.alive(setup.server.sm) and not record.exists(), "nothing was scheduled"

    sm = setup.server.sm
    assert admin.call(3, [1, 1])[3] == struct.pack("<II", 2, 1)
    text = h.wait_for(lambda: record.exists() and record.read_text(), 15, "restart script run")
    assert text.splitlines()[0] == str(script)
    assert not h.alive(sm)
    assert "server/process/restart" in setup.server.error_log()
    setup.stop()


def test_framing_and_bad_input():
    setup = Setup()
    admin = Admin()
    noop = request(5, 0)
    admin.write(noop[:15])
    assert admin.read() == b""
    admin.write(noop[15:])
    assert parse(admin.read()) == (5, 0, b"", b"")
    split = request(6, 18, [1], b"root")
    admin.write(split[:20])
    admin.write(split[20:])
    assert word(parse(admin.read())[3], 0) == 0
    cases = [
        (request(1, 18, [1], b"r\xffoot"), 5),
        (request(1, 15, [1, 0], b"x" * 31), 5),
        (request(1, 19), 2),
        (struct.pack("<IIII", 1, 0, 0xFFFFFFFF, 0x20), 5),
    ]
    for raw, result in cases:
        admin.write(raw)
        assert parse(admin.read())[1] == result, raw
    # The pipe still answers.
    assert admin.call(0, ident=9) == (9, 0, b"", b"")
    setup.stop()


if __name__ == "__main__":
    qlntest.main([test_queries_and_identity, test_shares_and_name_server_dumps, test_passwords_and_restart,
                  test_framing_and_bad_input])
