"""Many connections at once against the session service, from raw sockets
in this process and impacket clients. Bursts of 32 connections from one
host and of 256 from as many hosts are queued, never dropped by the kernel,
and every one is answered; 1,100 connections that send their session
request and then nothing, from one address or spread over 22, never keep a
client from another address out, never touch a user who has logged on, and
leave the server as it was once they are gone."""
import os
import pathlib
import selectors
import socket
import struct
import time

import qlntest
import qlnd_helpers as h

PORT = 139
# The built-in bounds of connections not logged on, per address and in all.
PER_SOURCE = 64
TOTAL = 256
NEGOTIATE = struct.pack("<4sBIBHH8sHHHHH", b"\xffSMB", 0x72, 0, 0x08, 0x0001, 0, b"", 0, 0xFFFF, 0x77, 0, 1)
NEGOTIATE += b"\0" + struct.pack("<H", 12) + b"\x02NT LM 0.12\0"


def listen_overflows():
    """The namespace's count of connections the kernel dropped from a full
    accept queue."""
    lines = [line.split() for line in pathlib.Path("/proc/net/netstat").read_text().splitlines()
             if line.startswith("TcpExt:")]
    return int(dict(zip(lines[0][1:], lines[1][1:]))["ListenOverflows"])


class Crowd:
    """Connections opened at once, without waiting for one another, each
    from its own source address as given. Each sends its session request;
    with `negotiate` it then sends a negotiate and closes once answered,
    else it stays silent after the session response."""

    def __init__(self, sources, negotiate):
        self.negotiate = negotiate
        self.selector = selectors.DefaultSelector()
        self.pending = {}
        self.served = 0
        self.held = []
        self.closed = 0
        for n, source in enumerate(sources):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((source, 0))
            sock.setblocking(False)
            sock.connect_ex(("127.0.0.1", PORT))
            self.pending[sock] = [0, b""]
            self.selector.register(sock, selectors.EVENT_WRITE, n)

    def _end(self, sock, served=False):
        self.selector.unregister(sock)
        del self.pending[sock]
        if served:
            self.served += 1
        else:
            self.closed += 1
        sock.close()

    def _step(self, sock):
        state = self.pending[sock]
        if state[0] == 0:
            if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                self._end(sock)
                return
            try:
                sock.send(h.session_request(calling=f"C{sock.getsockname()[1]}"))
            except OSError:
                self._end(sock)
                return
            state[0] = 1
            self.selector.modify(sock, selectors.EVENT_READ)
            return
        try:
            data = sock.recv(4096)
        except (ConnectionResetError, BlockingIOError):
            data = b""
        if not data:
            self._end(sock)
            return
        state[1] += data
        if state[0] == 1 and len(state[1]) >= 4:
            assert state[1][:4] == b"\x82\0\0\0", state[1].hex()
            state[1] = state[1][4:]
            if not self.negotiate:
                self.selector.unregister(sock)
                del self.pending[sock]
                self.held.append(sock)
                return
            sock.send(h.packet(0, NEGOTIATE))
            state[0] = 2
        if state[0] == 2 and len(state[1]) >= 4:
            length = ((state[1][1] & 1) << 16) | (state[1][2] << 8) | state[1][3]
            if len(state[1]) >= 4 + length:
                assert state[1][4:9] == b"\xffSMBr", state[1][:16].hex()
                self._end(sock, served=True)

    def run(self, timeout):
        """Steps the connections until each is answered or closed, or the
        time-out; True when none is left waiting."""
        deadline = time.monotonic() + timeout
        while self.pending and time.monotonic() < deadline:
            for key, _ in self.selector.select(0.2):
                self._step(key.fileobj)
        return not self.pending

    def held_open(self):
        """How many of the silent connections the server still holds."""
        still = []
        for sock in self.held:
            try:
                gone = sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
            except BlockingIOError:
                gone = False
            except ConnectionResetError:
                gone = True
            if gone:
                sock.close()
            else:
                still.append(sock)
        self.held = still
        return len(still)

    def close(self):
        for sock in list(self.pending):
            self._end(sock)
        for sock in self.held:
            sock.close()
        self.held = []
        self.selector.close()


def log_on(source, timeout=10):
    """Negotiate, anonymous logon and a tree connect to IPC$ from source,
    each answer awaited `timeout` seconds at most (a client's usual 10);
    the connection and the seconds it took, or None and the error."""
    started = time.monotonic()
    try:
        c = h.connect_from(source, timeout, PORT)
        c.login("", "")
        c.connectTree("IPC$")
        return c, time.monotonic() - started
    except Exception as err:  # noqa: BLE001 - any failure is a refused client
        return None, err


def descriptors(pid):
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out.append((fd, os.readlink(f"/proc/{pid}/fd/{fd}")))
        except FileNotFoundError:
            pass
    return sorted(out)


AT_REST = h.AT_REST


def start_server():
    qlntest.raise_descriptors(8192)
    # A table small enough for a flood to fill.
    server = h.Server(profile_extra=f"[smbserver/netbios/ip/sessionmanager/maxstartups={{({TOTAL})}}]\n")
    assert server.start() == 0, server.output()
    server.wait_ready()
    # The accepting engine and those forked ahead for logons, at start.
    server.at_rest(what="the first engines")
    return server


