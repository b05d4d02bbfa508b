"""LOCKING_ANDX requests that carry a time-out wait for their ranges: with
qlnlockd beside qlnd (each connection its own engine process) and on
Samba's smbd beside it, impacket clients hold and ask for ranges. A waiter
is granted when the holder lets go, refused when its time runs out, and its
wait ends refused on NT_CANCEL, on the close of its file and with its
connection, leaving no lock behind; one connection's second PID unlocks
what its first waits for without a deadlock; waiters are served in the
order they came; 200 waiters cost the server no CPU. At scale: 100
connections waiting once each, and 10 waiting ten times each, drain in the
order they asked within 5 s; a request for two ranges keeps its place while
three clients cycle short locks of one of them; a waiter for a whole region
leaves the free records inside it to other clients; stops of a server with
waiters (one with its session manager too slow to end) report no lost lock
daemon.

Time windows are the behaviour under test: their lower bounds are exact,
their upper bounds generous for a busy two-core machine."""
import os
import select
import selectors
import signal
import struct
import threading
import time

from impacket import smb
from impacket.smbconnection import SMB_DIALECT, SMBConnection

import lockd_helpers
import qlnd_helpers as h
import qlntest
import smbd_peer

USER, PASSWORD = "root", "rootpw"
# An account that is not root, for the same waits under it.
OTHER, OTHER_PASSWORD, OTHER_UID = "qlnlocker", "lockerpw", 47833
# Whom clients log on as: (name, password).
account = [USER, PASSWORD]
SHARE = "data"
FILE = "records.dat"
ERRLOCK = (1, 0x21)  # ERRDOS/ERRlock
# What a lock refused at the end of its wait is answered with: smbd answers
# with the NT status FILE_LOCK_CONFLICT (0xC0000054, as impacket splits it).
# qlnd gives NT LM 0.12 clients the same.
REFUSED = {"qlnd": [(0x54, 0xC000)], "smbd": [(0x54, 0xC000)]}
FOREVER = 0xFFFFFFFF
# The slack of an upper bound on a busy machine.
SLACK = 1.0


