"""Files a client leaves open. A LOGOFF_ANDX or a PROCESS_EXIT closes none of
them: their share modes, byte-range locks and batch oplocks hold until the
connection ends. The administrator finds the engine of that connection with
`ss -tnp 'sport = :139'` and ends it with SIGTERM, which releases them while
other clients go on; the same signal to the engine that holds the
connections not logged on yet closes all of those. And a user whose Unix
account is added after the password stays a guest while the engine that
checked the logon remembers the missing account."""
import os
import pathlib
import re
import socket
import struct
import subprocess

from impacket import smb
from impacket.nmb import NetBIOSError
from impacket.smbconnection import SMB_DIALECT, SMBConnection

import openfile_oplocks as o
import qlnd_helpers as h
import qlntest

RW = smb.FILE_READ_DATA | smb.FILE_WRITE_DATA
SHARE_READ = smb.FILE_SHARE_READ
SHARE_ALL = smb.FILE_SHARE_READ | smb.FILE_SHARE_WRITE
ERRBADSHARE, ERRLOCK, ERRBADUID = (1, 32), (1, 33), (2, 91)
PROCESS_EXIT = 0x11
LOGOFF = struct.pack("<BBH", 0xFF, 0, 0)
NAMES = "[smbserver/server/authentication/names={(*:0::0:)}]\n"
PWDUPDATE = qlntest.BUILD_DIR / "bin" / "pwdupdate"
README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_commands():
    """The commands of the README's block for ending a client's engine,
    without their comments: the listing, and the signal with PID in it."""
    text = README.read_text().split("### Files a client leaves open\n", 1)[1]
    block = re.search(r"\n\n((?:    .*\n)+)", text).group(1)
    return [line.strip().split("  #", 1)[0].strip() for line in block.splitlines()]


SS, KILL = readme_commands()


def readme_listening_commands():
    """The README's commands that find the holding engine by port 139's
    listening line."""
    text = README.read_text().split("it is the process beside the session manager on port 139's listening", 1)[1]
    block = re.search(r"\n\n((?:      .*\n)+)", text).group(1)
    return [line.strip().split("  #", 1)[0].strip() for line in block.splitlines()]


LISTENING, LATE_KILL = readme_listening_commands()
assert "PID" in KILL, KILL


class Client(o.Client):
    """A client of the share that opens with any share mode and locks."""

    def create(self, name, access, share, flags=0):
        """(error, oplock level, fid) of an NT create."""
        p = smb.SMBNtCreateAndX_Parameters()
        p["FileNameLength"] = len(name)
        p["CreateFlags"] = flags
        p["AccessMask"] = access
        p["ShareAccess"] = share
        p["Disposition"] = o.FILE_OPEN
        p["CreateOptions"] = 0x40
        d = smb.SMBNtCreateAndX_Data(flags=0)
        d["FileName"] = name
        self.send(smb.SMB.SMB_COM_NT_CREATE_ANDX, p, d)
        return self.create_answer(30)

    def lock(self, fid, offset, length):
        ranges = struct.pack("<HII", os.getpid() & 0xFFFF, offset, length)
        words = struct.pack("<BBHHBBIHH", 0xFF, 0, 0, fid, 0, 0, 0, 0, 1)
        return self.request(smb.SMB.SMB_COM_LOCKING_ANDX, words, ranges)[0]

    def read(self, fid):
        return self.request(smb.SMB.SMB_COM_READ_ANDX, struct.pack("<BBHHIHHIH", 0xFF, 0, 0, fid, 0, 5, 5, 0, 0),
                            b"")[0]

    def port(self):
        return self.s.get_socket().getsockname()[1]


def takes_both(other):
    """Whether `other` now opens held.bin for writing, denying writers, and
    locks the range the holder locked; closes what it got."""
    error, _, fid = other.create("held.bin", RW, SHARE_READ)
    if error != (0, 0):
        return False
    locked = other.lock(fid, 100, 10) == (0, 0)
    other.close(fid)
    return locked


def shut(sock, timeout=30):
    """Whether the server closed a connection: end of stream, or a reset."""
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


