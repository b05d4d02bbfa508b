"""The name server's diagnostic report on its local TCP port: named.port, the
banner and the sections in order, the same report for a client that talks
first, nothing at the test address, reports that leave the server as it was,
a client that never reads cut off, and a flood that never runs more than four
report children."""
import os
import pathlib
import re
import socket
import stat
import time

import nameserver_setup as ns
import qlnd_helpers as h
import qlntest

NS = "rppeer"
LOCAL_IF, PEER_IF = "rpa", "rpb"
LOCAL, PEER, BCAST = "198.51.100.1", "198.51.100.2", "198.51.100.255"
KEY = "smbserver/netbios/ip/naming/"
BANNER = "Ryk Quillfen Name Server Daemon 3.00.925"
ORDER = ["General", "Name Registration Status", "Group Registration Status", "Master Browser Status",
         "WINS Server Status", "Internet Workgroup Status"]
CAP = 4
# Static WINS names, each with many addresses, make a report far larger than
# what a connection that is never read can buffer.
STATIC_NAMES, ADDRESSES_EACH = 300, 40


def statics():
    values = []
    for n in range(STATIC_NAMES):
        hosts = ",".join(f"10.{n // 200}.{n % 200}.{a + 1}" for a in range(ADDRESSES_EACH))
        values.append(f"(STATIC{n:04d}<20>:0:1:{hosts})")
    return "".join(values)


def start_server():
    qlntest.peer_namespace(NS, LOCAL_IF, LOCAL, PEER_IF, PEER)
    work = pathlib.Path(qlntest.workdir("qln-report-"))
    naming = work / "naming"
    naming.mkdir(mode=0o755)
    profile = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
               f"[{KEY}dir={{({naming})}}]\n"
               f"[{KEY}names={{(SRV:WG:*:1::)}}]\n"
               f"[{KEY}interfaces={{({LOCAL_IF})}}]\n"
               f"[{KEY}wins/server/run={{(1)}}]\n"
               f"[{KEY}wins/server/static={{{statics()}}}]\n"
               # No timer rewrites a dump while the test compares them.
               f"[{KEY}wins/server/dumpinterval/min={{(99999)}}]\n"
               f"[{KEY}wins/server/dumpinterval/inc={{(99999)}}]\n"
               f"[{KEY}wins/server/dumpinterval/max={{(99999)}}]\n"
               f"[{KEY}lists/dumpperiod={{(99999)}}]\n")
    server = ns.start_naming_server(str(work), profile)
    return server, naming


def port_of(naming):
    path = naming / "named.port"
    h.wait_for(path.exists, 15, "named.port")
    text = path.read_text()
    assert re.fullmatch(r"[1-9][0-9]*", text), repr(text)
    assert stat.S_IMODE(path.stat().st_mode) == 0o644, oct(path.stat().st_mode)
    return int(text)


def report(port, say=None, timeout=30):
    """The whole report, read until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if say is not None:
            s.sendall(say)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data.decode("latin-1")
            data += chunk


def headings(text):
    return re.findall(r"\n\n== ([^\n]+)\n\n", text)


def section(text, title):
    start = text.index(f"\n\n== {title}\n\n")
    rest = text[start + 4:]
    end = rest.find("\n\n== ")
    return rest if end < 0 else rest[:end]


def steady(text):
    """The report without the line that changes with every connection."""
    return re.sub(r"Resources used: [^\n]*\n", "", text)


def nmblookup_answers():
    conf = ns.peer_conf("qln-rpconf-", PEER_IF, "WG")
    r = qlntest.run(qlntest.in_namespace(NS, ["nmblookup", "-s", conf, "-B", BCAST, "SRV"]), timeout=30)
    return f"{LOCAL} SRV<00>" in r.stdout


def dumps(naming):
    return {p.name: (p.stat().st_mtime_ns, p.read_bytes()) for p in naming.iterdir() if p.name != "named.port"}


def settled_dumps(naming, timeout=60):
    """The dump files once the browser's start-up (its election and first
    lists) has stopped changing them for a few seconds."""
    deadline = time.monotonic() + timeout
    last = dumps(naming)
    while time.monotonic() < deadline:
        time.sleep(3)
        now = dumps(naming)
        if now == last:
            return now
        last = now
    raise AssertionError("dump files kept changing")


def report_children(server):
    """The connection manager's children other than the session manager,
    zombies included."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit() and int(entry.name) != server.sm:
            try:
                if h.parent(int(entry.name)) == server.cm:
                    found.append(int(entry.name))
            except (FileNotFoundError, ProcessLookupError, IndexError):
                continue
    return found


