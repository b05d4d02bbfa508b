"""Connections that never log on are closed once the request time-out has
passed after their NetBIOS session request, each with one report, and
their engines end; a connection that logged on (impacket, anonymously) and
then stays quiet is kept and still works."""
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
    for s in silent:
        s.close()
    h.wait_for(lambda: not any(h.alive(e) for e in engines), 10, "the silent connections' engines to end")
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


if __name__ == "__main__":
    qlntest.main([test_silent_connections_close_and_a_quiet_logon_stays])
