"""A file a client creates with delete on close, as Windows programs make
their temporary files, is gone however the client lets go of it: its
connection reset, the client killed, a tree disconnect, a logoff followed by
a dropped connection, 20 rounds of each, the file written to and on the disk
before each end; the same for a file marked by SET_FILE_INFORMATION's
disposition and then reset; and when the session engine holding it is stopped with
SIGTERM, or the whole server is. smbd, a peer server in the same run, is
measured beside qlnd and its counts printed with qlnd's."""
import os
import signal
import socket
import struct
import time

from impacket import smb
from impacket.smbconnection import SMB_DIALECT, SMBConnection

import lockd_helpers
import qlnd_helpers as h
import qlntest
import smbd_peer

USER, PASSWORD = "qlndocuser", "docpw"
SHARE = "data"
ROUNDS = 20
DELETE = 0x10000
ACCESS = smb.FILE_READ_DATA | smb.FILE_WRITE_DATA | DELETE
OPTIONS = smb.FILE_NON_DIRECTORY_FILE | smb.FILE_DELETE_ON_CLOSE
SET_FILE_INFORMATION, SET_FILE_DISPOSITION_INFO = 0x08, 0x102
SHARE_ALL = smb.FILE_SHARE_READ | smb.FILE_SHARE_WRITE | smb.FILE_SHARE_DELETE
# How long an ended client's files may take to go on a busy machine: a
# guard against waiting for ever, not the behaviour under test.
GONE_BOUND = 30.0


def account():
    uid = smbd_peer.private_etc([(USER, 47830)])[0]
    return uid


def share_dir(uid):
    root = qlntest.workdir("qln-doc-share-")
    os.chown(root, uid, uid)
    os.chmod(root, 0o755)
    return root


class Client:
    """One impacket connection with a file of its own created delete on
    close and written to."""

    def __init__(self, address, name, disposition=False):
        """With `disposition` the file is created plain and marked by
        TRANS2 SET_FILE_INFORMATION instead."""
        self.conn = SMBConnection(remoteName="SERVER", remoteHost=address, sess_port=139,
                                  preferredDialect=SMB_DIALECT)
        self.conn.login(USER, PASSWORD)
        self.tid = self.conn.connectTree(SHARE)
        self.name = name
        self.data = f"temporary data of {name}\n".encode() * 50
        self.fid = self.conn.openFile(self.tid, name, desiredAccess=ACCESS, shareMode=SHARE_ALL,
                                      creationOption=smb.FILE_NON_DIRECTORY_FILE if disposition else OPTIONS,
                                      creationDisposition=smb.FILE_CREATE)
        self.conn.writeFile(self.tid, self.fid, self.data, 0)
        if disposition:
            error, _, _ = h.trans2(self.conn.getSMBServer(), self.tid, SET_FILE_INFORMATION,
                                   struct.pack("<HHH", self.fid, SET_FILE_DISPOSITION_INFO, 0), b"\x01")
            assert error == (0, 0), f"{name}: disposition refused {error}"

    def sock(self):
        return self.conn.getSMBServer().get_socket()

    def local_port(self):
        return self.sock().getsockname()[1]

    def reset(self):
        s = self.sock()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

    def tree_disconnect(self):
        self.conn.disconnectTree(self.tid)
        self.conn.close()

    def logoff_and_drop(self):
        self.conn.logoff()
        self.sock().close()


def killed_client(address, name):
    """A client in a process of its own, killed with SIGKILL once its file
    is written."""
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_r)
            Client(address, name)
            os.write(ready_w, b"1")
            time.sleep(600)
        finally:
            os._exit(0)
    os.close(ready_w)
    got = os.read(ready_r, 1)
    os.close(ready_r)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return got == b"1"


def left(root, names):
    return [n for n in names if (root / n).exists()]


def on_disk(root, client):
    """The file is there with what the client wrote before the end."""
    path = root / client.name
    h.wait_for(lambda: path.exists() and path.read_bytes() == client.data, 10, f"{client.name} written")


