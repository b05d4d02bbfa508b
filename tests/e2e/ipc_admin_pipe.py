"""The administration pipe RYKHXTB as an administration client meets it over
impacket's SMB1 pipe calls: noop, host and session facts, Unix file and
account queries, framing across writes, bad input, and the engine's identity
after each command."""
import os
import platform
import pwd
import shutil
import struct
import subprocess

from impacket.smbconnection import SMB_DIALECT, SMBConnection

import lockd_helpers
import qlnd_helpers as h
import qlntest

USER, PASSWORD, UID = "qlnadmin1", "adminpw", 47620


def private_account():
    work = qlntest.workdir("qln-etc-")
    shutil.copytree("/etc", work / "etc", symlinks=True)
    subprocess.run(["mount", "--bind", str(work / "etc"), "/etc"], check=True)
    if subprocess.run(["id", USER], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "-M", "-u", str(UID), "-s", "/bin/sh", USER], check=True)


class Setup:
    def __init__(self):
        private_account()
        self.work = qlntest.workdir("qln-hxtb-")
        os.chmod(self.work, 0o755)
        self.files = self.work / "files"
        self.files.mkdir()
        (self.files / "plain").write_bytes(b"12345")
        (self.files / "sub").mkdir()
        os.symlink("plain", self.files / "link")
        os.symlink("nowhere", self.files / "dangling")
        extra = "[smbserver/server/authentication/names={(*:0::0:)}]\n"
        self.lockd, port = lockd_helpers.start(self.work)
        self.server = h.Server(profile_extra=extra, maxconnects=1)
        h.write_accounts(self.server, [(USER, PASSWORD)])
        assert self.server.start(env=lockd_helpers.environment(self.lockd, port)) == 0, self.server.output()
        self.server.wait_ready()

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

    # A user list from getent.
    _, result, params, data = admin.call(1, [3, 1])
    assert result == 0
    first = [pwd.getpwall()[i].pw_name for i in range(word(params, 0))]
    assert [string(data, 24 * i) for i in range(word(params, 0))] == first
    assert identity(engine) == before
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
    qlntest.main([test_queries_and_identity, test_framing_and_bad_input])