class Client:
    """One impacket connection with the file open, sending raw LOCKING_ANDX
    requests under chosen MIDs and PIDs and taking the answers by MID."""

    def __init__(self, address, oplock=True):
        self.conn = SMBConnection(remoteName="SERVER", remoteHost=address, sess_port=139,
                                  preferredDialect=SMB_DIALECT)
        self.conn.login(*account)
        self.s = self.conn.getSMBServer()
        self.tid = self.s.tree_connect_andx(f"\\\\SERVER\\{SHARE}", "")
        # impacket asks for a batch oplock unless given its own request.
        cmd = None if oplock else self.plain_open()
        self.fid = self.s.nt_create_andx(self.tid, FILE, accessMask=0x12019F, shareAccessMode=3,
                                         disposition=1, cmd=cmd)
        self.early = {}

    def plain_open(self):
        """An NT_CREATE_ANDX of the file that asks for no oplock."""
        flags2 = self.s.get_flags()[1]
        name = FILE.encode("utf-16le") if flags2 & smb.SMB.FLAGS2_UNICODE else FILE
        cmd = smb.SMBCommand(smb.SMB.SMB_COM_NT_CREATE_ANDX)
        cmd["Parameters"] = smb.SMBNtCreateAndX_Parameters()
        cmd["Data"] = smb.SMBNtCreateAndX_Data(flags=flags2)
        for field, value in (("FileNameLength", len(name)), ("CreateFlags", 0), ("AccessMask", 0x12019F),
                             ("CreateOptions", 0x40), ("ShareAccess", 3), ("Disposition", 1)):
            cmd["Parameters"][field] = value
        cmd["Data"]["FileName"] = name
        if flags2 & smb.SMB.FLAGS2_UNICODE:
            cmd["Data"]["Pad"] = 0
        return cmd

    def send(self, command, parameters, data, mid, pid=None):
        packet = smb.NewSMBPacket()
        packet["Tid"] = self.tid
        packet["Mid"] = mid
        if pid is not None:
            packet["Pid"] = pid
        cmd = smb.SMBCommand(command)
        cmd["Parameters"] = parameters
        cmd["Data"] = data
        packet.addCommand(cmd)
        self.s.sendSMB(packet)

    def lock(self, mid, offset, length, timeout=0, pid=None, unlock=False, cancel=False, fid=None, more=()):
        """Sends a LOCKING_ANDX for one range (32-bit form), and the (offset,
        length) ranges of `more` with it; no wait."""
        range_pid = pid if pid is not None else os.getpid() & 0xFFFF
        ranges = [(offset, length), *more]
        words = struct.pack("<BBHHBBIHH", 0xFF, 0, 0, self.fid if fid is None else fid,
                            0x08 if cancel else 0, 0, timeout, len(ranges) if unlock else 0,
                            0 if unlock else len(ranges))
        data = b"".join(struct.pack("<HII", range_pid, o, n) for o, n in ranges)
        self.send(smb.SMB.SMB_COM_LOCKING_ANDX, words, data, mid, pid)

    def echo(self, mid=999):
        """An ECHO answered: every request sent before it has been served
        (a waiting lock request is queued)."""
        self.send(smb.SMB.SMB_COM_ECHO, struct.pack("<H", 1), b"ping", mid)
        assert self.answer(mid, 30) == (0, 0), "no echo"

    def answer(self, mid, timeout):
        """(error class, code) of the answer to mid, or None when none came
        in time; answers to other MIDs are kept for their turn."""
        if mid in self.early:
            return self.early.pop(mid)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            readable, _, _ = select.select([self.s.get_socket()], [], [], max(left, 0))
            if not readable:
                return None
            packet = self.s.recvSMB()
            error = (packet["ErrorClass"], packet["ErrorCode"])
            if packet["Mid"] == mid:
                return error
            self.early[packet["Mid"]] = error

    def locked(self, mid, offset, length, timeout=0, pid=None, unlock=False, more=()):
        self.lock(mid, offset, length, timeout, pid, unlock, more=more)
        return self.answer(mid, 10)

    def cancel(self, mid, pid=None):
        self.send(smb.SMB.SMB_COM_NT_CANCEL, b"", b"", mid, pid)

    def close(self, mid):
        self.send(smb.SMB.SMB_COM_CLOSE, struct.pack("<HI", self.fid, 0), b"", mid)

    def drop(self):
        self.s.get_socket().close()

    def end(self):
        try:
            self.conn.close()
        except Exception:  # noqa: BLE001 - a dropped or ended connection
            pass


def shared_file(owner=None):
    root = qlntest.workdir("qln-lockwait-share-")
    os.chmod(root, 0o777)
    (root / FILE).write_bytes(b"\0" * 4096)
    if owner is not None:
        os.chown(root / FILE, owner, owner)
    return root


class Qlnd:
    """qlnlockd and qlnd (one engine per connection) sharing a directory
    with the file."""

    def __init__(self, share=None):
        self.work = qlntest.workdir("qln-lockwait-")
        os.chmod(self.work, 0o755)
        key = f"smbserver/server/shares/unix/disk/{SHARE}"
        extra = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
                 f"[{key}/path={{({share or shared_file()})}}]\n[{key}/type={{(0)}}]\n"
                 f"[{key}/writable={{(1)}}]\n")
        self.lockd, self.server = lockd_helpers.start_with_qlnd(self.work, extra, [tuple(account)])

    def stop(self):
        assert self.server.stop() == [], "every server process ends"


def both(check, owner=None):
    """Runs check(name, address) on smbd, then on qlnd: qlnd's port 139 on
    every address would keep smbd from its own. `owner` owns the file."""
    peer = smbd_peer.Smbd(*account, {SHARE: shared_file(owner)}).start()
    try:
        check("smbd", peer.address)
    finally:
        peer.stop()
    servers = Qlnd(shared_file(owner))
    check("qlnd", "127.0.0.1")
    servers.stop()


