"""Connections that never log on are closed once the request time-out has
passed after their NetBIOS session request, each with one report, and
their engine lets them go; a connection that logged on (impacket, anonymously) and
then stays quiet is kept and still works. When every place for connections
not logged on is taken, the one given up (an anonymous session that holds
no file among them) and the ones refused are reported with their address, the
true cause and the whole seconds they waited."""
import re
import socket
import struct
import time

from impacket.smbconnection import SMB_DIALECT, SMBConnection

import qlntest
import qlnd_helpers as h

REQUEST_TIMEOUT = 60  # the built-in value of the profile key
REPORT = f"did not log on within {REQUEST_TIMEOUT} seconds of its session request"


def negotiate(sock):
    """An NT LM 0.12 negotiate; the reply's SMB bytes."""
    header = struct.pack("<4sBIBHH8sHHHHH", b"\xffSMB", 0x72, 0, 0x08, 0x0001, 0, b"", 0, 0xFFFF, 0x77, 0, 1)
    dialects = b"\x02NT LM 0.12\0"
    sock.sendall(h.packet(0, header + b"\0" + struct.pack("<H", len(dialects)) + dialects))
    head = h.recv_exactly(sock, 4)
    assert len(head) == 4, head
    return h.recv_exactly(sock, ((head[1] & 1) << 16) | (head[2] << 8) | head[3])