def settle(server, engines, what):
    h.wait_for(lambda: len(server.engines()) == engines, 60, f"{what}: the engines back to {engines}")


def quiet_again(server, what):
    """A quiet server is back to its engines at rest, the accepting one of
    which takes the next client:
    engines forked for a burst have ended, and none is forked meanwhile."""
    settle(server, AT_REST, what)
    engine = server.engines()
    # Longer than an engine forked for a burst waits for a connection.
    time.sleep(3)
    assert server.engines() == engine, f"{what}: engines {engine}, then {server.engines()}"
    sock, answer = h.call(PORT)
    try:
        assert answer == b"\x82\0\0\0", answer.hex()
        owner = h.wait_for(lambda: h.owner_of_connection(PORT, sock.getsockname()[1]), 10, "the engine of a client")
        assert owner in engine, f"{what}: served by {owner}, engines {engine}"
    finally:
        sock.close()


def test_bursts_are_queued_and_every_connection_answered():
    server = start_server()
    # A program opening many connections from one host, then a room of
    # machines logging on at nine o'clock.
    for sources in (["127.0.0.1"] * 32, [f"127.0.{1 + n // 200}.{1 + n % 200}" for n in range(256)]):
        before = listen_overflows()
        crowd = Crowd(sources, negotiate=True)
        started = time.monotonic()
        done = crowd.run(60)
        took = time.monotonic() - started
        crowd.close()
        print(f"burst of {len(sources)}: {crowd.served} answered in {took:.2f} s")
        assert done and crowd.served == len(sources), f"{crowd.served} of {len(sources)} answered"
        assert listen_overflows() == before, "the accept queue overflowed"
        quiet_again(server, f"burst of {len(sources)}")
    assert server.stop() == []


def flood_and_try(server, sources, tries, keep):
    """Opens a silent connection from each source and logs on from
    127.0.0.3 behind them; once the server has taken or closed every one,
    logs on `tries` times more (closing each) and checks that the users of
    `keep` are still served. The seconds each of those logons took (None
    for a failed one) and how many silent connections are still held."""
    crowd = Crowd(sources, negotiate=False)
    try:
        # One logon queued behind the whole flood, which it may be served
        # from now on: within a client's usual 10 s, which this one is not
        # held to step by step, so that the time is its own.
        c, during = log_on("127.0.0.3", timeout=60)
        assert c, during
        c.close()
        assert during < 10, f"a logon behind {len(sources)} silent connections took {during:.2f} s"
        assert crowd.run(60), f"{len(crowd.pending)} connections neither answered nor closed"
        print(f"a logon behind the flood: {during:.2f} s")
        print(f"{len(sources)} silent from {len(set(sources))} addresses: {len(crowd.held)} held, "
              f"{crowd.closed} closed")
        times = []
        for _ in range(tries):
            c, took = log_on("127.0.0.3")
            times.append(took if c else None)
            if c:
                c.close()
        # Those who logged on before the flood were left alone.
        for c in keep:
            assert c.getSMBServer().echo("still here", 1), "a logged-on connection was dropped"
            c.disconnectTree(c.connectTree("IPC$"))
        held = crowd.held_open()
        print(f"logons from another address: {times}; silent still held: {held}")
        return times, held
    finally:
        crowd.close()


def test_silent_connections_never_lock_others_out():
    server = start_server()
    start_fds = (descriptors(server.cm), descriptors(server.sm))
    # Users who logged on before the flood, one of them from the flooding
    # address itself: anonymous ones holding no file, each held by the
    # engine that accepted it in a place of its address's.
    keep = []
    for source in ("127.0.0.1", "127.0.0.2"):
        c, took = log_on(source)
        assert c, took
        keep.append(c)

    times, held = flood_and_try(server, ["127.0.0.2"] * 1100, 3, keep)
    assert all(t is not None and t < 2 for t in times), times
    assert held == PER_SOURCE - 1, f"{held} silent connections held from one address"
    assert f"holds {PER_SOURCE} connections that have not logged on" in server.error_log(), server.error_log()
    settle(server, AT_REST, "after the flood from one address")

    addresses = [f"127.0.0.{n}" for n in range(10, 32)]
    times, held = flood_and_try(server, addresses * 50, 10, keep)
    assert sum(1 for t in times if t is not None and t < 2) >= 9, times
    assert TOTAL - len(times) <= held <= TOTAL, f"{held} silent connections held"
    # Spread evenly, no address holds enough more than another to take its
    # place: the flood's further connections are refused.
    assert "holds too many of them to take one from another client address" in server.error_log(), \
        server.error_log()
    settle(server, AT_REST, "after the flood from 22 addresses")

    for c in keep:
        c.close()
    settle(server, AT_REST, "after the logged-on users left")
    # Read again for a while: either process may hold a file open a moment.
    # Nothing may be held that was not held at the start; the start may have
    # caught the readiness probe's connection before its close was read.
    def nothing_more():
        return all(set(descriptors(pid)) <= set(fds) for pid, fds in zip((server.cm, server.sm), start_fds))
    try:
        h.wait_for(nothing_more, 60, "descriptors")
    except AssertionError:
        raise AssertionError(f"descriptors at start {start_fds}, now "
                             f"{(descriptors(server.cm), descriptors(server.sm))}") from None
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_bursts_are_queued_and_every_connection_answered,
                  test_silent_connections_never_lock_others_out])