def timed_grant(name, address):
    """Held for 2 s: the waiter with a 3,000 ms time-out is granted after
    the release; one without end likewise; a 1,000 ms time-out against a
    holder that keeps the range is refused after 1.0 s."""
    holder, waiter = Client(address), Client(address)
    for timeout, mid in ((3000, 10), (FOREVER, 11)):
        assert holder.locked(1, 0, 10) == (0, 0), name
        asked = time.monotonic()
        waiter.lock(mid, 0, 10, timeout)
        time.sleep(2.0)
        assert waiter.answer(mid, 0) is None, f"{name}: answered before the release"
        released = time.monotonic()
        holder.lock(2, 0, 10, unlock=True)
        assert holder.answer(2, 10) == (0, 0), name
        assert waiter.answer(mid, 10) == (0, 0), f"{name}: time-out {timeout:#x} not granted"
        granted = time.monotonic()
        assert granted - asked >= 2.0, (name, granted - asked)
        assert granted - released <= 0.3 + SLACK, (name, granted - released)
        assert waiter.locked(mid + 100, 0, 10, unlock=True) == (0, 0), name
    assert holder.locked(3, 0, 10) == (0, 0), name
    asked = time.monotonic()
    refused = waiter.locked(20, 5, 1, 1000)
    assert refused in REFUSED[name], (name, refused)
    waited = time.monotonic() - asked
    assert 1.0 <= waited <= 1.2 + SLACK, (name, waited)
    holder.end()
    waiter.end()


def ends_of_a_wait(name, address):
    """NT_CANCEL (unanswered itself), the close of the waiter's file, a
    tree disconnect, a logoff and the drop of its connection each end a
    wait refused; then the range is free for another client at once."""
    holder = Client(address)
    assert holder.locked(1, 0, 10) == (0, 0), name
    way = Client(address)
    way.lock(30, 0, 10, FOREVER)
    time.sleep(0.3)
    way.cancel(30)
    assert way.answer(30, 10) is not None, f"{name}: NT_CANCEL ended no wait"
    way.send(smb.SMB.SMB_COM_ECHO, struct.pack("<H", 1), b"ping", 31)
    assert way.answer(31, 10) == (0, 0), name
    assert way.early == {}, f"{name}: NT_CANCEL was answered: {way.early}"
    way.lock(32, 0, 10, FOREVER)
    time.sleep(0.3)
    way.close(33)
    assert way.answer(32, 10) not in (None, (0, 0)), f"{name}: close ended no wait"
    assert way.answer(33, 10) == (0, 0), name
    way.end()
    for command, words in ((0x71, b""), (0x74, struct.pack("<BBH", 0xFF, 0, 0))):  # TREE_DISCONNECT, LOGOFF_ANDX
        leaving = Client(address)
        leaving.lock(34, 0, 10, FOREVER)
        time.sleep(0.3)
        leaving.send(command, words, b"", 35)
        assert leaving.answer(34, 10) not in (None, (0, 0)), f"{name}: command {command:#x} ended no wait"
        assert leaving.answer(35, 10) == (0, 0), name
        leaving.drop()
    dropped = Client(address)
    dropped.lock(40, 0, 10, FOREVER)
    time.sleep(0.3)
    dropped.drop()
    time.sleep(0.5)
    assert holder.locked(2, 0, 10, unlock=True) == (0, 0), name
    third = Client(address)
    deadline = time.monotonic() + 10
    # The dropped connection's end reaches the server in its own time.
    while third.locked(50, 0, 10) != (0, 0):
        assert time.monotonic() < deadline, f"{name}: a lock is left behind"
        time.sleep(0.1)
    third.end()
    holder.end()