def closed_by(sock, deadline):
    """True once the server has closed the connection, False when the
    deadline passes first."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            if sock.recv(4096) == b"":
                return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True


def test_silent_connections_close_and_a_quiet_logon_stays():
    server = h.Server()
    assert server.start() == 0, server.output()
    server.wait_ready()
    started = time.monotonic()

    # Three that stop after the session request, one more after a negotiate.
    silent = []
    for n in range(3):
        sock, answer = h.call(139, calling=f"SILENT{n}")
        assert answer == b"\x82\0\0\0", answer.hex()
        silent.append(sock)
    sock, answer = h.call(139, calling="NEGOTIATED")
    assert answer == b"\x82\0\0\0", answer.hex()
    assert negotiate(sock)[32] == 17, "the NT form of the negotiate reply"
    silent.append(sock)
    engines = [h.wait_for(lambda s=s: h.owner_of_connection(139, s.getsockname()[1]), 5, "the engine")
               for s in silent]

    quiet = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    quiet.login("", "")
    quiet_engine = h.owner_of_connection(139, quiet.getSMBServer().get_socket().getsockname()[1])
    assert quiet_engine is not None

    deadline = started + 75
    assert all(closed_by(s, deadline) for s in silent), "a connection that never logged on is still open"
    ports = [s.getsockname()[1] for s in silent]
    for s in silent:
        s.close()
    # The engine that held them lets them go; it holds others on.
    h.wait_for(lambda: not any(h.owner_of_connection(139, p) for p in ports), 10,
               "the silent connections gone from their engine")
    assert all(h.alive(e) for e in engines)
    h.wait_for(lambda: server.error_log().count(REPORT) == 4, 10, "one report per closed connection")
    for name in ("SILENT0", "SILENT1", "SILENT2", "NEGOTIATED"):
        assert f"The client {name} 127.0.0.1 {REPORT}" in server.error_log(), server.error_log()

    time.sleep(max(0.0, started + 90 - time.monotonic()))
    assert h.alive(quiet_engine)
    assert quiet.getSMBServer().echo("still here", 1), "the quiet logged-on connection answers"
    tid = quiet.connectTree("IPC$")
    quiet.disconnectTree(tid)
    quiet.close()
    assert server.error_log().count(REPORT) == 4
    assert server.stop() == []


SMALL_TABLE = 4
DISPLACED = ("its place went to a client address that holds fewer of the "
             f"{SMALL_TABLE} connections that have not logged on")


def admitted(sock):
    """Waits until an engine holds the connection: it has been given its
    place or refused."""
    port = sock.getsockname()[1]
    h.wait_for(lambda: h.owner_of_connection(139, port) or closed_by(sock, time.monotonic() + 0.01), 30,
               f"the connection from port {port} to be accepted")


def connect(source, request):
    """A connection from source, with or without its session request; the
    socket and the moment before it sent its request (before it connected,
    without)."""
    sent = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", 139), timeout=10, source_address=(source, 0))
    if request:
        sent = time.monotonic()
        sock.sendall(h.session_request(calling="WAITING"))
        assert h.recv_exactly(sock, 4) == b"\x82\0\0\0"
    admitted(sock)
    return sock, sent


def seconds_in(log, pattern):
    found = re.findall(pattern, log)
    assert len(found) == 1, f"{pattern!r}: {found}\n{log}"
    return int(found[0])


def anonymous_logon(source):
    """An anonymous session from source, connected to IPC$ but holding no
    file; it and the moment before it connected."""
    started = time.monotonic()
    c = h.connect_from(source, 10)
    c.login("", "")
    c.connectTree("IPC$")
    return c, started


def test_displaced_and_refused_connections_are_reported_truly():
    server = h.Server(profile_extra=f"[smbserver/netbios/ip/sessionmanager/maxstartups={{({SMALL_TABLE})}}]\n")
    assert server.start() == 0, server.output()
    server.wait_ready()
    # 127.0.0.2 holds three places, the first without a session request,
    # the third an anonymous session; 127.0.0.3 holds the fourth.
    bare, bare_at = connect("127.0.0.2", request=False)
    asked, asked_at = connect("127.0.0.2", request=True)
    anonymous, anonymous_at = anonymous_logon("127.0.0.2")
    held = [connect("127.0.0.3", request=True)[0]]
    ready = time.monotonic()
    # Time enough that the seconds reported are more than none.
    time.sleep(2.5)

    # A newcomer from an address holding none takes the quietest place of
    # 127.0.0.2: the one that never sent its session request.
    newcomer_at = time.monotonic()
    newcomer, _ = connect("127.0.0.4", request=True)
    assert closed_by(bare, time.monotonic() + 30), "the quietest place of the fullest address was kept"
    gone = time.monotonic()
    pattern = r"A call to accept failed: 127\.0\.0\.2 sent no session request in the (\d+) seconds after it " \
              r"connected, and " + re.escape(DISPLACED) + "\n"
    h.wait_for(lambda: re.search(pattern, server.error_log()), 10, "the report of the displaced connection")
    seconds = seconds_in(server.error_log(), pattern)
    assert int(newcomer_at - ready) <= seconds <= int(gone - bare_at), (seconds, newcomer_at - ready, gone - bare_at)

    # 127.0.0.4 (one place) and 127.0.0.2 (two, the most) would only move
    # the top: both are refused, each with its address.
    refused = []
    for source in ("127.0.0.4", "127.0.0.2"):
        sock = socket.create_connection(("127.0.0.1", 139), timeout=10, source_address=(source, 0))
        assert closed_by(sock, time.monotonic() + 30), f"a connection from {source} was not refused"
        sock.close()
        refused.append(f"A call to accept failed: all {SMALL_TABLE} places for connections that have not logged on "
                       f"are taken, and {source} holds too many of them to take one from another client address\n")
    h.wait_for(lambda: all(line in server.error_log() for line in refused), 10, "the refusals")

    # Another address takes the place of the one that sent its request
    # first: the report counts from that request.
    other_at = time.monotonic()
    other, _ = connect("127.0.0.5", request=True)
    assert closed_by(asked, time.monotonic() + 30), "the place of the oldest session request was kept"
    gone = time.monotonic()
    pattern = (r"The client 127\.0\.0\.2 \(" + re.escape(DISPLACED) + r"\) did not log on within (\d+) seconds of "
               r"its session request\.\n")
    h.wait_for(lambda: re.search(pattern, server.error_log()), 10, "the report of the displaced session")
    seconds = seconds_in(server.error_log(), pattern)
    assert int(other_at - ready) <= seconds <= int(gone - asked_at), (seconds, other_at - ready, gone - asked_at)

    # Each address holds one place now: one more address takes the quietest
    # of all, the anonymous session, which did log on.
    last_at = time.monotonic()
    last, _ = connect("127.0.0.6", request=True)
    assert closed_by(anonymous.getSMBServer().get_socket(), time.monotonic() + 30), \
        "the anonymous session kept its place"
    gone = time.monotonic()
    pattern = (r"A call to accept failed: 127\.0\.0\.2 logged on as a guest or anonymously and had opened no file "
               r"in the (\d+) seconds since its session request, so it held a place among the connections that "
               r"have not logged on; " + re.escape(DISPLACED) + "\n")
    h.wait_for(lambda: re.search(pattern, server.error_log()), 10, "the report of the displaced anonymous session")
    seconds = seconds_in(server.error_log(), pattern)
    assert int(last_at - ready) <= seconds <= int(gone - anonymous_at), (seconds, last_at - ready, gone - anonymous_at)
    # Only the one that never logged on is told it did not.
    assert server.error_log().count("The client 127.0.0.2 (") == 1, server.error_log()

    # The places still held were never touched.
    for sock in held + [newcomer, other, last]:
        assert not closed_by(sock, time.monotonic() + 0.2), "a connection that kept its place was closed"
    for sock in held + [bare, asked, newcomer, other, last]:
        sock.close()
    anonymous.close()
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_silent_connections_close_and_a_quiet_logon_stays,
                  test_displaced_and_refused_connections_are_reported_truly])
