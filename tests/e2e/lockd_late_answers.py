"""A lock daemon slow to answer: qlnlockd's serving process is held stopped
(SIGSTOP, then SIGCONT 0.6 to 1 s later) while an impacket client opens
files and reads them, past the engine's first resend of its open (type 1)
or access check (type 10), so that the daemon answers each copy sent. Every
SMB request is answered once and does what it asked, and error.log holds
no locking/comms/nullpacket (nor locking/comms/failure)."""
import os
import select
import signal
import threading
import time

from impacket.smbconnection import SMB_DIALECT, SMBConnection

import lockd_helpers
import qlntest

USER, PASSWORD = "root", "rootpw"
SHARE = "data"
FILES = [f"file{n}.dat" for n in range(3)]
# Access checks before every read and write (16) beside the daemon (2),
# local locks (1), oplocks (4) and batch oplocks (64).
BEHAVIOUR = 87
STALLS = (0.6, 0.8, 1.0)


class Servers:
    """qlnlockd and qlnd (one engine a connection) with access checks."""

    def __init__(self):
        work = qlntest.workdir("qln-late-")
        os.chmod(work, 0o755)
        root = qlntest.workdir("qln-late-share-")
        os.chmod(root, 0o777)
        for n, name in enumerate(FILES):
            (root / name).write_bytes(bytes([48 + n]) * 4096)
        key = f"smbserver/server/shares/unix/disk/{SHARE}"
        extra = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
                 f"[smbserver/lock/behavioursupported={{({BEHAVIOUR})}}]\n"
                 f"[{key}/path={{({root})}}]\n[{key}/type={{(0)}}]\n[{key}/writable={{(1)}}]\n"
                 f"[{key}/lock/behavioursupported={{({BEHAVIOUR})}}]\n")
        self.lockd, self.server = lockd_helpers.start_with_qlnd(work, extra, [(USER, PASSWORD)])
        self.serving = lockd_helpers.serving_pid(self.lockd)


def stalled(pid, seconds):
    """Stops the process now and lets it go on `seconds` later, from a
    thread; returns the thread."""
    os.kill(pid, signal.SIGSTOP)
    t = threading.Thread(target=lambda: (time.sleep(seconds), os.kill(pid, signal.SIGCONT)))
    t.start()
    return t


def test_late_answers_to_opens_and_access_checks_are_taken_quietly():
    servers = Servers()
    conn = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    conn.login(USER, PASSWORD)
    s = conn.getSMBServer()
    tid = s.tree_connect_andx(f"\\\\SERVER\\{SHARE}", "")
    slow = []
    for round_ in range(6):
        for n, name in enumerate(FILES):
            stall = STALLS[(round_ + n) % len(STALLS)]
            # The open waits on the stopped daemon past the engine's resend.
            t = stalled(servers.serving, stall)
            began = time.monotonic()
            fid = s.nt_create_andx(tid, name, accessMask=0x12019F, shareAccessMode=3, disposition=1)
            opened = time.monotonic() - began
            t.join()
            # So does the read's access check.
            t = stalled(servers.serving, stall)
            began = time.monotonic()
            data = s.read_andx(tid, fid, offset=100, max_size=64)
            read = time.monotonic() - began
            t.join()
            assert bytes(data) == bytes([48 + n]) * 64, f"round {round_}, {name}: read {bytes(data)[:8]!r}"
            s.close(tid, fid)
            slow.append(min(opened, read))
    # Every answer was the one awaited: nothing more is on its way.
    s.echo("ping")
    readable, _, _ = select.select([s.get_socket()], [], [], 1.0)
    assert not readable, "an SMB request was answered twice"
    conn.close()
    # The stalls outlasted the first resend (250 ms), so copies were sent.
    assert min(slow) >= 0.4, f"a request was answered {min(slow):.2f} s after it went: no resend"
    log = servers.server.error_log()
    reports = log.count("locking/comms/nullpacket")
    assert reports == 0, f"{reports} locking/comms/nullpacket reports for {len(slow)} stalls of each:\n{log[-2000:]}"
    assert "locking/comms/failure" not in log, log
    print(f"{len(slow)} opens and {len(slow)} reads through stalls of 0.6 to 1 s, each answered once, "
          f"{min(slow):.2f} s or more after it went; no report")
    servers.server.stop()


if __name__ == "__main__":
    qlntest.main([test_late_answers_to_opens_and_access_checks_are_taken_quietly])