def two_pids_of_one_connection(name, address):
    """PID 200 waits for what PID 100 of the same connection holds; PID
    100's unlock is answered, and then the waiter is granted."""
    c = Client(address)
    assert c.locked(1, 0, 10, pid=100) == (0, 0), name
    c.lock(2, 0, 10, FOREVER, pid=200)
    time.sleep(0.3)
    c.lock(3, 0, 10, pid=100, unlock=True)
    assert c.answer(3, 10) == (0, 0), f"{name}: the unlock was not answered"
    assert c.answer(2, 10) == (0, 0), f"{name}: the waiter was not granted"
    c.end()


def arrival_order(name, address):
    """Three waiters from three connections are granted in the order they
    asked, each once the one before lets go."""
    holder = Client(address)
    assert holder.locked(1, 0, 10) == (0, 0), name
    waiters = [Client(address) for _ in range(3)]
    for i, w in enumerate(waiters):
        w.lock(10 + i, 0, 10, FOREVER)
        time.sleep(0.3)
    assert holder.locked(2, 0, 10, unlock=True) == (0, 0), name
    for i, w in enumerate(waiters):
        got = w.answer(10 + i, 10)
        assert got == (0, 0), f"{name}: waiter {i} not granted: {got}"
        for later in waiters[i + 1:]:
            assert later.answer(10 + waiters.index(later), 0.3) is None, f"{name}: a later waiter went first"
        assert w.locked(20 + i, 0, 10, unlock=True) == (0, 0), name
    for c in [holder] + waiters:
        c.end()


def test_a_timed_wait_is_granted_on_release_and_refused_when_its_time_runs_out():
    both(timed_grant)


def test_b_cancel_close_and_drop_end_a_wait_and_leave_no_lock():
    both(ends_of_a_wait)


def test_c_a_second_pid_unlocks_what_the_first_waits_for():
    both(two_pids_of_one_connection)


def test_d_waiters_are_granted_in_arrival_order():
    # Not beside smbd: its second waiter was still waiting 10 s after the
    # first let go.
    servers = Qlnd()
    arrival_order("qlnd", "127.0.0.1")
    servers.stop()


def test_j_an_account_that_is_not_root_waits_as_root_does():
    """Under an account that is not root, owner of the file, smbd and qlnd
    alike answer the holder's unlock and grant a timed wait on release,
    refuse it when its time runs out, and let a second PID unlock what the
    first waits for; qlnd grants three waiters in the order they asked (see
    test_d for smbd)."""
    uid = smbd_peer.private_etc([(OTHER, OTHER_UID)])[0]
    account[:] = [OTHER, OTHER_PASSWORD]
    try:
        both(lambda name, address: [check(name, address) for check in (timed_grant, two_pids_of_one_connection)],
             owner=uid)
        servers = Qlnd(shared_file(uid))
        arrival_order("qlnd", "127.0.0.1")
        servers.stop()
    finally:
        account[:] = [USER, PASSWORD]


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def test_e_two_hundred_waiters_leave_the_server_idle():
    servers = Qlnd()
    holder = Client("127.0.0.1")
    assert holder.locked(1, 0, 10) == (0, 0)
    clients = [Client("127.0.0.1") for _ in range(20)]
    for c in clients:
        for i in range(10):
            c.lock(100 + i, 0, 10, FOREVER, pid=1000 + i)
    # Let the first retries of the waits pass before measuring.
    time.sleep(3)
    pids = servers.server.everyone() + [servers.lockd.proc.pid, lockd_helpers.serving_pid(servers.lockd)]
    before = cpu_seconds(pids)
    time.sleep(4)
    spent = cpu_seconds(pids) - before
    assert spent <= 0.4, f"{spent:.2f} s of CPU in 4 s with 200 waiters"
    for c in clients:
        assert c.answer(100, 0) is None, "a waiter was answered while the range is held"
    assert holder.locked(2, 0, 10, unlock=True) == (0, 0)
    # Each client's engine passes its waits on as it gets a processor, so
    # the daemon's queue need not follow the order the clients sent them
    # in: the waiter at its head, whichever it is, is granted, and only it.
    mids = range(100, 110)
    granted = first_answer(clients, mids, 10)
    assert granted is not None, "no waiter was granted"
    assert granted[2] == (0, 0), f"the waiter at the head was refused: {granted}"
    time.sleep(1)
    assert first_answer(clients, mids, 0) is None, "a second waiter was granted while the first holds the range"
    for c in clients + [holder]:
        c.end()
    servers.stop()


