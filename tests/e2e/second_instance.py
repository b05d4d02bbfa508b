"""Two qlnd on one host: a second one given its own QUORLE_DIR, ports and
directories serves beside the first, each through its own connection
manager with its own password file, or with the first one's password and
map files; one started by mistake on the first one's session address file
reports it and ends, leaving the first one's file, lock daemon and clients
alone."""
import os
import pathlib
import re
import socket
import struct
import subprocess

from impacket import nmb, smb

import qlntest
import qlnd_helpers as h

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
SECTION = "### A second qlnd on the same host"


def readme_block(anchor):
    """The first indented block after a text of the README's section on a
    second instance, unindented."""
    text = README.read_text()
    rest = text[text.index(SECTION):]
    rest = rest[rest.index(anchor):]
    match = re.search(r"\n\n((?:    [^\n]*\n)+)", rest)
    return "".join(line[4:] + "\n" for line in match.group(1).splitlines())


def instance(cm_port, session_port=None, password="secret", extra=""):
    """A qlnd set up the README's way: its profile directory at
    $QUORLE_DIR/qlnprofile, whose built-in keys put the password, map and
    session files there too unless `extra` names others."""
    server = h.Server()
    server.profile = server.quorle / "qlnprofile"
    server.profile.mkdir(mode=0o700)
    server.authfile = server.profile / "authfile"
    server.sessionfile = server.profile / "session"
    server.CM_PORT = cm_port
    (server.profile / "mapfile").write_bytes(b"")
    os.chmod(server.profile / "mapfile", 0o600)
    h.write_accounts(server, [("alice", password)])
    text = (f"[smbserver/netbios/ip/connectionmanager/port={{({cm_port})}}]\n"
            "[smbserver/netbios/ip/naming/run={(0)}]\n")
    if session_port:
        text += f"[smbserver/netbios/ip/sessionmanager/port={{({session_port})}}]\n"
    (server.profile / "current.prf").write_text(text + extra)
    os.chmod(server.profile / "current.prf", 0o600)
    return server


def retarget(cm_port):
    """Where the connection manager on cm_port sends a client."""
    sock, answer = h.call(cm_port)
    sock.close()
    assert answer[:4] == b"\x84\0\0\6", answer.hex()
    return socket.inet_ntoa(answer[4:8]), struct.unpack(">H", answer[8:10])[0]


def logon_through(cm_port, password):
    """Follows the connection manager's retarget as a client does and logs
    on there as alice; True when the password was taken."""
    host, port = retarget(cm_port)
    sock, answer = h.call(port, host=host)
    assert answer == b"\x82\0\0\0", answer.hex()
    # sess_port 0: the session request is made already.
    session = nmb.NetBIOSTCPSession("CLIENT", "SERVER", host, nmb.TYPE_SERVER, 0, qlntest.TOOL_BOUND, sock=sock)
    client = smb.SMB("SERVER", host, sess_port=port, timeout=qlntest.TOOL_BOUND, session=session)
    try:
        client.login("alice", password)
        return True
    except smb.SessionError:
        return False
    finally:
        sock.close()


def qlnd_pids():
    found = set()
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and (entry / "comm").read_text().strip() == "qlnd" and h.alive(int(entry.name)):
                found.add(int(entry.name))
        except (FileNotFoundError, ProcessLookupError):
            continue
    return found


def test_second_instance_beside_the_first_and_one_by_mistake():
    first = instance(2001, password="first-pw")
    # The README's keys of its own, with this test's directory and ports.
    own = readme_block(SECTION)
    assert "sessionmanager/port={(1139)}" in own, own
    second = instance(2002, password="second-pw", extra=own.replace("/var/log/quorle2", str(qlntest.workdir("qln-logs2-"))))
    for server in (first, second):
        assert server.start() == 0, server.output()
        server.wait_ready()
    assert first.sessionfile.read_bytes() == b"*:139\0"
    assert second.sessionfile.read_bytes() == b"*:1139\0"
    for server, port, own, other in ((first, 139, "first-pw", "second-pw"), (second, 1139, "second-pw", "first-pw")):
        assert retarget(server.CM_PORT) == ("127.0.0.1", port)
        assert logon_through(server.CM_PORT, own), server.error_log()
        assert not logon_through(server.CM_PORT, other), "each instance checks its own password file"
    running = qlnd_pids()
    before = first.sessionfile.stat()

    # Started again as the first one is, or given its own ports and
    # directories but the first one's QUORLE_DIR (and so its session,
    # password and map files). Both are told of a lock daemon: the running
    # server's, which must live on.
    again = h.Server()
    again.profile, again.diag, again.quorle = first.profile, first.diag, first.quorle
    own_dirs = instance(2003, session_port=1140)
    own_dirs.quorle = first.quorle
    lockd = subprocess.Popen(["sleep", "600"])
    qlntest.on_cleanup(lambda: (lockd.kill(), lockd.wait()))
    env = {"_qlnlockd_pid": str(lockd.pid), "_qlnlockd_port": "4711"}
    qlntest.show_on_failure(first.diag, own_dirs.diag)
    for mistake in (again, own_dirs):
        assert mistake.start(env=env) == 0, mistake.output()
        h.wait_for(lambda: qlnd_pids() == running, 120, "the mistaken start's end")
        log = mistake.error_log()
        assert (f"{first.sessionfile} is the session address file of a running server (qlnd process {first.cm} "
                f"holds {first.sessionfile}.lock)") in log, log
        assert ("each server needs its own session address file, by its own QUORLE_DIR or its own "
                "smbserver/netbios/ip/sharedinfo/sessaddressfile; its password and map files") in log, log
        assert "may be the running server's, for one list of users, or its own" in log, log
        now = first.sessionfile.stat()
        assert (now.st_ino, now.st_mtime_ns) == (before.st_ino, before.st_mtime_ns), "the session file was touched"
        assert first.sessionfile.read_bytes() == b"*:139\0"
        assert lockd.poll() is None, "the running server's lock daemon was told to end"
        assert logon_through(first.CM_PORT, "first-pw"), first.error_log()
    assert not (own_dirs.profile / "qlnd.pid").exists()

    # Its own session file, ports and directories, but the first one's
    # password and map files: one list of users for both.
    shared = readme_block("by naming the first one's files in its").replace("/var/lib/quorle/qlnprofile",
                                                                              str(first.profile))
    assert shared.count(str(first.profile)) == 2, shared
    sharing = instance(2004, session_port=1141, password="own-pw", extra=shared)
    assert sharing.start() == 0, sharing.output()
    sharing.wait_ready()
    assert retarget(sharing.CM_PORT) == ("127.0.0.1", 1141)
    assert logon_through(sharing.CM_PORT, "first-pw"), sharing.error_log()
    assert not logon_through(sharing.CM_PORT, "own-pw"), "the password file of its own QUORLE_DIR was read"
    assert logon_through(first.CM_PORT, "first-pw"), first.error_log()
    assert sharing.stop() == []

    # One without a password file of its own does not start.
    bare = instance(2005, session_port=1142)
    bare.authfile.unlink()
    assert bare.start() == 19, bare.output()
    assert "authentication/init/badfile" in bare.output(), bare.output()

    # The second one's end leaves the first one's clients where they were.
    assert second.stop() == []
    assert retarget(first.CM_PORT) == ("127.0.0.1", 139)
    assert logon_through(first.CM_PORT, "first-pw"), first.error_log()


if __name__ == "__main__":
    qlntest.main([test_second_instance_beside_the_first_and_one_by_mistake])
