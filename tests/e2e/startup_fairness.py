"""A flood that fills every place for connections not logged on cannot push
out a real client: 8 addresses hold 32 connections each that negotiate and
then send an ECHO every 0.1 s (reconnecting at once when dropped), while a
ninth opens 20 silent connections a second. An impacket client from a tenth
address that pauses 0.3, 1 or 3 s between its negotiate and its session
setup (a slow link, a password prompt) logs on every time."""
import heapq
import resource
import selectors
import socket
import struct
import threading
import time

import qlntest
import qlnd_helpers as h

FLOOD_SOURCES = [f"127.0.1.{n}" for n in range(1, 9)]
EACH = 32
TRICKLE_SOURCE = "127.0.1.9"
TRICKLE_RATE = 20
# How long a silent connection of the trickle is kept open at most; bounds
# the connections (and the peer's processes) the trickle holds.
TRICKLE_HOLD = 10
CLIENT_SOURCE = "127.0.1.10"
PAUSES = (0.3, 1, 3)
TRIES = 5
ECHO_EVERY = 0.1
# A connection refused before its negotiate was answered tries again later.
REFUSED_RETRY = 0.5
REQUEST_TIMEOUT = 900

HEADER = "<4sBIBHH8sHHHHH"
NEGOTIATE = struct.pack(HEADER, b"\xffSMB", 0x72, 0, 0x08, 0x0001, 0, b"", 0, 0xFFFF, 0x77, 0, 1)
NEGOTIATE += b"\0" + struct.pack("<H", 12) + b"\x02NT LM 0.12\0"
ECHO = struct.pack(HEADER, b"\xffSMB", 0x2B, 0, 0x08, 0x0001, 0, b"", 0, 0xFFFF, 0x77, 0, 2)
ECHO += b"\x01" + struct.pack("<HH", 1, 4) + b"ping"


class Flood(threading.Thread):
    """The flood against `target`, run from one thread on a selector until
    stopped."""

    def __init__(self, target):
        super().__init__(daemon=True)
        self.target = target
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.trickling = threading.Event()
        self.lock = threading.Lock()
        self.conns = {}  # socket: [kind, state, buffer, opened]
        self.due = []  # (when, sequence, what, argument)
        self.sequence = 0
        self.negotiated = 0  # flood connections answered their negotiate now
        self.dropped = 0  # flood connections closed after their negotiate
        self.trickled = 0
        self.error = None

    def _later(self, when, what, argument=None):
        self.sequence += 1
        heapq.heappush(self.due, (when, self.sequence, what, argument))

    def _open(self, kind, source):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((source, 0))
        sock.setblocking(False)
        sock.connect_ex((self.target, 139))
        self.conns[sock] = [kind, "connecting", bytearray(), time.monotonic(), source]
        self.selector.register(sock, selectors.EVENT_WRITE)
        if kind == "silent":
            self._later(time.monotonic() + TRICKLE_HOLD, "expire", sock)

    def _close(self, sock):
        state = self.conns.pop(sock, None)
        if state is None:
            return
        self.selector.unregister(sock)
        sock.close()
        if state[0] != "flood":
            return
        if state[1] == "echoing":
            with self.lock:
                self.negotiated -= 1
                self.dropped += 1
            self._later(time.monotonic(), "flood", state[4])
        else:
            self._later(time.monotonic() + REFUSED_RETRY, "flood", state[4])

    def _send(self, sock, data):
        try:
            sock.send(data)
        except BlockingIOError:
            pass
        except OSError:
            self._close(sock)

    def _step(self, sock, events):
        state = self.conns.get(sock)
        if state is None:
            return
        if state[1] == "connecting":
            if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                self._close(sock)
                return
            self.selector.modify(sock, selectors.EVENT_READ)
            if state[0] == "silent":
                state[1] = "silent"
                return
            state[1] = "requested"
            self._send(sock, h.session_request(calling=f"F{sock.getsockname()[1]}"))
            return
        frames = h.read_frames(sock, state[2])
        if frames is None:
            self._close(sock)
            return
        for frame in frames:
            if state[1] == "requested":
                assert frame == b"\x82\0\0\0", frame.hex()
                state[1] = "negotiating"
                self._send(sock, h.packet(0, NEGOTIATE))
            elif state[1] == "negotiating":
                assert frame[4:9] == b"\xffSMBr", frame[:16].hex()
                state[1] = "echoing"
                with self.lock:
                    self.negotiated += 1
                self._later(time.monotonic() + ECHO_EVERY, "echo", sock)

    def run(self):
        try:
            now = time.monotonic()
            for source in FLOOD_SOURCES:
                for _ in range(EACH):
                    self._later(now, "flood", source)
            trickle_started = False
            while not self.stopping.is_set():
                now = time.monotonic()
                if self.trickling.is_set() and not trickle_started:
                    trickle_started = True
                    self._later(now, "trickle")
                while self.due and self.due[0][0] <= now:
                    _, _, what, argument = heapq.heappop(self.due)
                    if what == "flood":
                        self._open("flood", argument)
                    elif what == "trickle":
                        self._open("silent", TRICKLE_SOURCE)
                        with self.lock:
                            self.trickled += 1
                        self._later(now + 1 / TRICKLE_RATE, "trickle")
                    elif what == "echo" and argument in self.conns:
                        self._send(argument, h.packet(0, ECHO))
                        if argument in self.conns:
                            self._later(now + ECHO_EVERY, "echo", argument)
                    elif what == "expire":
                        self._close(argument)
                wait = min(0.05, max(0.0, self.due[0][0] - time.monotonic())) if self.due else 0.05
                for key, events in self.selector.select(wait):
                    self._step(key.fileobj, events)
        except Exception as err:  # noqa: BLE001 - reported by the test
            self.error = repr(err)
        finally:
            for sock in list(self.conns):
                self.selector.unregister(sock)
                sock.close()
            self.conns.clear()
            self.selector.close()

    def counts(self):
        with self.lock:
            return self.negotiated, self.dropped, self.trickled

    def stop(self):
        self.stopping.set()
        self.join(30)
        assert not self.is_alive(), "the flood did not stop"
        assert self.error is None, self.error