def first_answer(clients, mids, timeout):
    """(client index, mid, answer) of the first answer to any of mids that
    any client has by the deadline, else None."""
    deadline = time.monotonic() + timeout
    while True:
        for n, c in enumerate(clients):
            for mid in mids:
                answer = c.answer(mid, 0)
                if answer is not None:
                    return n, mid, answer
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.02)


def drain(connections, per, cpu, address="127.0.0.1", bound=None):
    """A holder keeps a range; `connections` new clients ask for it, one
    after another, each `per` times under PIDs of its own, without end; an
    echo answered behind each client's requests shows them queued before
    the next client asks. The holder lets go, and each client unlocks a
    grant at once. Returns the grants in the order they came, the order of
    asking, the seconds from the release to the last grant, the server's
    CPU seconds meanwhile (`cpu()` tells the seconds so far) and the waits
    refused; it stops looking after `bound` seconds."""
    holder = Client(address)
    assert holder.locked(1, 0, 10) == (0, 0)
    clients = [Client(address) for _ in range(connections)]
    asked = []
    for n, c in enumerate(clients):
        for i in range(per):
            c.lock(100 + i, 0, 10, FOREVER, pid=1000 + i)
            asked.append((n, 100 + i))
        c.echo()
    # One registration a socket: a turn costs the same however many wait.
    ready = selectors.DefaultSelector()
    for n, c in enumerate(clients):
        ready.register(c.s.get_socket(), selectors.EVENT_READ, n)
    before = cpu()
    released = time.monotonic()
    holder.lock(2, 0, 10, unlock=True)
    granted, refused, last = [], 0, released
    deadline = released + (bound if bound is not None else 60 + connections * per * 0.1)
    while len(granted) + refused < len(asked) and time.monotonic() < deadline:
        for key, _ in ready.select(1):
            n = key.data
            packet = clients[n].s.recvSMB()
            mid = packet["Mid"]
            if not 100 <= mid < 100 + per:
                assert (packet["ErrorClass"], packet["ErrorCode"]) == (0, 0), f"unlock {mid} refused"
                continue
            if (packet["ErrorClass"], packet["ErrorCode"]) != (0, 0):
                refused += 1
                continue
            granted.append((n, mid))
            last = time.monotonic()
            clients[n].lock(mid + 1000, 0, 10, pid=1000 + mid - 100, unlock=True)
    spent = cpu() - before
    ready.close()
    assert holder.answer(2, 10) == (0, 0)
    for c in clients + [holder]:
        c.end()
    return granted, asked, last - released, spent, refused


def test_f_hundreds_of_waits_drain_in_arrival_order():
    """100 connections (an engine each) waiting once, then 10 waiting ten
    times each: every wait is granted, in the order asked, none refused,
    within 5 s and 5 s of server CPU, and no engine reports the daemon
    lost."""
    servers = Qlnd()

    def pids():
        return servers.server.everyone() + [servers.lockd.proc.pid, lockd_helpers.serving_pid(servers.lockd)]

    for connections, per in ((100, 1), (10, 10)):
        granted, asked, seconds, spent, refused = drain(connections, per, lambda: cpu_seconds(pids()))
        shape = f"{connections} x {per}"
        assert refused == 0, f"{shape}: {refused} waits refused"
        assert granted == asked, f"{shape}: granted out of order or not at all: {len(granted)} of {len(asked)}"
        assert seconds <= 5, f"{shape}: drained in {seconds:.2f} s"
        assert spent <= 5, f"{shape}: {spent:.2f} s of server CPU"
        print(f"{shape}: {len(granted)} waits drained in {seconds:.2f} s, {spent:.2f} s of server CPU")
    assert "locking/comms/failure" not in servers.server.error_log(), servers.server.error_log()
    servers.stop()