def holds_open(client):
    """The holder's situation: held.bin open for writing and deny-write
    with a locked range, and a batch oplock on batch.doc."""
    error, _, fid = client.create("held.bin", RW, SHARE_READ)
    assert error == (0, 0), error
    assert client.lock(fid, 100, 10) == (0, 0)
    error, level, batch = client.create("batch.doc", o.GENERIC_READ_WRITE, SHARE_ALL, o.OPLOCK_FLAGS)
    assert error == (0, 0) and level != 0, (error, level)
    return fid, batch


def test_logoff_and_process_exit_close_none_of_the_files():
    for what, command, words in (("LOGOFF_ANDX", smb.SMB.SMB_COM_LOGOFF_ANDX, LOGOFF),
                                 ("PROCESS_EXIT", PROCESS_EXIT, b"")):
        setup = o.Setup()
        setup.file("held.bin", bytes(200))
        setup.file("batch.doc", b"batch\n")
        holder, other = Client(), Client()
        fid, batch = holds_open(holder)
        assert holder.request(command, words, b"")[0] == (0, 0), what

        # Share mode and lock hold for everyone else.
        assert other.create("held.bin", RW, SHARE_ALL)[0] == ERRBADSHARE, what
        error, _, reader = other.create("held.bin", smb.FILE_READ_DATA, SHARE_ALL)
        assert error == (0, 0), (what, error)
        assert other.lock(reader, 100, 10) == ERRLOCK, what
        other.close(reader)
        # The oplock too: the holder is asked to break it, and the other's
        # open waits until the daemon gives up on an answer.
        other.send_create("batch.doc", flags=0)
        o.expect_break(holder, batch)
        error, _, opened = other.create_answer(o.BREAK_TIMEOUT + 30)
        assert error == (0, 0), (what, error)
        other.close(opened)
        # After a logoff the FID is the user's no more; after PROCESS_EXIT
        # it is still open for its user.
        assert holder.read(fid) == (ERRBADUID if what == "LOGOFF_ANDX" else (0, 0)), what

        # The connection's end releases all.
        holder.end()
        h.wait_for(lambda: takes_both(other), 60, f"{what}: held.bin released at the connection's end")
        other.end()
        setup.stop()


def ss_pids():
    """Client port -> the pids `ss` shows for that connection."""
    r = qlntest.run(["sh", "-c", SS])
    assert r.returncode == 0, r.stdout + r.stderr
    rows = {}
    for line in r.stdout.splitlines()[1:]:
        fields = line.split()
        if fields and fields[0] == "ESTAB":
            rows[int(fields[4].rsplit(":", 1)[1])] = [int(p) for p in re.findall(r"pid=(\d+)", line)]
    return rows, r.stdout


def ended(call):
    """Whether a call fails for the connection's end."""
    try:
        call()
    except (NetBIOSError, OSError):
        return True
    return False


def anonymous_at_ipc():
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT,
                      timeout=qlntest.TOOL_BOUND)
    c.login("", "")
    c.connectTree("IPC$")
    return c


