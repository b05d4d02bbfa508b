"""qlnlockd on its own, driven by a scripted client over UDP: the status
request, the open request for "PC1", the share-mode matrix, overlapping
locks, oplock breaks with parked opens, change notification, dropping a
session process that stops answering pings, malformed datagrams, SIGTERM,
the pid file."""
import os
import pathlib
import signal
import socket
import stat
import struct
import subprocess
import time

import lockd_helpers
import qlntest

PORT = 4010

OPEN, LOCK, UNLOCK, END, CLOSE, RELEASE, BREAK, WAKE = 1, 2, 3, 4, 6, 7, 8, 9
ACCESS, ISOPEN, NOTIFY, FILTER, STATUS = 10, 11, 12, 13, 1000


def start_lockd(*extra):
    work = qlntest.workdir()
    lockd, port = lockd_helpers.start(work, PORT, *extra)
    assert port == PORT
    return lockd, work / "lockd.port"


def utf16(text):
    return text.encode("utf-16-le") + b"\0\0"


class Process:
    """One session process: its own socket, its own requests."""
    seq = 0

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.notices = []

    def request(self, kind, session, fd, dev=0x801, ino=100, value=0, tail=b""):
        Process.seq += 1
        return struct.pack("<7I", kind, Process.seq, session, fd, dev, ino, value) + tail

    def send(self, datagram):
        self.sock.sendto(datagram, ("127.0.0.1", PORT))

    def recv(self, timeout=2.0):
        self.sock.settimeout(timeout)
        data, sender = self.sock.recvfrom(65536)
        assert sender == ("127.0.0.1", PORT), sender
        return data

    def ask(self, datagram):
        """Sends a request and returns (result, value, whole answer); notices
        that come first are kept."""
        kind, seq = struct.unpack_from("<2I", datagram)
        self.send(datagram)
        while True:
            data = self.recv()
            rkind, rseq, result, value = struct.unpack_from("<4I", data)
            if (rkind, rseq) == (kind, seq):
                return result, value, data
            self.notices.append(data)

    def open(self, session, fd, mode, oplock=0, name="/srv/share/file.txt", dev=0x801, ino=100, key=0):
        tail = struct.pack("<IIH", mode, oplock, 0x0802) + utf16("PC1") + utf16(name)
        return self.ask(self.request(OPEN, session, fd, dev, ino, key, tail))

    def lock(self, kind, session, fd, pid, offset, length, locktype=0):
        tail = struct.pack("<IQQ", pid, offset, length)
        if kind != UNLOCK:
            tail += struct.pack("<I", locktype)
        return self.ask(self.request(kind, session, fd, tail=tail))[0]

    def simple(self, kind, session, fd, dev=0x801, ino=100):
        return self.ask(self.request(kind, session, fd, dev, ino))[0]

    def notice(self, kind, timeout=2.0):
        deadline = time.monotonic() + timeout
        while True:
            for data in self.notices:
                if struct.unpack_from("<I", data)[0] == kind:
                    self.notices.remove(data)
                    return data
            left = deadline - time.monotonic()
            assert left > 0, f"no notice of type {kind}"
            try:
                self.notices.append(self.recv(left))
            except socket.timeout:
                pass


def test_status_and_golden_open():
    lockd, _ = start_lockd()
    p = Process()
    status = bytes.fromhex("e8030000 07000000" + "00" * 20 + "7d970400 01000000")
    p.send(status)
    answer = p.recv()
    serving = lockd_helpers.serving_pid(lockd)
    assert answer == struct.pack("<6I", STATUS, 7, 0, 0, 300925, serving), answer.hex()
    # The open request for "PC1" with a 4-character name is 56 bytes.
    golden = bytes.fromhex(
        "01000000 02000000 78563412 07000000 01080000 34120000 00000000"
        " 42000000 01000000 0208 5000 4300 3100 0000 2f00 6600 2e00 6300 0000")
    assert len(golden) == 56 and golden[38:46] == bytes.fromhex("5000430031000000")
    p.send(golden)
    answer = p.recv()
    assert answer == struct.pack("<6I", OPEN, 2, 0, 0, 1, 0), answer.hex()


