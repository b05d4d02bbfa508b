"""One client's floods of failures cannot fill the log disk: 20,000 writes at
an offset no file can reach on one connection, 1,000 connections that each
send one 64-byte frame of garbage (half before, half after their session
request), and silent connections that time out together. The server writes
the first few reports of an event a second, whichever engine has them, then
one line counting those it left out, so error.log grows by far less than
200 KB; every kind of failure is there with its full report and its count
line, and the reports and counts of each add up to the failures sent. A
client logs on and lists the share throughout. The reports an administrator
audits (here the silent connections closed) are all written.

Audited events are never thinned: sixty wrong passwords on one connection,
each for another account, give sixty lines with account and address; sixty
for one account give its first lines and a count line that names it and the
address. A flood of 6,000 connections that each fail at their first frame,
one engine each, adds less than 200 KB to error.log and no event log."""
import os
import re
import signal
import socket
import struct
import threading
import time

from impacket import smb
from impacket.smbconnection import SMB_DIALECT, SMBConnection, SessionError

import qlntest
import qlnd_helpers as h
from disk_shares import NAMES, share, share_dir

WRITES = 20000
GARBAGE = 1000
SILENT_FROM = [f"127.0.0.{n}" for n in range(2, 8)]
SILENT_EACH = 4
REQUEST_TIMEOUT = 2
BOUND = 200 * 1024
IMPOSSIBLE = 1 << 62  # past any file size the kernel allows

