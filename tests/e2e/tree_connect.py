"""Tree connect as clients meet it: impacket and smbclient connect disk
shares and IPC$ and are refused unknown names, ECHO answers each echo, and
a disk share's on-connect script admits, refuses, or is killed at its
time-out without holding the engine up; the trees one connection holds are
bounded, and the engine's memory and descriptors with them."""
import os
import pathlib
import stat
import struct
import time

from impacket import ntlm
from impacket.smbconnection import SMB_DIALECT, SMBConnection, SessionError

import qlntest
import qlnd_helpers as h

SMBCLIENT_NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]


def private_accounts():
    """qlnalice in a private /etc; her uid, which is her group's id too."""
    return qlntest.add_user("qlnalice", 47721)


def open_dir(prefix, mode=0o755):
    path = qlntest.workdir(prefix)
    os.chmod(path, mode)
    return path


def script(directory, name, body):
    """A root-owned script that only root may change."""
    path = directory / name
    path.write_text("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def disk_share(name, path, extra=""):
    key = f"smbserver/server/shares/unix/disk/{name}"
    return (f"[{key}/path={{({path})}}]\n[{key}/type={{(0)}}]\n"
            f"[{key}/privileges={{(*:*:1:*:*:rw)}}]\n" + extra)


def on_connect(name, path, result, timeout=5):
    key = f"smbserver/server/shares/unix/disk/{name}/event/onconnect"
    return (f"[{key}/script={{({path})}}]\n[{key}/result={{({result})}}]\n"
            f"[{key}/scripttimeout={{({timeout})}}]\n")


def start(extra):
    server = h.Server(profile_extra="[smbserver/server/authentication/names={(*:0::0:)}]\n" + extra)
    records = struct.pack("<BB24s16s16sII62x", 0, 0, b"qlnalice".ljust(24), ntlm.compute_lmhash("secret"),
                          ntlm.compute_nthash("secret"), 0, 0)
    server.authfile.write_bytes(records)
    os.chmod(server.authfile, 0o600)
    assert server.start() == 0, server.output()
    server.wait_ready()
    return server


def logon():
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    c.login("qlnalice", "secret")
    return c


def refused(c, share):
    try:
        c.connectTree(share)
    except SessionError as err:
        packet = err.getErrorPacket()
        return (packet["ErrorClass"], packet["ErrorCode"])
    return None


def echo(c, count, data):
    """Sends ECHO through the connection's socket; the replies' sequence
    numbers and data."""
    smb = c.getSMBServer()
    header = struct.pack("<4sBIBHH8sHHHHH", b"\xffSMB", 0x2B, 0, 0x08, 0x0001, 0, b"", 0, 0xFFFF, 0x77,
                         smb._uid, 4000)
    body = struct.pack("<BHH", 1, count, len(data)) + data
    sock = smb.get_socket()
    sock.sendall(h.packet(0, header + body))
    replies = []
    for _ in range(count):
        head = h.recv_exactly(sock, 4, 5.0)
        length = ((head[1] & 1) << 16) | (head[2] << 8) | head[3]
        reply = h.recv_exactly(sock, length, 5.0)
        replies.append((struct.unpack_from("<H", reply, 33)[0], reply[35 + 2:]))
    return replies


def test_disk_ipc_and_unknown_shares():
    private_accounts()
    share = open_dir("qln-share-")
    server = start(disk_share("test", share) + disk_share("Public", share))
    c = logon()
    assert isinstance(c.connectTree("test"), int)
    assert isinstance(c.connectTree("IPC$"), int)
    assert isinstance(c.connectTree("PUBLIC"), int), "a share configured with capitals"
    assert refused(c, "nosuchshare") == (2, 6), "ERRSRV/ERRinvnetname"
    assert echo(c, 3, b"ping") == [(1, b"ping"), (2, b"ping"), (3, b"ping")], "numbered from 1, data as sent"
    assert c.getSMBServer().echo("sixteen bytes!!!", 2), "impacket's own echo"
    c.close()

    r = qlntest.run(["smbclient", "//127.0.0.1/test", "-U", "qlnalice%secret", *SMBCLIENT_NT1, "-c", "exit"],
                    timeout=30)
    assert r.returncode == 0, r
    assert server.stop() == []


def test_on_connect_scripts():
    uid = private_accounts()
    share = open_dir("qln-share-")
    scripts = open_dir("qln-scripts-")
    marks = open_dir("qln-marks-", 0o1777)
    admit = script(scripts, "admit.sh", f'echo "$0|$1|$2|$3|$(id -u)|$(id -ru)" > {marks}/admit\nexit 0\n')
    deny = script(scripts, "deny.sh", f"touch {marks}/deny\nexit 1\n")
    slow = script(scripts, "slow.sh", f"trap '' ABRT TERM INT HUP\necho $$ > {marks}/slow\nsleep 60\n")
    server = start(disk_share("gate", share, on_connect("gate", admit, "0:0:*:0"))
                   + disk_share("deny", share, on_connect("deny", deny, "0:0:*:0"))
                   + disk_share("slow", share, on_connect("slow", slow, "0:0:*:0", timeout=2))
                   + disk_share("plain", share))
    c = logon()
    assert isinstance(c.connectTree("gate"), int)
    assert (marks / "admit").read_text().strip() == f"{admit}|qlnalice|gate|{admit}|{uid}|{uid}"

    assert refused(c, "deny") == (2, 6)
    assert (marks / "deny").exists()

    started = time.monotonic()
    assert refused(c, "slow") == (2, 6)
    assert time.monotonic() - started < 15
    pid = int((marks / "slow").read_text())
    h.wait_for(lambda: not h.alive(pid), 10, "the killed script")
    # The engine still serves the session.
    assert echo(c, 1, b"alive") == [(1, b"alive")]
    assert isinstance(c.connectTree("plain"), int)
    c.close()
    assert server.stop() == []


ERRNORESOURCE = (2, 89)
MAX_TREES = 500  # the built-in bound


def raw_smb(c, command, tid, words=b"", data=b"", mid=1):
    """An SMB request of the connection's user, as bytes on the wire."""
    s = c.getSMBServer()
    header = struct.pack("<4sBIBHH8sHHHHH", b"\xffSMB", command, 0, 0x08, 0x0001, 0, b"", 0, tid, 0x77, s._uid, mid)
    return h.packet(0, header + bytes([len(words) // 2]) + words + struct.pack("<H", len(data)) + data)


def exchange(c, requests):
    """Sends the requests at once; each reply's (class, code) and TID."""
    sock = c.getSMBServer().get_socket()
    sock.sendall(b"".join(requests))
    answers = []
    for _ in requests:
        head = h.recv_exactly(sock, 4, 10.0)
        reply = h.recv_exactly(sock, ((head[1] & 1) << 16) | (head[2] << 8) | head[3], 10.0)
        answers.append(((reply[5], struct.unpack_from("<H", reply, 7)[0]), struct.unpack_from("<H", reply, 24)[0]))
    return answers


def tree_connects(c, share, count):
    words = struct.pack("<BBHHH", 0xFF, 0, 0, 0, 1)
    data = b"\0\\\\SERVER\\" + share.encode() + b"\0?????\0"
    answers = []
    for first in range(0, count, 50):
        answers += exchange(c, [raw_smb(c, 0x75, 0xFFFF, words, data, mid=i % 60000)
                                for i in range(first, min(count, first + 50))])
    return answers


def engine_use(pid):
    """The engine's resident memory in bytes and its open descriptors."""
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    rss = int(next(line for line in status.splitlines() if line.startswith("VmRSS:")).split()[1]) * 1024
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def test_trees_per_connection_are_bounded():
    share = open_dir("qln-share-")
    server = start(disk_share("test", share))
    c = logon()
    engine = h.owner_of_connection(139, c.getSMBServer().get_socket().getsockname()[1])
    # The engine makes its event log with its first line, a share connection.
    c.disconnectTree(c.connectTree("IPC$"))
    rss, fds = engine_use(engine)

    answers = tree_connects(c, "test", 5000)
    held = [tid for error, tid in answers if error == (0, 0)]
    refusals = {error for error, _ in answers if error != (0, 0)}
    assert len(held) == MAX_TREES and refusals == {ERRNORESOURCE}, (len(held), refusals)
    assert all(error == ERRNORESOURCE for error, _ in answers[MAX_TREES:]), "refused past the bound only"
    full_rss, full_fds = engine_use(engine)
    assert full_fds <= fds + MAX_TREES, (fds, full_fds)
    # About 3.6 KB a tree.
    assert full_rss - rss < 8 << 20, (rss, full_rss)

    # Another client is served all the while.
    started = time.monotonic()
    other = logon()
    assert isinstance(other.connectTree("test"), int)
    assert time.monotonic() - started < 2
    other.close()

    # The bound is on the trees held: one let go makes room for one.
    gone = held.pop()
    assert exchange(c, [raw_smb(c, 0x71, gone)]) == [((0, 0), gone)]
    (error, tid), = tree_connects(c, "test", 1)
    assert error == (0, 0), error
    held.append(tid)
    for first in range(0, len(held), 50):
        assert {error for error, _ in exchange(c, [raw_smb(c, 0x71, t) for t in held[first:first + 50]])} == {(0, 0)}
    h.wait_for(lambda: engine_use(engine)[1] <= fds, 5, "the engine's descriptors back to their start")
    assert engine_use(engine)[0] <= full_rss + (1 << 20)
    c.close()
    assert server.stop() == []

if __name__ == "__main__":
    qlntest.main([test_disk_ipc_and_unknown_shares, test_on_connect_scripts, test_trees_per_connection_are_bounded])