def test_the_administrator_ends_the_engine_that_holds_them():
    setup = o.Setup()
    setup.file("held.bin", bytes(200))
    setup.file("batch.doc", b"batch\n")
    setup.file("own.txt", b"bystander\n")
    # Connections not logged on yet, and an anonymous one at IPC$.
    waiting = [h.call(139)[0] for _ in range(2)]
    anonymous = anonymous_at_ipc()
    holder, bystander, other = Client(), Client(), Client()
    holds_open(holder)
    assert holder.request(smb.SMB.SMB_COM_LOGOFF_ANDX, LOGOFF, b"")[0] == (0, 0)
    error, _, own = bystander.create("own.txt", RW, SHARE_READ)
    assert error == (0, 0), error

    # One pid for each connection: the holding engine's for those not
    # logged on, an engine of its own for each logon.
    rows, text = ss_pids()
    ports = [s.getsockname()[1] for s in waiting] + [anonymous.getSMBServer().get_socket().getsockname()[1]]
    assert all(len(rows.get(p, [])) == 1 for p in ports + [holder.port(), bystander.port()]), text
    holding = rows[ports[0]][0]
    assert all(rows[p] == [holding] for p in ports), text
    engine = rows[holder.port()][0]
    assert engine != holding and [p for p in rows if rows[p] == [engine]] == [holder.port()], text
    assert engine == h.owner_of_connection(139, holder.port())

    r = qlntest.run(["sh", "-c", KILL.replace("PID", str(engine))])
    assert r.returncode == 0, r.stderr
    h.wait_for(lambda: takes_both(other), 60, "the ended engine's open and lock released")
    assert shut(holder.s.get_socket()), "the holder's connection stayed open"
    # Everyone else goes on.
    assert bystander.read(own) == (0, 0)
    anonymous.connectTree("IPC$")
    assert all(rows_now == [holding] for rows_now in (ss_pids()[0].get(p) for p in ports)), ss_pids()[1]

    # The holding engine's SIGTERM closes every connection it holds; logged
    # on ones go on, and the next client is served.
    r = qlntest.run(["sh", "-c", KILL.replace("PID", str(holding))])
    assert r.returncode == 0, r.stderr
    assert all(shut(s) for s in waiting), "a waiting connection stayed open"
    assert ended(lambda: anonymous.connectTree("IPC$")), "the anonymous session stayed"
    assert bystander.read(own) == (0, 0)
    late = Client()
    error, _, fid = late.create("own.txt", smb.FILE_READ_DATA, SHARE_ALL)
    assert error == (0, 0), error
    late.end()
    bystander.close(own)
    for c in (bystander, other):
        c.end()
    setup.stop()


LATE, LATE_PASSWORD = "qlnlate", "latepw"


def late_logon():
    """Logs LATE on; (guest?, the connection), left open."""
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT,
                      timeout=qlntest.TOOL_BOUND)
    c.login(LATE, LATE_PASSWORD)
    return bool(c.isGuestSession()), c


def test_an_account_added_after_its_password():
    qlntest.private_etc()
    for mode in (1, 0):
        subprocess.run(["userdel", LATE], capture_output=True)
        server = h.Server(profile_extra=NAMES +
                          f"[smbserver/server/usercache/mode={{({mode})}}]\n")
        r = qlntest.run([PWDUPDATE, "--add", server.authfile, LATE, LATE_PASSWORD])
        assert r.returncode == 0 and f'there is no Unix account "{LATE}"' in r.stderr, (r.returncode, r.stderr)
        assert server.start() == 0, server.output()
        server.wait_ready()
        guest, first = late_logon()
        assert guest, mode
        assert f"{LATE} granted guest access." in server.error_log()
        subprocess.run(["useradd", "-M", "-u", str(qlntest.free_id(47960)), "-s", "/bin/sh", LATE], check=True)
        guest, again = late_logon()
        if mode == 0:
            # Read at every logon: seen at once.
            assert not guest
        else:
            # The engine that checked the logon remembers the missing
            # account; once it has ended, the next logon is the user's.
            assert guest, "the new account was seen at once"
            rows, text = ss_pids()
            holding = rows[first.getSMBServer().get_socket().getsockname()[1]]
            assert len(holding) == 1 and rows[again.getSMBServer().get_socket().getsockname()[1]] == holding, text
            # The README finds it on the listening line, beside the session manager.
            r = qlntest.run(["sh", "-c", LISTENING])
            listening = set(int(p) for p in re.findall(r"pid=(\d+)", r.stdout))
            assert listening - {server.sm} == set(holding) and server.sm in listening, r.stdout
            r = qlntest.run(["sh", "-c", LATE_KILL.replace("PID", str(holding[0]))])
            assert r.returncode == 0, r.stderr
            guest, later = late_logon()
            assert not guest, "still a guest once the holding engine ended"
            later.close()
        for c in (first, again):
            h.close_quietly(c)
        assert server.stop() == []


if __name__ == "__main__":
    o.private_account()
    qlntest.main([test_logoff_and_process_exit_close_none_of_the_files,
                  test_the_administrator_ends_the_engine_that_holds_them,
                  test_an_account_added_after_its_password])