def test_share_mode_matrix():
    start_lockd()
    # (first mode, second mode, result of the second open from another process)
    R, W, RW, DA, DW, DR, DN, FCB = 0, 1, 2, 0x10, 0x20, 0x30, 0x40, 0xFF
    matrix = [
        (DN | R, DN | RW, 0), (DN | RW, DW | R, 1), (DW | R, DW | R, 0),
        (DW | R, DN | W, 1), (DR | W, DN | R, 1), (DR | W, DR | W, 0),
        (DA | R, DN | R, 1), (DN | R, DA | R, 1), (0 | R, 0 | R, 0),
        (0 | RW, 0 | R, 1), (0 | R, DN | RW, 1), (FCB, FCB, 1),
    ]
    a, b = Process(), Process()
    for n, (first, second, want) in enumerate(matrix):
        ino = 1000 + n
        assert a.open(1, 5, first, ino=ino)[0] == 0
        got = b.open(2, 6, second, ino=ino)[0]
        assert got == want, f"{first:#x} then {second:#x}: {got}, wanted {want}"
        assert a.simple(CLOSE, 1, 5, ino=ino) == 0
        if got == 0:
            assert b.simple(CLOSE, 2, 6, ino=ino) == 0
    # Compatibility and FCB opens of one session share the file.
    assert a.open(1, 5, 0 | RW, ino=77)[0] == 0
    assert a.open(1, 6, FCB, ino=77)[0] == 0
    assert b.open(2, 7, 0 | R, ino=77)[0] == 1


def test_overlapping_locks():
    start_lockd()
    a, b = Process(), Process()
    assert a.open(1, 5, 0x42)[0] == 0
    assert b.open(2, 5, 0x42)[0] == 0
    big = (1 << 32) + 5
    datagram = a.request(LOCK, 1, 5, tail=struct.pack("<IQQI", 1, big, 10, 0))
    assert datagram[32:40] == bytes.fromhex("0500000001000000")
    assert a.ask(datagram)[0] == 0
    cases = [  # (who, kind, pid, offset, length, locktype, result)
        (b, LOCK, 1, big + 9, 1, 1, 2),     # overlaps the last byte
        (b, LOCK, 1, big + 10, 5, 0, 0),    # adjacent
        (b, LOCK, 1, 5, 1, 0, 0),           # 2^32 apart: no aliasing
        (a, LOCK, 2, big, 1, 1, 2),         # same open, other pid
        (a, LOCK, 1, big, 10, 1, 0),        # shared over its own exclusive
        (b, ACCESS, 1, big, 4, 1, 2),       # reading is barred
        (a, ACCESS, 1, big, 4, 0, 2),       # own shared lock bars writing
        (a, UNLOCK, 1, big, 10, None, 0),   # the exclusive one goes first
        (a, ACCESS, 1, big, 4, 0, 2),       # the shared one is still there
        (a, UNLOCK, 1, big, 10, None, 0),
        (a, ACCESS, 1, big, 4, 0, 0),
        (a, UNLOCK, 1, big, 9, None, 3),    # ranges must match exactly
        (a, LOCK, 1, (1 << 64) - 5, 6, 0, 3),  # wraps past 2^64
    ]
    for n, (who, kind, pid, offset, length, locktype, want) in enumerate(cases):
        got = who.lock(kind, 1 if who is a else 2, 5, pid, offset, length, locktype or 0)
        assert got == want, f"case {n}: {got}, wanted {want}"
    # Closing drops the open's locks.
    assert b.simple(CLOSE, 2, 5) == 0
    assert a.lock(LOCK, 1, 5, 1, big + 10, 5, 0) == 0