# Event number, name and how many failures of its kind the floods send.
KINDS = [
    (3225, "connecttree/unixfile/seekfailed", WRITES),
    (1004, "connection/request/badtype", GARBAGE // 2),
    (9446, "netbios/tcpip/decode", GARBAGE // 2),
]
# Audited: every silent connection has its own calling name and address.
AUDITED = [(9454, "netbios/tcpip/nologon", len(SILENT_FROM) * SILENT_EACH)]
REPORT_HEAD = "\t\nRyk Quillfen(3.0) ERROR:\n {}\n"
COUNT_LINE = r"\t {}\tleft out (\d+) more of event {} within a second\n"


def logon():
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    c.login("root", "rootpw")
    return c


def write_frame(c, tid, fid):
    """The NetBIOS frame of a 14-word WRITE_ANDX of ten bytes at the
    impossible offset, as impacket sends it on this session."""
    command = smb.SMBCommand(smb.SMB.SMB_COM_WRITE_ANDX)
    # AndX, fid, offset, timeout, mode, remaining, length high, length, data offset, offset high.
    command["Parameters"] = struct.pack("<BBHHIIHHHHHI", 0xFF, 0, 0, fid, IMPOSSIBLE & 0xFFFFFFFF, 0, 0, 0, 0, 10, 64,
                                        IMPOSSIBLE >> 32)
    command["Data"] = b"\0" + b"x" * 10
    packet = smb.NewSMBPacket()
    packet["Tid"] = tid
    packet.addCommand(command)
    s = c.getSMBServer()
    sent = []
    send = s._sess.send_packet
    s._sess.send_packet = lambda data: (sent.append(data), send(data))
    try:
        s.sendSMB(packet)
    finally:
        s._sess.send_packet = send
    answer = s.recvSMB()
    assert answer["ErrorClass"] != 0, "a write at the impossible offset succeeded"
    return h.packet(0, sent[0])


def read_frame(sock):
    head = h.recv_exactly(sock, 4)
    assert len(head) == 4, "the connection closed"
    return h.recv_exactly(sock, ((head[1] & 1) << 16) | (head[2] << 8) | head[3])


def flood_writes(c, tid, fid):
    frame = write_frame(c, tid, fid)
    sock = c.getSMBServer().get_socket()
    batch = 250
    for _ in range((WRITES - 1) // batch):
        sock.sendall(frame * batch)
        for _ in range(batch):
            assert read_frame(sock)[5] != 0, "a write at the impossible offset succeeded"
    for _ in range((WRITES - 1) % batch):
        sock.sendall(frame)
        read_frame(sock)


def flood_garbage(seed=1):
    junk = bytes((seed * 7919 + n * 104729) % 251 for n in range(60))
    for n in range(GARBAGE):
        sock = socket.create_connection(("127.0.0.1", 139), timeout=5)
        if n % 2:
            sock.sendall(h.session_request(calling="JUNK"))
            assert h.recv_exactly(sock, 4) == b"\x82\0\0\0"
        sock.sendall(h.packet(0, junk))
        # The server closes it; waiting keeps the flood to one connection at a time.
        assert h.recv_exactly(sock, 1) == b""
        sock.close()


def silent_connections():
    socks = []
    for source in SILENT_FROM:
        for n in range(SILENT_EACH):
            sock = socket.create_connection(("127.0.0.1", 139), timeout=5, source_address=(source, 0))
            sock.sendall(h.session_request(calling=f"QUIET{n}"))
            assert h.recv_exactly(sock, 4) == b"\x82\0\0\0"
            socks.append(sock)
    return socks


class Prober(threading.Thread):
    """Logs on and lists the share over and over while the floods run."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.times, self.failures = [], []

    def run(self):
        while not self.stop.is_set():
            started = time.monotonic()
            try:
                c = logon()
                tid = c.connectTree("files")
                c.listPath("files", "*")
                c.disconnectTree(tid)
                c.close()
                self.times.append(time.monotonic() - started)
            except Exception as err:  # noqa: BLE001 - every failure is reported
                self.failures.append(repr(err))
            self.stop.wait(0.2)


def test_floods_of_failures_add_little_to_error_log():
    server = h.Server(profile_extra=NAMES + share("files", share_dir(), writable="(1)")
                      + f"[smbserver/netbios/ip/netsettings/requesttimeout={{({REQUEST_TIMEOUT})}}]\n",
                      # One engine takes every silent connection, so that their
                      # time-outs come in one process within a second.
                      maxconnects=40)
    h.write_accounts(server, [("root", "rootpw")])
    assert server.start() == 0, server.output()
    server.wait_ready()
    writer = logon()
    tid = writer.connectTree("files")
    fid = writer.createFile(tid, "target.txt")
    before = (server.diag / "error.log").stat().st_size

    prober = Prober()
    prober.start()
    silent = silent_connections()
    flood_garbage()
    flood_writes(writer, tid, fid)
    deadline = time.monotonic() + REQUEST_TIMEOUT + 10
    for sock in silent:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            assert sock.recv(1) == b"", "a silent connection got an answer"
        except ConnectionResetError:
            pass
        sock.close()
    prober.stop.set()
    prober.join(10)
    writer.close()
    # Every engine writes what it still counts as it ends.
    assert server.stop() == []

    log = server.error_log()
    grown = len(log.encode()) - before
    assert grown < BOUND, f"error.log grew by {grown} bytes"
    for number, name, sent in KINDS:
        reports = log.count(REPORT_HEAD.format(name))
        counts = [int(n) for n in re.findall(COUNT_LINE.format(re.escape(name), number), log)]
        assert reports >= 1 and counts, f"{name}: {reports} reports, counts {counts}"
        assert reports + sum(counts) == sent, f"{name}: {reports} reports and {sum(counts)} left out of {sent}"
    for number, name, sent in AUDITED:
        assert log.count(REPORT_HEAD.format(name)) == sent, f"{name}: {log.count(REPORT_HEAD.format(name))} of {sent}"
        assert not re.findall(COUNT_LINE.format(re.escape(name), number), log)
    assert not prober.failures, prober.failures
    assert prober.times and max(prober.times) < 2, prober.times


def flush_logs(server):
    """SIGUSR1 to every process of the server: each writes out its event
    lines and every count it shares."""
    for pid in server.everyone():
        try:
            os.kill(pid, signal.SIGUSR1)
        except ProcessLookupError:
            pass


def event_logs(server):
    """The event lines of every process of the server, the managers' too
    (a count left behind by an engine is written by whoever goes on)."""
    return "".join(p.read_text(errors="replace") for p in sorted(server.diag.glob("[cs][em][0-9]*.log")))


def wait_for_lines(server, done, what, bound=60):
    """Flushes the logs until done(event lines) holds, within bound seconds."""
    deadline = time.monotonic() + bound
    while True:
        flush_logs(server)
        text = event_logs(server)
        if done(text):
            return text
        assert time.monotonic() < deadline, f"{what}:\n{text[-3000:]}"
        time.sleep(0.5)


FAILURE = "\tsession/authentication/failure\t{}\tinvalid password\t{}"
REPEATS = r"\tsession/authentication/failure\t{}\tinvalid password\t{}\trepeated (\d+) more times? within a second\n"


def test_audited_logons_name_every_account_and_address():
    accounts = [(f"user{n:02}", f"right{n}") for n in range(60)] + [("bob", "bobpw")]
    server = h.Server(profile_extra=NAMES)
    h.write_accounts(server, accounts)
    assert server.start() == 0, server.output()
    server.wait_ready()

    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    address = "127.0.0.1:%d" % c.getSMBServer().get_socket().getsockname()[1]

    def refused(account):
        try:
            c.login(account, "wrong")
        except SessionError:
            return
        raise AssertionError(f"a wrong password for {account} was accepted")

    for account, _ in accounts[:60]:
        refused(account)
    started = time.monotonic()
    for _ in range(60):
        refused("bob")
    elapsed = time.monotonic() - started
    c.close()

    def bob_lines(text):
        written = text.count(FAILURE.format("bob", address) + "\n")
        counted = sum(int(n) for n in re.findall(REPEATS.format("bob", re.escape(address)), text))
        return written, counted

    text = wait_for_lines(server, lambda t: sum(bob_lines(t)) >= 60 and all(
        FAILURE.format(a, address) + "\n" in t for a, _ in accounts[:60]), "sixty accounts and sixty tries of bob")
    for account, _ in accounts[:60]:
        assert text.count(FAILURE.format(account, address) + "\n") == 1, account
    written, counted = bob_lines(text)
    assert written + counted == 60, (written, counted)
    # Sixty tries spread over fewer than twelve seconds put more than five in one.
    if elapsed < 11:
        assert counted > 0 and written < 60, (written, counted, elapsed)
    assert server.stop() == []


FLOOD = 6000
FLOOD_THREADS = 6


def breakdown(log):
    """Bytes of error.log by event name, largest first: what a bound missed."""
    sizes = {}
    for entry in re.split(r"\n(?=\d{4}/\d\d/\d\d )", log):
        m = re.match(r"[^\t]*\t[^\t]*\t(?:\n[^\n]*\n)? (\S+)", entry)
        name = m.group(1) if m else "?"
        sizes[name] = sizes.get(name, 0) + len(entry) + 1
    return sorted(sizes.items(), key=lambda item: -item[1])[:8]


def test_a_connection_flood_adds_little_and_no_event_logs():
    server = h.Server(profile_extra=NAMES)
    assert server.start() == 0, server.output()
    server.wait_ready()
    before = (server.diag / "error.log").stat().st_size
    engines_before = sorted(p.name for p in server.diag.glob("se[0-9]*.log"))
    junk = bytes((n * 104729) % 251 for n in range(60))
    failures = []

    def flood(count):
        for _ in range(count):
            try:
                sock = socket.create_connection(("127.0.0.1", 139), timeout=30)
                # No session request: the first frame already fails.
                sock.sendall(h.packet(0, junk))
                h.recv_exactly(sock, 1, timeout=30)
                sock.close()
            except OSError as err:
                failures.append(repr(err))

    started = time.monotonic()
    threads = [threading.Thread(target=flood, args=(FLOOD // FLOOD_THREADS,)) for _ in range(FLOOD_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    assert not failures, failures[:5]
    elapsed = time.monotonic() - started
    assert server.stop() == []

    # The bound is on lines a second: a machine too busy to take the flood
    # within a minute gets the same bound for each minute it lasted.
    log = server.error_log()
    grown = len(log.encode()) - before
    minutes = max(1.0, elapsed / 60)
    assert grown < BOUND * minutes, f"error.log grew by {grown} bytes in {elapsed:.0f} s: {breakdown(log)}"
    reports = log.count(REPORT_HEAD.format("connection/request/badtype"))
    counts = [int(n) for n in re.findall(COUNT_LINE.format("connection/request/badtype", 1004), log)]
    assert reports >= 1 and reports + sum(counts) == FLOOD, (reports, sum(counts))
    # Engines that wrote no event line made no event log.
    engines_after = sorted(p.name for p in server.diag.glob("se[0-9]*.log"))
    assert engines_after == engines_before, set(engines_after) - set(engines_before)


if __name__ == "__main__":
    qlntest.main([test_floods_of_failures_add_little_to_error_log, test_audited_logons_name_every_account_and_address,
                  test_a_connection_flood_adds_little_and_no_event_logs])