def slow_logon(target, pause):
    """Negotiate, a pause, an anonymous session setup and a tree connect to
    IPC$ from the client's address; None on success, else the error."""
    c = None
    step = "connect and negotiate"
    started = time.monotonic()
    try:
        c = h.connect_from(CLIENT_SOURCE, 30, host=target)
        time.sleep(pause)
        step = "session setup"
        c.login("", "")
        step = "tree connect"
        c.disconnectTree(c.connectTree("IPC$"))
        return None
    except Exception as err:  # noqa: BLE001 - any failure is a client pushed out
        return f"{step}, {time.monotonic() - started:.1f} s after the connect: {err!r}"
    finally:
        h.close_quietly(c)


def under_flood(target, what):
    """Runs the flood against target and the slow client through it; the
    failures for each pause."""
    flood = Flood(target)
    flood.start()
    try:
        # Every place taken by the flood, then the trickle under way, before
        # the client comes.
        h.wait_for(lambda: flood.counts()[0] >= len(FLOOD_SOURCES) * EACH, 180, f"{what}: the flood's connections")
        flood.trickling.set()
        h.wait_for(lambda: flood.counts()[2] >= TRICKLE_RATE, 60, f"{what}: the trickle")
        failures = {}
        for pause in PAUSES:
            # The first failure tells: the rest would only wait out time-outs.
            failures[pause] = []
            for _ in range(TRIES):
                error = slow_logon(target, pause)
                if error is not None:
                    failures[pause].append(error)
                    break
        negotiated, dropped, trickled = flood.counts()
        print(f"{what}: failures {({p: len(f) for p, f in failures.items()})}; flood holds {negotiated}, "
              f"{dropped} dropped after their negotiate, {trickled} silent opened")
        return failures
    finally:
        flood.stop()


def test_a_slow_client_logs_on_through_a_flood():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 8192), max(hard, 8192)))

    # The flood keeps its places for the whole test: connections closed by
    # the logon time-out, all reconnecting at once, would test the accept
    # queue instead.
    # The table is sized so that the flood fills it.
    server = h.Server(profile_extra=f"[smbserver/netbios/ip/netsettings/requesttimeout={{({REQUEST_TIMEOUT})}}]\n"
                      "[smbserver/netbios/ip/sessionmanager/maxstartups={(256)}]\n")
    assert server.start() == 0, server.output()
    server.wait_ready()
    failures = under_flood("127.0.0.1", "qlnd")
    log = server.error_log()
    assert not any(failures.values()), f"the slow client was pushed out: {failures}\n{log[-8000:]}"
    # The flood's own connections were refused and displaced meanwhile.
    assert "holds too many of them to take one from another client address" in log, log[-4000:]
    assert "(its place went to a client address that holds fewer of the 256 connections" in log, log[-4000:]
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_a_slow_client_logs_on_through_a_flood])
