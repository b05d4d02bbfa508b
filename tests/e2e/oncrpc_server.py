"""The NFS version 2 and MOUNT dispatch with its default handlers, on UDP,
against independent peers: the rpcgen-built client over libtirpc, raw
datagrams (short, lying, oversized credentials, a full-size WRITE), and
tshark decoding the replies. The server must answer normally after every
bad datagram."""
import socket
import struct

import qlntest

PORT = 4242
SERVER = qlntest.BUILD_DIR / "oncrpc" / "oncrpc_test_server"
PROBE = qlntest.BUILD_DIR / "oncrpc" / "oncrpc_probe"
NFS, MOUNT = 100003, 100005


def start_server(work):
    server = qlntest.start([SERVER, PORT], work / "server.log")
    qlntest.wait_port(PORT, udp=True, program=server)
    return server


def probe(prog, vers, proc, *extra):
    out = qlntest.run([PROBE, "127.0.0.1", PORT, prog, vers, proc, *extra], timeout=20)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_rpcgen_client():
    work = qlntest.workdir()
    start_server(work)
    cases = [
        ((NFS, 2, 0), "answered=1 stat=0 low=0 high=0 text=RPC: Success"),
        ((NFS, 2, 1, "-u", "1000"), "answered=0 stat=10 low=0 high=0 text=RPC: Procedure unavailable"),
        ((NFS, 3, 0), "answered=0 stat=9 low=2 high=2 text=RPC: Program/version mismatch"),
        ((MOUNT, 3, 0), "answered=0 stat=9 low=1 high=1 text=RPC: Program/version mismatch"),
        ((MOUNT, 1, 0), "answered=1 stat=0 low=0 high=0 text=RPC: Success"),
        ((100000, 2, 0), "answered=0 stat=8 low=0 high=0 text=RPC: Program unavailable"),
    ]
    for args, expected in cases:
        got = probe(*args)
        assert got == expected, f"{args}: {got!r}"


def call(xid, prog, vers, proc, args=b"", cred=None, rpcvers=2, mtype=0):
    cred = cred if cred is not None else struct.pack(">II", 0, 0)
    return struct.pack(">IIIIII", xid, mtype, rpcvers, prog, vers, proc) + cred + struct.pack(">II", 0, 0) + args


def unix_cred(groups, name=b"client", uid=1000):
    pad = b"\0" * ((4 - len(name) % 4) % 4)
    body = struct.pack(">I", 0) + struct.pack(">I", len(name)) + name + pad
    body += struct.pack(">III", uid, 100, len(groups)) + b"".join(struct.pack(">I", g) for g in groups)
    return struct.pack(">II", 1, len(body)) + body


def exchange(sock, datagram, wait=0.3):
    sock.sendto(datagram, ("127.0.0.1", PORT))
    sock.settimeout(wait)
    try:
        return sock.recv(65536)
    except socket.timeout:
        return None


def accepted(xid, stat, *rest):
    return struct.pack(">IIIIII", xid, 1, 0, 0, 0, stat) + b"".join(struct.pack(">I", r) for r in rest)


def test_raw_datagrams():
    work = qlntest.workdir()
    server = start_server(work)
    handle = b"\0" * 32
    write_head = handle + struct.pack(">III", 0, 0, 0)
    full_write = write_head + struct.pack(">I", 8192) + b"\x5a" * 8192
    lying_write = write_head + struct.pack(">I", 8192) + b"\x5a" * 100
    garbage = 4
    cases = [
        ("empty", b"", None),
        ("7 bytes", b"\0" * 7, None),
        ("message type 1", call(1, NFS, 2, 0, mtype=1), None),
        ("credential flavour 2", call(2, NFS, 2, 0, cred=struct.pack(">II", 2, 0)), None),
        ("credential name length FFFFFFFF", call(3, NFS, 2, 0, cred=struct.pack(">IIII", 1, 8, 0, 0xFFFFFFFF)), None),
        ("group count FFFFFFFF", call(4, NFS, 2, 0, cred=struct.pack(">IIIIIII", 1, 20, 0, 0, 0, 0, 0xFFFFFFFF)),
         None),
        ("GETATTR with 16 argument bytes", call(5, NFS, 2, 1, b"\0" * 16), accepted(5, garbage)),
        ("WRITE whose data length lies", call(6, NFS, 2, 8, lying_write), accepted(6, garbage)),
        ("LOOKUP name length FFFFFFFF", call(7, NFS, 2, 4, handle + struct.pack(">I", 0xFFFFFFFF) + b"abcd"),
         accepted(7, garbage)),
        ("RPC version 3", call(8, NFS, 2, 0, rpcvers=3), struct.pack(">IIIIII", 8, 1, 1, 0, 2, 2)),
        ("full WRITE with 16 groups", call(9, NFS, 2, 8, full_write, cred=unix_cred(list(range(16)))),
         accepted(9, 3)),
        ("NULL after all that", call(10, NFS, 2, 0), accepted(10, 0)),
    ]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for what, datagram, expected in cases:
            got = exchange(sock, datagram)
            assert got == expected, f"{what}: {got!r} != {expected!r}"
            assert server.alive(), f"server died on {what}"


def test_tshark_decodes_replies():
    work = qlntest.workdir()
    start_server(work)
    capture = work / "rpc.pcapng"
    tshark = qlntest.capture("lo", capture, f"udp port {PORT}")
    calls = [(NFS, 2, 0), (NFS, 2, 1, "-u", "0"), (NFS, 3, 0), (MOUNT, 1, 0), (MOUNT, 1, 1), (MOUNT, 3, 0)]
    for args in calls:
        probe(*args)
    tshark.stop()
    decoded = qlntest.run(["tshark", "-r", capture, "-d", f"udp.port=={PORT},rpc", "-T", "fields",
                           "-e", "frame.protocols", "-e", "rpc.msgtyp", "-e", "rpc.program", "-e", "rpc.procedure",
                           "-e", "rpc.replystat", "-e", "_ws.malformed"])
    rows = [line.split("\t") for line in decoded.stdout.splitlines() if line.count("\t") == 5]
    replies = [r for r in rows if r[1] == "1"]
    assert len(rows) == 2 * len(calls) and len(replies) == len(calls), decoded.stdout
    # Every reply is matched to its call: the program and procedure are known.
    assert sorted((r[2], r[3]) for r in replies) == sorted(
        (str(c[0]), str(c[2])) for c in calls), decoded.stdout
    assert all(r[4] == "0" and r[5] == "" for r in replies), decoded.stdout
    assert any(":nfs" in r[0] for r in rows) and any(":mount" in r[0] for r in rows), decoded.stdout
    malformed = qlntest.run(["tshark", "-r", capture, "-d", f"udp.port=={PORT},rpc", "-Y",
                             "_ws.malformed || _ws.expert.severity == error"], timeout=60)
    assert malformed.stdout.strip() == "", malformed.stdout


if __name__ == "__main__":
    qlntest.main([test_rpcgen_client, test_raw_datagrams, test_tshark_decodes_replies])
