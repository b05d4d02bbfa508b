"""When a process dies. A session engine killed while its client holds a file
open deny-write with a locked range frees both at once: another client opens
the file for writing and takes the range. qlnlockd killed under looping
clients: nobody waits long for an answer, no open is refused as a sharing
conflict that does not exist, nothing completed reads back wrong; the engines
whose opens it held end their connections, and once it is started again new
clients put and get byte-exact. The connection manager or the session manager
killed: nothing of qlnd outlives it, port 139 is free within 2 s, and a new
qlnd serves smbclient at once."""
import os
import pathlib
import signal
import socket
import threading
import time

from impacket import smb
from impacket.nmb import NetBIOSError, NetBIOSTimeout
from impacket.smbconnection import SessionError

import lockd_helpers
import qlnd_helpers as h
import qlntest
from clients_basic import ERRBADSHARE, SHARE, Session, Setup, error_of, refusal

RW = smb.FILE_READ_DATA | smb.FILE_WRITE_DATA
SHARE_READ = smb.FILE_SHARE_READ
SHARE_ALL = smb.FILE_SHARE_READ | smb.FILE_SHARE_WRITE


def test_a_killed_engine_frees_its_opens_and_locks_at_once():
    setup = Setup()
    holder = Session()
    held = holder.open("data.bin", RW, SHARE_READ)
    assert holder.locking(held, locks=[(100, 10)]) == 0
    other = Session()
    assert holder.engine() != other.engine(), "each client has its own engine"
    assert refusal(other.open, "data.bin", RW, SHARE_ALL) in ERRBADSHARE

    os.kill(holder.engine(), signal.SIGKILL)
    start = time.monotonic()

    def take():
        if refusal(other.open, "data.bin", RW, SHARE_ALL) is not None:
            return None
        fid = other.open("data.bin", RW, SHARE_ALL)
        return fid if other.locking(fid, locks=[(100, 10)]) == 0 else None

    # The daemon's own pings would take 20 s and more.
    fid = h.wait_for(take, 5, "the dead engine's open and lock to go")
    print(f"freed after {time.monotonic() - start:.2f} s")
    other.conn.writeFile(other.tid, fid, b"B", 100)
    other.conn.closeFile(other.tid, fid)
    # A third client, smbclient, writes the file too.
    (setup.local / "put.bin").write_bytes(b"from smbclient")
    out = setup.smbclient("put put.bin data.bin")
    assert "NT_STATUS" not in out, out
    assert (setup.root / "data.bin").read_bytes() == b"from smbclient"
    other.close()
    setup.stop()


class Looper(threading.Thread):
    """A client that puts and gets its own file over and over, connecting
    again whenever its connection ends; times every call."""

    def __init__(self, n, stop):
        super().__init__(daemon=True)
        self.n, self.stop = n, stop
        self.longest = 0.0
        self.completed = 0
        self.wrong = []
        self.refusals = []

    def timed(self, call, *args):
        start = time.monotonic()
        try:
            return call(*args)
        finally:
            self.longest = max(self.longest, time.monotonic() - start)

    def run(self):
        session = None
        name = f"loop{self.n}.txt"
        round_ = 0
        while not self.stop.is_set():
            round_ += 1
            data = f"client {self.n} round {round_} ".encode() * (1 + round_ % 50)
            try:
                if session is None:
                    session = self.timed(Session)
                    session.conn.setTimeout(10)
                fid = self.timed(session.open, name, RW, SHARE_ALL, smb.FILE_OVERWRITE_IF)
                self.timed(session.conn.writeFile, session.tid, fid, data, 0)
                self.timed(session.conn.closeFile, session.tid, fid)
                fid = self.timed(session.open, name, smb.FILE_READ_DATA, SHARE_ALL)
                back = self.timed(session.conn.readFile, session.tid, fid, 0, len(data) + 100)
                self.timed(session.conn.closeFile, session.tid, fid)
                self.completed += 1
                if back != data:
                    self.wrong.append((round_, len(back), len(data)))
            except SessionError as err:
                self.refusals.append(error_of(err.getErrorPacket()))
                time.sleep(0.05)
            except (NetBIOSError, NetBIOSTimeout, OSError, smb.SessionError, AttributeError):
                session = None
                time.sleep(0.05)


