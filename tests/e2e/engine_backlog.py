"""One connection's backlog must not cost its engine without bound nor hold
up the other connections the engine serves:

- a client that sends big ECHOs (64,000 bytes, 16 copies asked) before its
  logon and reads nothing: the engine stops reading from it once its
  unsent replies pass their bound, so its memory stays flat; another
  connection in the same engine is answered meanwhile; once the client
  reads, every reply comes, in order; a paused connection its client
  closes is let go; a connection logged on with a password, in an engine
  of its own, is held to the same bound;
- connections that each push thousands of NEGOTIATEs and read nothing:
  an anonymous logon with a tree connect to IPC$ beside them is served
  within a bound, the engine serving every connection in turn.

The clients here are also the ones bench/engine_backlog.py runs at the
issue's scale beside smbd."""
import selectors
import socket
import struct
import threading
import time

from impacket.smbconnection import SMB_DIALECT, SMBConnection

import qlntest
import qlnd_helpers as h

HEADER = "<4sBIBHH8sHHHHH"
ECHO_SIZE = 64000
ECHO_COPIES = 16


def smb(command, words=b"", data=b"", mid=1):
    head = struct.pack(HEADER, b"\xffSMB", command, 0, 0x08, 0x0001, 0, b"", 0, 0xFFFF, 0x77, 0, mid)
    return h.packet(0, head + bytes([len(words) // 2]) + words + struct.pack("<H", len(data)) + data)


NEGOTIATE = smb(0x72, data=b"\x02NT LM 0.12\0")


def echo(mid, size=ECHO_SIZE, copies=ECHO_COPIES):
    # The data tells the requests apart in the replies.
    data = struct.pack("<H", mid) * (size // 2)
    return smb(0x2B, struct.pack("<H", copies), data, mid=mid)


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def negotiated(source, calling):
    """A blocking connection from `source` that has had its session request
    and a negotiate answered."""
    sock = socket.socket()
    sock.bind((source, 0))
    sock.settimeout(30)
    sock.connect(("127.0.0.1", 139))
    sock.sendall(h.session_request(calling=calling))
    assert h.recv_exactly(sock, 4, 30) == b"\x82\0\0\0"
    sock.sendall(NEGOTIATE)
    head = h.recv_exactly(sock, 4, 30)
    body = h.recv_exactly(sock, ((head[1] & 1) << 16) | (head[2] << 8) | head[3], 30)
    assert body[:5] == b"\xffSMBr", body[:16].hex()
    return sock


class Hog:
    """A negotiated connection (from `source`, or the socket given) that
    sends big ECHOs without reading."""

    def __init__(self, source=None, calling="HOG", sock=None):
        self.sock = sock or negotiated(source, calling)
        self.port = self.sock.getsockname()[1]
        self.sent = 0
        self.tail = b""

    def push(self, count, seconds):
        """Sends up to `count` ECHOs, as many as the connection takes
        within `seconds`; the number of whole requests sent so far. A
        request cut short goes on at the next push or drain."""
        self.sock.setblocking(False)
        deadline = time.monotonic() + seconds
        pending = self.tail
        while time.monotonic() < deadline and (pending or self.sent < count):
            if not pending:
                self.sent += 1
                pending = echo(self.sent)
            try:
                pending = pending[self.sock.send(pending):]
            except BlockingIOError:
                time.sleep(0.005)
        self.tail = pending
        return self.sent - (1 if pending else 0)

    def drain(self, timeout=120):
        """Sends what push left over and reads every reply to the requests
        sent; returns the (mid, sequence) of each reply in the order they
        came, or raises when the stream is cut or wrong."""
        got = []
        buffer = bytearray()
        tail = self.tail
        self.sock.setblocking(False)
        deadline = time.monotonic() + timeout
        want = self.sent * ECHO_COPIES
        while len(got) < want:
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(got)} of {want} echo replies after {timeout} s")
            if tail:
                try:
                    tail = tail[self.sock.send(tail):]
                except BlockingIOError:
                    pass
            frames = h.read_frames(self.sock, buffer)
            if frames is None:
                raise AssertionError(f"the server closed the connection after {len(got)} of {want} replies")
            if not frames:
                time.sleep(0.002)
            for frame in frames:
                body = frame[4:]
                assert body[:5] == b"\xffSMB+", body[:16].hex()
                assert body[5:9] == b"\0\0\0\0", f"an echo was refused: {body[5:9].hex()}"
                mid = struct.unpack_from("<H", body, 30)[0]
                sequence = struct.unpack_from("<H", body, 33)[0]
                data = body[37:]
                assert len(data) == ECHO_SIZE and data[:2] == struct.pack("<H", mid), (mid, len(data))
                got.append((mid, sequence))
        return got

    def close(self, reset=False):
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()


class NegotiateFlood(threading.Thread):
    """`len(sources)` connections, one from each address listed, each
    pushing `each` NEGOTIATEs after its session request and reading
    nothing more; run on a selector in one thread until every one is sent
    or stopped."""

    def __init__(self, sources, each):
        super().__init__(daemon=True)
        self.sources = sources
        self.each = each
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.started_all = threading.Event()
        self.conns = {}  # socket: [negotiates left, bytes pending]
        self.finished = []  # every negotiate sent: held open, unread
        self.sent = 0
        self.error = None

    def _connect(self, n, source):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
        sock.bind((source, 0))
        sock.settimeout(30)
        sock.connect(("127.0.0.1", 139))
        sock.sendall(h.session_request(calling=f"N{n}"))
        assert h.recv_exactly(sock, 4, 30) == b"\x82\0\0\0"
        sock.setblocking(False)
        self.conns[sock] = [self.each, b""]
        self.selector.register(sock, selectors.EVENT_WRITE)

    def _write(self, sock):
        state = self.conns[sock]
        if not state[1]:
            take = min(64, state[0])
            state[0] -= take
            state[1] = NEGOTIATE * take
        try:
            sent = sock.send(state[1])
        except BlockingIOError:
            return
        except OSError:
            self.selector.unregister(sock)
            del self.conns[sock]
            sock.close()
            return
        state[1] = state[1][sent:]
        with self.lock:
            self.sent += sent
        if not state[1] and state[0] == 0:
            self.selector.unregister(sock)
            del self.conns[sock]
            self.finished.append(sock)

    def run(self):
        try:
            for n, source in enumerate(self.sources):
                self._connect(n, source)
            self.started_all.set()
            while self.conns and not self.stopping.is_set():
                for key, _ in self.selector.select(0.05):
                    self._write(key.fileobj)
        except Exception as err:  # noqa: BLE001 - reported by the test
            self.error = repr(err)
            self.started_all.set()
        finally:
            self.stopping.wait()
            for sock in list(self.conns) + self.finished:
                sock.close()
            self.selector.close()

    def sent_bytes(self):
        with self.lock:
            return self.sent

    def stop(self):
        self.stopping.set()
        self.join(30)
        assert not self.is_alive(), "the flood did not stop"
        assert self.error is None, f"the flood failed: {self.error}"


def anonymous_logon(source, timeout=60):
    """impacket from `source`: negotiate, an anonymous session setup and a
    tree connect to IPC$; the seconds from the connect to the tree connect's
    answer, or the error."""
    c = None
    started = time.monotonic()
    try:
        c = h.connect_from(source, timeout)
        c.login("", "")
        c.disconnectTree(c.connectTree("IPC$"))
        return time.monotonic() - started
    except Exception as err:  # noqa: BLE001 - any failure is reported
        return f"{time.monotonic() - started:.1f} s after the connect: {err!r}"
    finally:
        h.close_quietly(c)


# The engine's growth allowed for a client that never reads: its bound of
# unsent replies, one request's 16 replies past it, the staged request and
# the allocator's slack. Without the bound 100 requests queue 100 MB.
ECHO_GROWTH_KIB = 8 * 1024
ECHOES = 100


USER, PASSWORD = "qlnbacklog", "backlogpw"


def test_a_client_that_never_reads_costs_its_engine_a_bound():
    qlntest.private_etc()
    qlntest.add_user(USER, 47829)
    server = h.Server(profile_extra="[smbserver/server/authentication/names={(*:0::0:)}]\n")
    h.write_accounts(server, [(USER, PASSWORD)])
    assert server.start() == 0, server.output()
    server.wait_ready()

    hog = Hog("127.0.0.5")
    engine = h.owner_of_connection(139, hog.port)
    assert engine is not None
    before = rss_kib(engine)
    taken = hog.push(ECHOES, 3)
    # Whatever the engine read by now it has answered into its queue.
    time.sleep(0.5)
    grown = rss_kib(engine) - before
    print(f"{taken} of {ECHOES} echoes sent whole; the engine grew by {grown} KiB")
    assert grown < ECHO_GROWTH_KIB, f"the engine grew by {grown} KiB"

    # The same engine answers another connection at once.
    other = negotiated("127.0.0.6", "OTHER")
    assert h.owner_of_connection(139, other.getsockname()[1]) == engine
    other.settimeout(10)
    other.sendall(echo(7, size=100, copies=1))
    head = h.recv_exactly(other, 4, 10)
    assert len(head) == 4, "the engine did not answer another connection beside the paused one"
    other.close()

    # Nothing was lost: every request sent is answered in order, the rest
    # read as the replies drain.
    replies = hog.drain()
    expected = [(mid, n) for mid in range(1, hog.sent + 1) for n in range(1, ECHO_COPIES + 1)]
    assert replies == expected, "echo replies out of order or missing"
    print(f"all {len(replies)} replies of {hog.sent} requests read in order")
    hog.close()

    # A paused connection its client closes is let go.
    gone = Hog("127.0.0.5", calling="GONE")
    gone.push(ECHOES, 2)
    assert h.holders_of_connection(139, gone.port) == [engine]
    gone.close(reset=True)
    h.wait_for(lambda: not h.holders_of_connection(139, gone.port), 10, "the closed connection let go")
    assert h.alive(engine)

    # A connection logged on with a password, in an engine of its own, is
    # held to the same bound.
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT,
                      timeout=30)
    c.login(USER, PASSWORD)
    user = Hog(sock=c.getSMBServer().get_socket())
    own = h.owner_of_connection(139, user.port)
    assert own not in (None, engine), own
    before = rss_kib(own)
    user.push(ECHOES, 3)
    time.sleep(0.5)
    grown = rss_kib(own) - before
    print(f"a logged-on connection's engine grew by {grown} KiB")
    assert grown < ECHO_GROWTH_KIB, f"a logged-on connection's engine grew by {grown} KiB"
    user.close(reset=True)
    assert server.stop() == []


# A logon behind the flood, from its connect: about 0.02 s on a quiet
# machine (smbd about 0.03 s behind 300 such connections); the engine
# that served each connection's whole read at once took 3 to 5 s.
FLOOD_LOGON_BOUND = 1.5
FLOOD_CONNECTIONS = 100
FLOOD_EACH = 3000


def test_connections_pushing_negotiates_do_not_hold_up_a_logon():
    # The flood holds its places for the whole test.
    server = h.Server(profile_extra="[smbserver/netbios/ip/netsettings/requesttimeout={(900)}]\n")
    assert server.start() == 0, server.output()
    server.wait_ready()
    flood = NegotiateFlood([f"127.0.2.{1 + n % 4}" for n in range(FLOOD_CONNECTIONS)], FLOOD_EACH)
    flood.start()
    try:
        assert flood.started_all.wait(120), "the flood's connections"
        assert flood.error is None, flood.error
        # The engine is busy with the backlog before the logon comes.
        h.wait_for(lambda: flood.sent_bytes() > FLOOD_CONNECTIONS * 200 * len(NEGOTIATE), 60, "the flood under way")
        took = [anonymous_logon("127.0.0.3") for _ in range(3)]
        print(f"logons behind {FLOOD_CONNECTIONS} connections pushing NEGOTIATEs: {took}; "
              f"{flood.sent_bytes() // len(NEGOTIATE)} negotiates sent")
        errors = [t for t in took if isinstance(t, str)]
        assert not errors, errors
        assert max(took) < FLOOD_LOGON_BOUND, f"logons took {took} s behind the flood"
    finally:
        flood.stop()
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_a_client_that_never_reads_costs_its_engine_a_bound,
                  test_connections_pushing_negotiates_do_not_hold_up_a_logon])