def rounds(server, address, root):
    """Every kind of end, ROUNDS times: the files of each kind that are
    gone once its clients have ended."""
    gone = {}
    for kind in ("reset", "kill", "tree disconnect", "logoff, then drop", "disposition set, then reset"):
        names = []
        for n in range(ROUNDS):
            name = f"~tmp{kind.split()[0].strip(',')}{n:02d}.tmp"
            names.append(name)
            if kind == "kill":
                assert killed_client(address, name), f"{server}: client {name} got no file"
                continue
            client = Client(address, name, disposition=kind.startswith("disposition"))
            on_disk(root, client)
            {"reset": client.reset, "tree disconnect": client.tree_disconnect,
             "logoff, then drop": client.logoff_and_drop, "disposition set, then reset": client.reset}[kind]()
        deadline = time.monotonic() + GONE_BOUND
        while left(root, names) and time.monotonic() < deadline:
            time.sleep(0.1)
        gone[kind] = ROUNDS - len(left(root, names))
    # What a later user of the share sees: none of the names.
    lister = SMBConnection(remoteName="SERVER", remoteHost=address, sess_port=139, preferredDialect=SMB_DIALECT)
    lister.login(USER, PASSWORD)
    listed = [f.get_longname() for f in lister.listPath(SHARE, "*")]
    lister.close()
    gone["left, as a new client lists"] = sum(1 for n in listed if n.startswith("~tmp"))
    return gone


def engine_sigterm(address, root, name):
    """SIGTERM to the process serving the client: whether the file went."""
    client = Client(address, name)
    on_disk(root, client)
    engine = h.owner_of_connection(139, client.local_port())
    os.kill(engine, signal.SIGTERM)
    deadline = time.monotonic() + GONE_BOUND
    while (root / name).exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    return not (root / name).exists()


class Qlnd:
    def __init__(self, root):
        self.work = qlntest.workdir("qln-doc-")
        os.chmod(self.work, 0o755)
        key = f"smbserver/server/shares/unix/disk/{SHARE}"
        extra = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
                 f"[{key}/path={{({root})}}]\n[{key}/type={{(0)}}]\n[{key}/writable={{(1)}}]\n"
                 f"[{key}/privileges={{(*:*:1:*:*:rw)}}]\n")
        self.lockd, self.server = lockd_helpers.start_with_qlnd(self.work, extra, [(USER, PASSWORD)])


def test_a_file_deleted_on_close_goes_with_every_end():
    uid = account()
    results = {}

    root = share_dir(uid)
    peer = smbd_peer.Smbd(USER, PASSWORD, {SHARE: root}).start()
    try:
        smbd = rounds("smbd", peer.address, root)
        smbd["SIGTERM of the engine"] = int(engine_sigterm(peer.address, root, "~tmpengine.tmp"))
        client = Client(peer.address, "~tmpserver.tmp")
        on_disk(root, client)
        peer.stop()
        smbd["SIGTERM of the server"] = int(not (root / client.name).exists())
    finally:
        peer.stop()
    results["smbd"] = smbd

    root = share_dir(uid)
    servers = Qlnd(root)
    qlnd = rounds("qlnd", "127.0.0.1", root)
    qlnd["SIGTERM of the engine"] = int(engine_sigterm("127.0.0.1", root, "~tmpengine.tmp"))
    client = Client("127.0.0.1", "~tmpserver.tmp")
    on_disk(root, client)
    assert servers.server.stop() == [], "every server process ends"
    qlnd["SIGTERM of the server"] = int(not (root / client.name).exists())
    results["qlnd"] = qlnd

    print(f"{'files gone, by end':28} {'qlnd':>6} {'smbd':>6}")
    for kind in qlnd:
        print(f"{kind:28} {qlnd[kind]:>6} {smbd[kind]:>6}")
    ends = ("reset", "kill", "tree disconnect", "logoff, then drop")
    print(f"{'gone after the four ends':28} {sum(qlnd[k] for k in ends):>6} {sum(smbd[k] for k in ends):>6}"
          f"   of {ROUNDS * len(ends)}")
    for kind in ends:
        assert qlnd[kind] == ROUNDS, f"{kind}: {qlnd[kind]} of {ROUNDS} gone"
    assert qlnd["disposition set, then reset"] == ROUNDS, qlnd
    assert qlnd["left, as a new client lists"] == 0, qlnd
    assert qlnd["SIGTERM of the engine"] == 1, "the engine's end left the file"
    assert qlnd["SIGTERM of the server"] == 1, "the server's end left the file"
    assert "ERROR" not in servers.server.error_log(), servers.server.error_log()


if __name__ == "__main__":
    qlntest.main([test_a_file_deleted_on_close_goes_with_every_end])