def test_report_layout_and_local_port():
    server, naming = start_server()
    port = port_of(naming)
    h.wait_for(nmblookup_answers, 30, "SRV registered")
    # Listening on the loopback address only.
    out = qlntest.run(["ss", "-H", "-t", "-l", "-n", f"sport = :{port}"]).stdout
    assert [line.split()[3] for line in out.splitlines()] == [f"127.0.0.1:{port}"], out

    text = report(port)
    assert text.startswith(BANNER + "\n\n== General\n\n"), text[:200]
    # The README's way to read it on a fresh Debian, which has no nc.
    r = qlntest.run(["bash", "-c", f'cat </dev/tcp/127.0.0.1/"$(cat {naming}/named.port)"'], timeout=30)
    assert r.returncode == 0 and r.stdout.startswith(BANNER + "\n\n== General\n\n"), r
    found = headings(text)
    assert found == [t for t in ORDER if t in found], found
    assert {"General", "Name Registration Status", "WINS Server Status"} <= set(found), found
    general = section(text, "General")
    assert f"\n |- {LOCAL_IF}\n |   |- {LOCAL}\n |   |- 255.255.255.0\n |\n" in general, general
    assert " |- Using single bind behaviour.\n |\nUsing broadcast for NetBIOS naming.\n |\n" in general, general
    assert re.search(r"\nResources used: [+-]?\d+ k/bytes over last \d+ (seconds|minutes|hours)\.\n$", general), general
    names = section(text, "Name Registration Status")
    assert f" |- SRV            <20>\n |   |- Unique\n |   |- {BCAST}/24\n" in names, names
    wins = section(text, "WINS Server Status")
    assert " |- STATIC0000     <20>\n |   |- Unique\n |   |- Multi-homed node\n" in wins, wins[:400]

    # A client that talks first gets the same report.
    again = report(port, say=b"hello there\r\n")
    assert steady(again) == steady(text)
    assert "Resources used: " in again

    # Nothing at the test address, from here or from the peer.
    for argv in (["/usr/bin/python3"], qlntest.in_namespace(NS, ["/usr/bin/python3"])):
        r = qlntest.run(argv + ["-c", "import socket\n"
                                "try:\n"
                                f" socket.create_connection(('{LOCAL}', {port}), timeout=3)\n"
                                " print('connected')\n"
                                "except OSError as e:\n"
                                " print('refused', e)\n"])
        assert r.stdout.startswith("refused"), (argv, r.stdout, r.stderr)
    assert server.stop() == []
    assert not (naming / "named.port").exists(), "a stopped server leaves no port to try"


def test_reports_leave_the_server_as_it_was():
    server, naming = start_server()
    port = port_of(naming)
    h.wait_for(nmblookup_answers, 30, "SRV registered")
    before = settled_dumps(naming)
    assert "winsdbase" in before, sorted(before)
    first = report(port)
    for _ in range(20):
        last = report(port)
    # A report child that ran the parent's shut-down would have released the
    # names and rewritten the dumps.
    assert section(last, "Name Registration Status") == section(first, "Name Registration Status")
    assert dumps(naming) == before
    assert nmblookup_answers()
    assert all(h.alive(p) for p in (server.cm, server.sm))
    # Every report child was reaped.
    h.wait_for(lambda: report_children(server) == [], 15, "report children reaped")
    assert server.stop() == []


def test_unread_clients_are_cut_off_and_children_capped():
    server, naming = start_server()
    port = port_of(naming)
    last = f"STATIC{STATIC_NAMES - 1:04d}".encode()
    assert last.decode() in report(port)
    held = []
    for _ in range(20):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        held.append(s)
    most = 0
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        most = max(most, len(report_children(server)))
        time.sleep(0.05)
    assert 1 <= most <= CAP, most
    # The blocked children give up within their send timeout, with every
    # connection still held unread.
    h.wait_for(lambda: report_children(server) == [], 45, "report children cut off and reaped")
    received = []
    for s in held:
        s.settimeout(5)
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        received.append(data)
        s.close()
    served = [d for d in received if d]
    # Those beyond the cap were closed unanswered; the others cut short.
    assert 1 <= len(served) <= CAP, [len(d) for d in received]
    assert all(d.startswith(BANNER.encode()) and last not in d for d in served), [len(d) for d in served]
    # The cap is free again.
    assert report(port).startswith(BANNER)
    assert all(h.alive(p) for p in (server.cm, server.sm))
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_report_layout_and_local_port, test_reports_leave_the_server_as_it_was,
                  test_unread_clients_are_cut_off_and_children_capped])