def test_g_a_request_for_two_ranges_keeps_its_place():
    """Three clients cycle locks of 50 ms on a range, each waiting its turn;
    a request for that range and another, free one, once queued, is granted
    before any of their requests that came after it: at most the three
    already queued go first."""
    servers = Qlnd()
    grants = []
    stop = threading.Event()

    def cycle(c, pid):
        mid = 200
        while not stop.is_set():
            mid = mid % 60000 + 1
            c.lock(mid, 0, 10, FOREVER, pid=pid)
            assert c.answer(mid, 30) == (0, 0), "a cycling lock was refused"
            grants.append(pid)
            time.sleep(0.05)
            assert c.locked(mid, 0, 10, pid=pid, unlock=True) == (0, 0)

    cyclers = [Client("127.0.0.1") for _ in range(3)]
    threads = [threading.Thread(target=cycle, args=(c, 300 + k)) for k, c in enumerate(cyclers)]
    for t in threads:
        t.start()
    h.wait_for(lambda: len(grants) >= 6, 30, "locks cycling")
    both = Client("127.0.0.1")
    both.lock(50, 0, 10, FOREVER, pid=400, more=[(100, 10)])
    both.echo()
    queued = len(grants)
    assert both.answer(50, 30) == (0, 0), "the two-range request was not granted"
    ahead = len(grants) - queued
    stop.set()
    assert both.locked(51, 0, 10, pid=400, unlock=True, more=[(100, 10)]) == (0, 0)
    for t in threads:
        t.join(60)
    assert ahead <= 3, f"{ahead} cycling locks went first"
    for c in cyclers + [both]:
        c.end()
    servers.stop()


HELD = (100, 10)
REGION = (0, 200)
# Ten-byte records inside the region but outside what the holder keeps.
RECORDS = [r * 10 for r in range(20) if r * 10 != HELD[0]]


def region_waiter(address, seconds, wait_ms=60000):
    """H holds bytes 100-109 and W asks for 0-199 with a time-out of
    `wait_ms`; four clients lock, write and unlock ten-byte records of
    their own inside 0-99 and 110-199 (two without a time-out, two with
    500 ms) for `seconds`. Then H lets go. Returns each record client's
    grants and refusals while W waited, W's answer before the release (None
    while it waits), W's answer after it and the seconds that took."""
    holder, waiter = Client(address, oplock=False), Client(address, oplock=False)
    assert holder.locked(1, *HELD) == (0, 0)
    waiter.lock(10, *REGION, wait_ms)
    waiter.echo()
    clients = [Client(address, oplock=False) for _ in range(4)]
    grants, refused = [0] * len(clients), [0] * len(clients)
    waiting = threading.Event()
    waiting.set()
    stop = threading.Event()
    failures = []

    def run(k):
        c = clients[k]
        mine = RECORDS[k::len(clients)]
        timeout = 0 if k < 2 else 500
        mid, turn = 100, 0
        try:
            while not stop.is_set():
                offset = mine[turn % len(mine)]
                turn += 1
                mid = mid % 60000 + 1
                got = c.locked(mid, offset, 10, timeout)
                counts = waiting.is_set()
                if got != (0, 0):
                    refused[k] += counts
                    continue
                c.s.write_andx(c.tid, c.fid, bytes([65 + k]) * 10, offset=offset)
                mid = mid % 60000 + 1
                assert c.locked(mid, offset, 10, unlock=True) == (0, 0), "a record unlock was refused"
                grants[k] += counts
        except Exception as err:  # noqa: BLE001 - told to the caller
            failures.append(repr(err))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(clients))]
    for t in threads:
        t.start()
    time.sleep(seconds)
    waiting.clear()
    early = waiter.answer(10, 0)
    released = time.monotonic()
    holder.lock(2, *HELD, unlock=True)
    granted = waiter.answer(10, 30)
    after = time.monotonic() - released
    stop.set()
    for t in threads:
        t.join(60)
    assert holder.answer(2, 10) == (0, 0)
    if granted == (0, 0):
        assert waiter.locked(11, *REGION, unlock=True) == (0, 0)
    for c in clients + [holder, waiter]:
        c.end()
    assert not failures, failures
    return {"grants": grants, "refused": refused, "early": early, "granted": granted, "after": after}