def test_oplock_break_parks_and_wakes():
    start_lockd("--break-timeout", "1")
    a, b = Process(), Process()
    result, _, answer = a.open(1, 5, 0x42, oplock=3)
    assert result == 0 and struct.unpack_from("<I", answer, 16)[0] == 3
    result, key, _ = b.open(2, 9, 0x40, oplock=1)
    assert result == 5 and key != 0
    brk = a.notice(BREAK)
    assert struct.unpack("<8I", brk)[4:] == (0x801, 100, 5, 1), brk.hex()
    assert a.simple(RELEASE, 1, 5) == 0
    wake = b.notice(WAKE)
    assert struct.unpack("<5I", wake)[3:] == (key, 2)
    assert b.open(2, 9, 0x40, oplock=1, key=key)[0] == 0
    # A holder that ignores the break loses the oplock after the time-out.
    assert a.open(1, 6, 0x40, oplock=1, ino=200)[0] == 0
    started = time.monotonic()
    result, key, _ = b.open(2, 10, 0x40, ino=200)
    assert result == 5
    a.notice(BREAK)
    wake = b.notice(WAKE, timeout=5)
    assert 0.8 < time.monotonic() - started < 4
    assert struct.unpack("<5I", wake)[3] == key


def test_change_notification():
    start_lockd("--fs-encoding", "UTF-8")
    a = Process()
    directory = str(qlntest.workdir("lockd-e2e-"))
    st = os.stat(directory)
    dev = (os.minor(st.st_dev) & 0xFF) | (os.major(st.st_dev) << 8) | ((os.minor(st.st_dev) & ~0xFF) << 12)
    assert st.st_ino < 2**31
    assert a.open(3, 8, 0x40, name=directory, dev=dev, ino=st.st_ino)[0] == 0
    tail = struct.pack("<IBH", 0x3, 0, 42)
    assert a.ask(a.request(NOTIFY, 3, 0x4001, dev, st.st_ino, 0, tail))[0] == 0
    with open(os.path.join(directory, "new file"), "w") as f:
        f.write("x")
    filt = a.notice(FILTER)
    assert len(filt) == 30
    filter_bits, tid, descriptor, session = struct.unpack_from("<IHII", filt, 16)
    assert (filter_bits, tid, descriptor, session) == (1, 0x0802, 8, 3), filt.hex()


def test_silent_process_is_dropped():
    lockd, _ = start_lockd("--ping-interval", "1", "--ping-tries", "2")
    alive, silent, gone, other = Process(), Process(), Process(), Process()
    assert alive.open(1, 5, 0x12, ino=1)[0] == 0   # deny all
    assert silent.open(1, 5, 0x12, ino=2)[0] == 0
    assert gone.open(1, 5, 0x12, ino=3)[0] == 0
    gone.sock.close()  # its pings are refused: dropped at the first one
    deadline = time.monotonic() + 1.5
    while time.monotonic() < deadline:
        try:
            data = alive.recv(0.1)
            kind, seq = struct.unpack_from("<2I", data)
            if kind == STATUS:
                alive.send(data[:32] + struct.pack("<I", 0))
        except socket.timeout:
            pass
    assert other.open(2, 5, 0x40, ino=3)[0] == 0
    assert other.open(2, 6, 0x40, ino=2)[0] == 1  # not yet
    deadline = time.monotonic() + 8
    while True:
        try:
            data = alive.recv(0.1)
            if struct.unpack_from("<I", data)[0] == STATUS:
                alive.send(data[:32] + struct.pack("<I", 0))
        except socket.timeout:
            pass
        result = other.open(2, 6, 0x40, ino=2)[0]
        if result == 0:
            break
        assert time.monotonic() < deadline, "the silent process was never dropped"
    assert other.open(2, 7, 0x40, ino=1)[0] == 1  # the one that answered keeps its open
    assert "lockd/client/expired" in lockd.output()


def test_malformed_datagrams_get_no_answer():
    start_lockd()
    p = Process()
    full = p.request(LOCK, 1, 5, tail=struct.pack("<IQQI", 1, 0, 1, 0))
    for cut in (0, 3, 8, 27, 51):
        p.send(full[:cut])
    p.send(p.request(OPEN, 1, 5, tail=struct.pack("<IIH", 0x40, 0, 1) + b"P\0C\0"))  # no terminator
    try:
        data = p.recv(0.3)
        raise AssertionError(f"answered a malformed datagram: {data.hex()}")
    except socket.timeout:
        pass
    assert p.ask(full)[0] == 0
    unknown = p.ask(p.request(77, 1, 5))
    assert unknown[0] == 4 and len(unknown[2]) == 16


