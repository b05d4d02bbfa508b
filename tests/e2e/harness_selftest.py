"""The harness itself: a program started in the namespace is reachable on
its port within the bound, and stopping it collects its exit status."""
import qlntest

SERVER = r"""
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 139)); s.listen(1)
print("listening", flush=True)
c, _ = s.accept(); c.sendall(b"hello"); c.close()
import time; time.sleep(60)
"""


def test_start_wait_stop():
    work = qlntest.workdir()
    server = qlntest.start(["/usr/bin/python3", "-c", SERVER], work / "server.log")
    qlntest.wait_port(139, program=server)
    assert server.alive()
    assert server.stop() != 0  # ended by SIGTERM
    assert "listening" in server.output()


def test_namespace_is_private():
    # Inside a fresh network namespace only loopback exists.
    out = qlntest.run(["ip", "-o", "link"], check=True).stdout
    assert [line.split(":")[1].strip() for line in out.splitlines()] == ["lo"], out


if __name__ == "__main__":
    qlntest.main([test_start_wait_stop, test_namespace_is_private])