def test_a_killed_lock_daemon_is_noticed_restarted_and_its_state_given_up():
    setup = Setup()
    # One client holds a file open through the outage, one is merely logged on.
    holder = Session()
    holder.open("data.bin", RW, SHARE_READ)
    idle = Session()
    stop = threading.Event()
    loopers = [Looper(n, stop) for n in range(4)]
    for looper in loopers:
        looper.start()
    h.wait_for(lambda: all(looper.completed >= 2 for looper in loopers), 20, "the clients to loop")

    first = lockd_helpers.serving_pid(setup.lockd)
    os.kill(first, signal.SIGKILL)
    killed = time.monotonic()
    restarted = h.wait_for(lambda: (p := lockd_helpers.serving_pid(setup.lockd)) != first and p, 5,
                           "qlnlockd to be started again")
    back = time.monotonic()
    print(f"qlnlockd {first} killed, {restarted} serving after {back - killed:.2f} s")

    # The engine whose open the dead daemon held ends its connection.
    def ended():
        try:
            holder.conn.listPath(SHARE, "*")
            return False
        except (NetBIOSError, OSError, socket.error, smb.SessionError, SessionError):
            return True
    h.wait_for(ended, 5, "the holder's connection to end")

    # Within 10 s of the restart a new client puts and gets byte-exact.
    payload = os.urandom(200_000)
    (setup.local / "after.bin").write_bytes(payload)

    def round_trip():
        out = setup.smbclient("put after.bin after.bin; get after.bin back.bin", timeout=10)
        back_file = setup.local / "back.bin"
        ok = "NT_STATUS" not in out and back_file.exists() and back_file.read_bytes() == payload
        if back_file.exists():
            back_file.unlink()
        return ok
    h.wait_for(round_trip, 10, "a new client's put and get")
    assert time.monotonic() - back < 10

    # The client that held nothing is still logged on and works.
    fid = idle.open("data.bin", RW, SHARE_ALL)
    idle.conn.closeFile(idle.tid, fid)

    time.sleep(1)
    stop.set()
    for looper in loopers:
        looper.join(30)
        assert not looper.is_alive()
        assert looper.longest < 5, (looper.n, looper.longest)
        assert not looper.wrong, (looper.n, looper.wrong)
        assert not set(looper.refusals) & ERRBADSHARE, (looper.n, looper.refusals)
    print("completed", [lp.completed for lp in loopers], "refused", [sorted(set(lp.refusals), key=str) for lp in loopers],
          "longest", [round(lp.longest, 2) for lp in loopers])
    assert any(looper.completed for looper in loopers)
    assert "locking/comms/failure" in setup.server.error_log()
    assert f"process {first} ended (signal SIGKILL)" in setup.lockd.output()
    idle.close()
    setup.stop()


def qlnd_processes():
    """The qlnd processes of this namespace that have not ended."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and (entry / "comm").read_text().strip() == "qlnd" and h.alive(int(entry.name)):
                found.append(int(entry.name))
        except (FileNotFoundError, ProcessLookupError):
            continue
    return found


def listening_on(port):
    rows = (line.split() for line in open("/proc/net/tcp").read().splitlines()[1:])
    return any(int(f[1].split(":")[1], 16) == port and f[3] == "0A" for f in rows)


def killed_parent_leaves_nothing(victim):
    setup = Setup()
    pidfile = setup.server.profile / "qlnd.pid"
    cm, sm = setup.server.cm, setup.server.sm
    # An engine that has served a logged-on user has changed its identity
    # since it was forked; it still ends with its parent.
    holder = Session()
    fid = holder.open("data.bin", RW, SHARE_READ)
    holder.conn.readFile(holder.tid, fid, 0, 10)
    busy = holder.engine()
    assert h.parent(busy) == sm
    # A connection not logged on is held by the accepting engine.
    sock, answer = h.call(139)
    assert answer == b"\x82\0\0\0", answer.hex()
    accepting = h.wait_for(lambda: h.owner_of_connection(139, sock.getsockname()[1]), 5, "the next engine")
    assert accepting != busy and h.parent(accepting) == sm
    # Beside them, the engines forked ahead for logons.
    h.wait_for(lambda: len(qlnd_processes()) == 4 + h.SPARE_ENGINES and
               {cm, sm, busy, accepting} <= set(qlnd_processes()), 5, "qlnd's processes")

    os.kill(cm if victim == "cm" else sm, signal.SIGKILL)
    killed = time.monotonic()
    h.wait_for(lambda: not qlnd_processes() and not listening_on(139), 2,
               f"no qlnd process and port 139 free after kill -9 of the {victim}")
    print(f"{victim} killed: everything gone after {time.monotonic() - killed:.2f} s")
    # Whichever of the two ends qlnd ends the lock daemon it was given, and
    # leaves no pid file that names a dead process.
    h.wait_for(lambda: not setup.lockd.alive(), 5, "qlnlockd to be ended")
    assert not pidfile.exists()

    # A new daemon binds at once and serves.
    setup.lockd, port = lockd_helpers.start(setup.work)
    assert setup.server.start(env=lockd_helpers.environment(setup.lockd, port)) == 0
    setup.server.wait_ready(timeout=5)
    out = setup.smbclient("get hello.txt got.txt", timeout=10)
    assert "NT_STATUS" not in out, out
    assert (setup.local / "got.txt").read_bytes() == b"hello world\n"
    setup.stop()


def test_a_killed_connection_manager_leaves_nothing_behind():
    killed_parent_leaves_nothing("cm")


def test_a_killed_session_manager_leaves_nothing_behind():
    killed_parent_leaves_nothing("sm")


if __name__ == "__main__":
    qlntest.main([test_a_killed_engine_frees_its_opens_and_locks_at_once,
                  test_a_killed_lock_daemon_is_noticed_restarted_and_its_state_given_up,
                  test_a_killed_connection_manager_leaves_nothing_behind,
                  test_a_killed_session_manager_leaves_nothing_behind])