def test_sigterm_ends_cleanly():
    lockd, port_file = start_lockd()
    assert lockd.stop() == 0
    assert not port_file.exists()
    assert "lockd/process/stop\t15" in lockd.output()


def test_a_dead_daemon_is_started_again_on_its_port():
    lockd, port_file = start_lockd()
    p = Process()
    status = struct.pack("<9I", STATUS, 1, 0, 0, 0, 0, 0, 300925, 1)
    first = lockd_helpers.serving_pid(lockd)
    os.kill(first, signal.SIGKILL)
    deadline = time.monotonic() + 5
    while True:
        second = lockd_helpers.serving_pid(lockd)
        if second != first:
            break
        assert time.monotonic() < deadline, "not started again"
        time.sleep(0.02)
    while True:
        try:
            p.send(status)
            answer = p.recv(0.2)
            break
        except (socket.timeout, ConnectionRefusedError):
            assert time.monotonic() < deadline, "the new process does not answer"
    assert struct.unpack("<6I", answer)[5] == second
    assert f"process {first} ended (signal SIGKILL)" in lockd.output()
    # Without its supervisor the serving process does not stay behind.
    lockd.proc.kill()
    deadline = time.monotonic() + 5
    while running(second):
        assert time.monotonic() < deadline, "the serving process outlived its supervisor"
        time.sleep(0.02)


def test_pid_file_names_the_daemon_that_runs():
    """The pid file names the process SIGTERM stops the daemon by, once it
    answers; a second start cannot take it over; the daemon's own end
    removes it only while it still names the daemon."""
    pid_file = qlntest.workdir() / "lockd.pid"
    lockd, _ = start_lockd("--pidfile", pid_file)
    assert pid_file.read_text() == f"{lockd.proc.pid}\n"
    assert stat.S_IMODE(pid_file.stat().st_mode) == 0o644
    second = subprocess.run([lockd_helpers.LOCKD, "--port", "0", "--pidfile", pid_file],
                            capture_output=True, text=True, timeout=10)
    assert second.returncode == 2 and f"names qlnlockd {lockd.proc.pid}" in second.stderr, second
    assert pid_file.read_text() == f"{lockd.proc.pid}\n"
    # A serving process started again writes the file anew, with its
    # supervisor's pid.
    written = pid_file.stat().st_ino
    os.kill(lockd_helpers.serving_pid(lockd), signal.SIGKILL)
    deadline = time.monotonic() + 5
    while pid_file.stat().st_ino == written:
        assert time.monotonic() < deadline, "the new serving process did not write the pid file"
        time.sleep(0.02)
    assert pid_file.read_text() == f"{lockd.proc.pid}\n"
    assert lockd.stop() == 0 and not pid_file.exists()

    # A file naming no running qlnlockd (a stale pid, another program) is
    # taken over; one that names someone else by the end stays.
    for stale in ("999999\n", f"{os.getpid()}\n", "garbage\n"):
        pid_file.write_text(stale)
        lockd, _ = start_lockd("--pidfile", pid_file, "--restart", "no")
        assert pid_file.read_text() == f"{lockd.proc.pid}\n"
        pid_file.write_text("999999\n")
        assert lockd.stop() == 0 and pid_file.read_text() == "999999\n"
    # A daemon that cannot bind writes nothing.
    pid_file.unlink()
    lockd, _ = start_lockd()
    second = subprocess.run([lockd_helpers.LOCKD, "--port", str(PORT), "--pidfile", pid_file],
                            capture_output=True, text=True, timeout=10)
    assert second.returncode == 2 and not pid_file.exists(), second
    lockd.stop()


def running(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


if __name__ == "__main__":
    qlntest.main([test_status_and_golden_open, test_share_mode_matrix, test_overlapping_locks,
                  test_oplock_break_parks_and_wakes, test_change_notification,
                  test_silent_process_is_dropped, test_malformed_datagrams_get_no_answer,
                  test_sigterm_ends_cleanly, test_a_dead_daemon_is_started_again_on_its_port,
                  test_pid_file_names_the_daemon_that_runs])
