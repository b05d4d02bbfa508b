"""Floods spread over many client addresses, each run against Samba's smbd
and then qlnd in this namespace with the same clients, must not shut real
users out:

- 1,000 addresses that each hold one silent connection (and, again, one
  that has negotiated), reconnecting whenever it is dropped;
- 300 addresses, one connection each, that repeat a NEGOTIATE or send a
  TREE_CONNECT_ANDX before logging on, every 0.1 s;
- 8 s of connections from 500 addresses, each closed by its client as soon
  as it connects;
- 1,100 connections from 22 addresses that log on anonymously and then do
  nothing, and again 1,100 that also connect to IPC$ (as a share browser
  does) and hold no file.

Behind each flood impacket clients that pause 0.3 s or 1 s between their
negotiate and their session setup, `smbclient ls` and `smbclient -L` log
on with a password 5 times of 5, each within a bound that holds on a busy
two-core machine. The two servers take turns on port 139 of 127.0.0.1
(qlnd listens on every address, so smbd cannot share the port beside it);
each case prints both servers' times, and only qlnd is held to anything.
How the two compare is measured side by side in bench/address_floods.py.

QLN_FLOOD_BUSY=N runs N busy loops per processor during each case (for
runs by hand)."""
import heapq
import os
import selectors
import socket
import struct
import threading
import time

import qlntest
import qlnd_helpers as h
import smbd_peer

USER, PASSWORD = "qlnflood", "floodpw"
SHARE = "files"
CLIENT_SOURCE = "127.0.0.3"
TRIES = 5
# A client waits this long for each answer; far past any figure either
# server should give, short enough that a shut-out client fails in time.
CLIENT_TIMEOUT = 20
NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]
# Every server process inherits the test's limit: qlnd's accepting engine
# may hold every connection of a flood, 1,100 at most here, besides its own.
DESCRIPTORS = 16384

HEADER = "<4sBIBHH8sHHHHH"