def test_i_a_waiter_for_a_region_leaves_its_free_records_to_others():
    """While W waits for the region around H's bytes, the four record
    clients are granted their free records, none refused; W is granted once
    H lets go. smbd beside it for comparison (its figures printed)."""
    seconds = 8
    results = {}

    def check(name, address):
        results[name] = region_waiter(address, seconds)

    both(check)
    for name, r in results.items():
        print(f"{name}: record clients granted {r['grants']}, refused {r['refused']} in the {seconds} s W waited; "
              f"W answered {r['granted']} {r['after']:.2f} s after H let go")
    r = results["qlnd"]
    assert r["early"] is None, f"W was answered while H held its bytes: {r['early']}"
    assert r["refused"] == [0] * 4, f"record locks refused while W waited: {r['refused']}"
    assert min(r["grants"]) >= 20, f"record clients granted {r['grants']} locks in {seconds} s"
    assert r["granted"] == (0, 0), f"W was not granted once H let go: {r['granted']}"


def stop_with_waiters(slow=False):
    """qlnlockd and qlnd given its pid, a holder and three waiters, stopped
    by SIGTERM to the connection manager (with `slow`, its session manager
    held stopped, so that the connection manager kills it after its grace
    and stops qlnlockd while the engines still run). Returns error.log once
    every process has ended."""
    servers = Qlnd()
    holder = Client("127.0.0.1")
    assert holder.locked(1, 0, 10) == (0, 0)
    waiters = [Client("127.0.0.1") for _ in range(3)]
    for w in waiters:
        w.lock(10, 0, 10, FOREVER)
        w.echo()
    processes = servers.server.everyone()
    if slow:
        os.kill(servers.server.sm, signal.SIGSTOP)
    servers.server.stop()
    h.wait_for(lambda: not any(h.alive(p) for p in processes), 30, "every qlnd process ended")
    assert servers.lockd.proc.wait(30) == 0, "qlnd did not stop qlnlockd"
    for c in waiters + [holder]:
        c.end()
    return servers.server.error_log()


def test_h_a_stop_reports_no_lost_lock_daemon():
    """qlnd given qlnlockd's pid stops it at its own stop: a server with
    waiting locks leaves no locking/comms/failure in error.log, also when
    its session manager is too slow to end."""
    for slow in (False, False, False, True):
        log = stop_with_waiters(slow)
        assert "locking/comms/failure" not in log, f"slow session manager {slow}:\n{log}"


if __name__ == "__main__":
    qlntest.main([test_a_timed_wait_is_granted_on_release_and_refused_when_its_time_runs_out,
                  test_b_cancel_close_and_drop_end_a_wait_and_leave_no_lock,
                  test_c_a_second_pid_unlocks_what_the_first_waits_for,
                  test_d_waiters_are_granted_in_arrival_order,
                  test_e_two_hundred_waiters_leave_the_server_idle,
                  test_f_hundreds_of_waits_drain_in_arrival_order,
                  test_g_a_request_for_two_ranges_keeps_its_place,
                  test_h_a_stop_reports_no_lost_lock_daemon,
                  test_i_a_waiter_for_a_region_leaves_its_free_records_to_others,
                  test_j_an_account_that_is_not_root_waits_as_root_does])