def smb(command, words=b"", data=b"", mid=1, uid=0):
    head = struct.pack(HEADER, b"\xffSMB", command, 0, 0x08, 0x0001, 0, b"", 0, 0xFFFF, 0x77, uid, mid)
    return h.packet(0, head + bytes([len(words) // 2]) + words + struct.pack("<H", len(data)) + data)


NEGOTIATE = smb(0x72, data=b"\x02NT LM 0.12\0")
# Anonymous: no account, no passwords.
ANONYMOUS_SETUP = smb(0x73, struct.pack("<BBHHHHIHHII", 0xFF, 0, 0, 16644, 2, 0, 0, 0, 0, 0, 0),
                      b"\0\0Unix\0Raw\0", mid=2)
TREE_CONNECT = smb(0x75, struct.pack("<BBHHH", 0xFF, 0, 0, 0, 1), b"\0\\\\SERVER\\IPC$\0?????\0", mid=3)


def ipc_connect(uid):
    return smb(0x75, struct.pack("<BBHHH", 0xFF, 0, 0, 0, 1), b"\0\\\\SERVER\\IPC$\0?????\0", mid=4, uid=uid)


def addresses(count, base):
    """`count` loopback addresses from 127.`base`.0.1 on, 250 to a /24."""
    return [f"127.{base + n // 62500}.{n // 250 % 250}.{1 + n % 250}" for n in range(count)]


class Flood(threading.Thread):
    """One connection at a time from each of `sources` (an address may be
    listed several times), run on a selector in one thread. Each connection
    goes as far as its `mode` says and then holds:

    - "requested": session request, then silence;
    - "negotiated": and a negotiate;
    - "asking": and then, every 0.1 s, a second negotiate (even slots) or a
      tree connect (odd slots), both before any logon;
    - "anonymous": and an anonymous session setup;
    - "ipc": and a tree connect to IPC$ under that session;
    - "storm": nothing: closed by the client once connected (every fourth
      with a reset).

    A connection the server drops is opened again at once."""

    ASK_EVERY = 0.1
    # Before a refused connection (none listening) tries again.
    RETRY = 0.2

    def __init__(self, mode, sources):
        super().__init__(daemon=True)
        self.mode = mode
        self.sources = sources
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.conns = {}  # socket: [slot, step, buffer]
        self.due = []
        self.sequence = 0
        self.reached = set()  # slots that have got as far as their mode goes
        self.held = 0
        self.connects = 0
        self.dropped = 0
        self.error = None

    def _later(self, when, what, argument):
        self.sequence += 1
        heapq.heappush(self.due, (when, self.sequence, what, argument))

    def _open(self, slot):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT: a port per destination
        sock.bind((self.sources[slot], 0))
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", 139))
        self.conns[sock] = [slot, "connecting", bytearray()]
        self.selector.register(sock, selectors.EVENT_WRITE)

    def _close(self, sock, reset=False):
        state = self.conns.pop(sock, None)
        if state is None:
            return
        self.selector.unregister(sock)
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        slot, step = state[0], state[1]
        if step == "held":
            with self.lock:
                self.held -= 1
                self.dropped += 1
        if not self.stopping.is_set():
            self._later(time.monotonic() + (self.RETRY if step == "refused" else 0), "open", slot)

    def _send(self, sock, data):
        try:
            sock.send(data)
        except OSError:
            self._close(sock)

    def _hold(self, sock, state):
        state[1] = "held"
        with self.lock:
            self.held += 1
            self.reached.add(state[0])
        if self.mode == "asking":
            self._later(time.monotonic() + self.ASK_EVERY, "ask", sock)

    def _connected(self, sock, state):
        if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
            state[1] = "refused"
            self._close(sock)
            return
        with self.lock:
            self.connects += 1
        if self.mode == "storm":
            with self.lock:
                self.reached.add(state[0])
            self._close(sock, reset=self.connects % 4 == 0)
            return
        self.selector.modify(sock, selectors.EVENT_READ)
        state[1] = "requested"
        self._send(sock, h.session_request(calling=f"F{state[0]}"))

    def _frame(self, sock, state, frame):
        step = state[1]
        if step == "requested":
            assert frame == b"\x82\0\0\0", frame.hex()
            if self.mode == "requested":
                self._hold(sock, state)
            else:
                state[1] = "negotiating"
                self._send(sock, NEGOTIATE)
        elif step == "negotiating":
            assert frame[4:9] == b"\xffSMBr", frame[:16].hex()
            if self.mode == "anonymous":
                state[1] = "logging on"
                self._send(sock, ANONYMOUS_SETUP)
            else:
                self._hold(sock, state)
        elif step == "logging on":
            assert frame[4:9] == b"\xffSMBs", frame[:16].hex()
            if frame[9:13] != b"\0\0\0\0":
                raise AssertionError(f"an anonymous logon was refused: {frame[9:13].hex()}")
            if self.mode == "ipc":
                state[1] = "connecting IPC$"
                self._send(sock, ipc_connect(uid=struct.unpack_from("<H", frame, 4 + 28)[0]))
            else:
                self._hold(sock, state)
        elif step == "connecting IPC$":
            assert frame[4:9] == b"\xffSMBu", frame[:16].hex()
            if frame[9:13] != b"\0\0\0\0":
                raise AssertionError(f"an anonymous tree connect to IPC$ was refused: {frame[9:13].hex()}")
            self._hold(sock, state)
        # Held connections' answers (to "asking") are read and dropped.

    def _readable(self, sock, state):
        frames = h.read_frames(sock, state[2])
        if frames is None:
            self._close(sock)
            return
        for frame in frames:
            if sock not in self.conns:
                return
            self._frame(sock, state, frame)

    def run(self):
        try:
            now = time.monotonic()
            for slot in range(len(self.sources)):
                self._later(now, "open", slot)
            while not self.stopping.is_set():
                now = time.monotonic()
                while self.due and self.due[0][0] <= now:
                    _, _, what, argument = heapq.heappop(self.due)
                    if what == "open":
                        self._open(argument)
                    elif what == "ask" and argument in self.conns:
                        slot = self.conns[argument][0]
                        self._send(argument, NEGOTIATE if slot % 2 == 0 else TREE_CONNECT)
                        if argument in self.conns:
                            self._later(now + self.ASK_EVERY, "ask", argument)
                wait = min(0.05, max(0.0, self.due[0][0] - time.monotonic())) if self.due else 0.05
                for key, _ in self.selector.select(wait):
                    state = self.conns.get(key.fileobj)
                    if state is None:
                        continue
                    if state[1] == "connecting":
                        self._connected(key.fileobj, state)
                    else:
                        self._readable(key.fileobj, state)
        except Exception as err:  # noqa: BLE001 - reported by the test
            self.error = repr(err)
        finally:
            self.stopping.set()
            for sock in list(self.conns):
                self.selector.unregister(sock)
                sock.close()
            self.conns.clear()
            self.selector.close()

    def counts(self):
        with self.lock:
            return {"held": self.held, "reached": len(self.reached), "connects": self.connects,
                    "dropped": self.dropped}

    def check(self):
        assert self.error is None, f"the flood failed: {self.error}"

    def stop(self):
        self.stopping.set()
        self.join(60)
        assert not self.is_alive(), "the flood did not stop"
        self.check()


def settle(flood, what, seconds=20):
    """Waits until every slot of the flood has got as far as its mode goes
    once, or `seconds`: a server that never serves some slots (smbd's
    listen queue is short, and a connection whose SYN it dropped tries
    again only seconds later) is still measured, with the flood as it
    stands."""
    started = time.monotonic()
    while time.monotonic() - started < seconds and flood.counts()["reached"] < len(flood.sources):
        flood.check()
        time.sleep(0.2)
    flood.check()
    # A moment more, so that displaced connections have come back.
    time.sleep(2)
    print(f"{what}: flood after {time.monotonic() - started:.0f} s {flood.counts()}")


def impacket_logon(pause):
    """Negotiate, `pause`, a logon with the password and a tree connect to
    the share, from CLIENT_SOURCE: the seconds it took without the pause,
    or the error."""
    c = None
    step = "connect and negotiate"
    started = time.monotonic()
    try:
        c = h.connect_from(CLIENT_SOURCE, CLIENT_TIMEOUT)
        negotiated = time.monotonic()
        time.sleep(pause)
        resumed = time.monotonic()
        step = "session setup"
        c.login(USER, PASSWORD)
        step = "tree connect"
        c.disconnectTree(c.connectTree(SHARE))
        return (negotiated - started) + (time.monotonic() - resumed)
    except Exception as err:  # noqa: BLE001 - any failure is a client shut out
        return f"{step}, {time.monotonic() - started:.1f} s after the connect: {err!r}"
    finally:
        h.close_quietly(c)


def smbclient_ls(timeout=CLIENT_TIMEOUT):
    started = time.monotonic()
    r = qlntest.run(["smbclient", f"//127.0.0.1/{SHARE}", "-U", f"{USER}%{PASSWORD}", *NT1,
                     "-t", str(timeout), "-c", "ls"], timeout=timeout * 4)
    took = time.monotonic() - started
    if r.returncode != 0 or "blocks available" not in r.stdout:
        return f"status {r.returncode} after {took:.1f} s: {(r.stdout + r.stderr)[-300:]}"
    return took


def smbclient_list(timeout=CLIENT_TIMEOUT):
    started = time.monotonic()
    r = qlntest.run(["smbclient", "-L", "//127.0.0.1", "-U", f"{USER}%{PASSWORD}", *NT1, "-t", str(timeout)],
                    timeout=timeout * 4)
    took = time.monotonic() - started
    if r.returncode != 0 or SHARE not in r.stdout:
        return f"status {r.returncode} after {took:.1f} s: {(r.stdout + r.stderr)[-300:]}"
    return took


CLIENTS = {"impacket, 0.3 s pause": lambda: impacket_logon(0.3),
           "impacket, 1 s pause": lambda: impacket_logon(1.0),
           "smbclient ls": smbclient_ls,
           "smbclient -L": smbclient_list}


def real_clients(what, kinds):
    """TRIES logons of each kind: {kind: [seconds or error]}. A kind stops
    at its first failure: the rest would only wait out time-outs."""
    results = {}
    for kind in kinds:
        results[kind] = []
        for _ in range(TRIES):
            results[kind].append(CLIENTS[kind]())
            if isinstance(results[kind][-1], str):
                break
    for kind, tries in results.items():
        shown = [f"{t:.2f}" if not isinstance(t, str) else "failed" for t in tries]
        print(f"{what}: {kind}: {', '.join(shown)}")
    return results


def failures(results):
    """The kinds where a logon failed, with the first error."""
    out = {}
    for kind, tries in results.items():
        errors = [t for t in tries if isinstance(t, str)]
        if errors or len(tries) < TRIES:
            out[kind] = f"{len(tries) - len(errors)} of {TRIES}: {errors[0] if errors else ''}"
    return out


# How long a real client's logon behind a flood may take: many times what
# an idle machine needs (a fraction of a second on either server), so that
# it holds on a busy two-core machine, and short of CLIENT_TIMEOUT, so that
# a client kept waiting for a place fails it. When the machine is so busy
# that smbd's own slowest logon of the kind comes near it, that plus SLACK.
BOUND = 10.0
SLACK = 5.0


def slowest(tries):
    times = [t for t in tries if not isinstance(t, str)]
    return max(times) if times else None


def bound(smbd_tries):
    theirs = slowest(smbd_tries)
    return BOUND if theirs is None else max(BOUND, theirs + SLACK)


def too_slow(qlnd, smbd):
    """The kinds where a logon on qlnd took longer than its bound; every
    kind's slowest logon on both servers is printed."""
    out = {}
    for kind, tries in qlnd.items():
        ours, theirs, limit = slowest(tries), slowest(smbd.get(kind, [])), bound(smbd.get(kind, []))
        shown = {name: "-" if t is None else f"{t:.2f} s" for name, t in (("qlnd", ours), ("smbd", theirs))}
        print(f"{kind}: slowest logon on qlnd {shown['qlnd']}, on smbd {shown['smbd']}; bound {limit:.1f} s")
        if ours is not None and ours > limit:
            out[kind] = f"qlnd up to {ours:.2f} s, smbd up to {shown['smbd']}, bound {limit:.1f} s"
    return out


def tree(root):
    """root and every process below it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)] = h.parent(int(entry))
            except (FileNotFoundError, ProcessLookupError, IndexError):
                continue
    found, frontier = {root}, [root]
    while frontier:
        pid = frontier.pop()
        for child, parent in parents.items():
            if parent == pid and child not in found:
                found.add(child)
                frontier.append(child)
    return found


def pss_kib(pids):
    """The proportional set sizes of the processes summed: each shared page
    counted once over all of them."""
    total = 0
    for pid in pids:
        try:
            for line in open(f"/proc/{pid}/smaps_rollup"):
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total


_prepared = []


def prepare():
    """Once a run: the user's Unix account, the share, the descriptor limit
    and, when asked for, the busy loops."""
    if _prepared:
        return _prepared[0]
    smbd_peer.private_etc([(USER, 47811)])
    qlntest.raise_descriptors(DESCRIPTORS)
    work = qlntest.workdir("qln-floods-")
    os.chmod(work, 0o755)
    share = work / SHARE
    share.mkdir()
    os.chmod(share, 0o1777)
    (share / "hello.txt").write_text("hello\n")
    _prepared.append(share)
    return share


def busy():
    """QLN_FLOOD_BUSY busy loops per processor for the block."""
    return qlntest.BusyLoops(int(os.environ.get("QLN_FLOOD_BUSY", "0") or 0))


def serve(name, share, measure):
    """measure()'s result with `name` ("smbd" or "qlnd") serving the share
    to USER on port 139 of 127.0.0.1, and the pids of all its processes
    given to measure."""
    if name == "smbd":
        smbd = smbd_peer.Smbd(USER, PASSWORD, {SHARE: share}, address="127.0.0.1").start()
        try:
            return measure(lambda: tree(smbd.program.proc.pid))
        finally:
            smbd.stop()
    key = f"smbserver/server/shares/unix/disk/{SHARE}"
    server = h.Server(profile_extra=(
        "[smbserver/server/authentication/names={(*:0::0:)}]\n"
        f"[{key}/path={{({share})}}]\n[{key}/type={{(0)}}]\n[{key}/active={{(1)}}]\n"
        f"[{key}/privileges={{(*:*:1:*:*:rw)}}]\n"))
    h.write_accounts(server, [(USER, PASSWORD)])
    assert server.start() == 0, server.output()
    try:
        server.wait_ready()
        return measure(lambda: tree(server.cm))
    finally:
        left = server.stop()
        assert left == [], f"qlnd processes {left} had to be killed"


def flood_on(name, mode, sources, kinds, memory=False):
    """The flood against `name` ("smbd" or "qlnd") and the real clients
    behind it: (client results, PSS of all its processes in KiB or None)."""
    def measure(processes):
        flood = Flood(mode, sources)
        flood.start()
        try:
            settle(flood, f"{name}, {mode}")
            kib = pss_kib(processes()) if memory else None
            if memory:
                print(f"{name}, {mode}: {len(processes())} processes, PSS {kib} KiB")
            results = real_clients(f"{name}, {mode}", kinds)
            print(f"{name}, {mode}: flood at the end {flood.counts()}")
            return results, kib
        finally:
            flood.stop()
    return serve(name, prepare(), measure)


def flood_case(mode, sources, kinds, memory=False):
    """The flood against smbd and then qlnd, the real clients behind it on
    each; {server: (client results, PSS in KiB or None)}."""
    with busy():
        return {name: flood_on(name, mode, sources, kinds, memory) for name in ("smbd", "qlnd")}


# What all qlnd's processes may take (PSS) with a flood of 1,000 held: a
# few times the 5 to 6 MiB its accepting engine holds them in, far below a
# process for each (smbd: over 100 MiB for 400 of them).
MEMORY_BOUND_KIB = 32 * 1024


def judge(out, check_memory=False):
    """Only qlnd is held to anything: every logon in, each within its
    bound, and with check_memory its processes' PSS within its bound;
    smbd's failures are shown."""
    problems = []
    for name in ("smbd", "qlnd"):
        failed = failures(out[name][0])
        if failed:
            print(f"{name} shut real clients out: {failed}")
            if name == "qlnd":
                problems.append(f"qlnd shut real clients out: {failed}")
    slow = too_slow(out["qlnd"][0], out["smbd"][0])
    if slow:
        problems.append(f"logons on qlnd past max({BOUND:.0f} s, smbd + {SLACK:.0f} s): {slow}")
    if check_memory:
        print(f"PSS of all the server's processes: qlnd {out['qlnd'][1]} KiB, smbd {out['smbd'][1]} KiB; "
              f"bound {MEMORY_BOUND_KIB} KiB")
        if out["qlnd"][1] > MEMORY_BOUND_KIB:
            problems.append(f"qlnd's processes use {out['qlnd'][1]} KiB (PSS), past {MEMORY_BOUND_KIB} KiB")
    assert not problems, "; ".join(problems)


THOUSAND = addresses(1000, 1)


def test_one_silent_connection_from_each_of_1000_addresses():
    out = flood_case("requested", THOUSAND, list(CLIENTS), memory=True)
    judge(out, check_memory=True)


def test_one_negotiated_connection_from_each_of_1000_addresses():
    out = flood_case("negotiated", THOUSAND, list(CLIENTS), memory=True)
    judge(out, check_memory=True)


def test_repeated_requests_before_logon_keep_no_place():
    out = flood_case("asking", addresses(300, 1), list(CLIENTS))
    judge(out)


def test_idle_anonymous_sessions_leave_room_for_users():
    out = flood_case("anonymous", addresses(22, 1) * 50, ["impacket, 0.3 s pause", "smbclient ls"])
    judge(out)


def test_anonymous_sessions_on_ipc_leave_room_for_users():
    # What share browsers do, kept open: each holds IPC$ and no file.
    out = flood_case("ipc", addresses(22, 1) * 50, list(CLIENTS))
    judge(out)


STORM = 8


def listen_queue():
    """How many connections wait in the accept queue of port 139."""
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        if fields[1].endswith(":008B") and fields[3] == "0A":
            return int(fields[4].split(":")[1], 16)
    return None


def storm_answer(name):
    """An 8 s storm of connections closed as soon as they connect, from 500
    addresses, against `name`: the seconds from its end until `smbclient
    ls` lists the share again (tried again until then), None when not in
    two minutes."""
    def measure(processes):
        flood = Flood("storm", addresses(500, 1))
        flood.start()
        time.sleep(STORM)
        counts = flood.counts()
        flood.stop()
        ended = time.monotonic()
        queued = listen_queue()
        result = None
        while time.monotonic() - ended < 120:
            result = smbclient_ls(timeout=120)
            if not isinstance(result, str):
                break
        answered = time.monotonic() - ended
        print(f"{name}, storm: {counts['connects']} connects in {STORM} s, {queued} queued at its end; "
              f"answered again after {answered:.2f} s{'' if not isinstance(result, str) else ': ' + result}")
        return answered if not isinstance(result, str) else None
    return serve(name, prepare(), measure)


def test_a_connect_and_close_storm_leaves_the_server_answering():
    with busy():
        figures = {name: storm_answer(name) for name in ("smbd", "qlnd")}
    limit = BOUND if figures["smbd"] is None else max(BOUND, figures["smbd"] + SLACK)
    shown = {name: "never" if t is None else f"after {t:.2f} s" for name, t in figures.items()}
    print(f"storm: answered again on qlnd {shown['qlnd']}, on smbd {shown['smbd']}; bound {limit:.1f} s")
    assert figures["qlnd"] is not None and figures["qlnd"] <= limit, \
        f"qlnd answered again {shown['qlnd']} after the storm (smbd {shown['smbd']}, bound {limit:.1f} s)"


if __name__ == "__main__":
    qlntest.main([test_one_silent_connection_from_each_of_1000_addresses,
                  test_one_negotiated_connection_from_each_of_1000_addresses,
                  test_repeated_requests_before_logon_keep_no_place,
                  test_a_connect_and_close_storm_leaves_the_server_answering,
                  test_idle_anonymous_sessions_leave_room_for_users,
                  test_anonymous_sessions_on_ipc_leave_room_for_users])
