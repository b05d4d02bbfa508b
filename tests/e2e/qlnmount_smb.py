"""qlnmount reaching a real SMB server (Debian's smbd) through its SMB
sessions: a server's share list and a share's directory as an independent
NFSv2 client reads them, and what a user sees when the server goes away and
comes back."""
import hashlib
import os
import pathlib
import random
import socket
import struct
import subprocess
import sys
import time

import qlntest
import smbd_peer
from qlnmount_tree import ALICE_UID, BOB_UID, CLIENT, PORT, Gateway, ROOT, client, entries, fields

PASSWORD = "Secret-42"
BASE = "nfsserver/shares/smb/"
SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "nfsgw-password.py"


def enciphered(user, password):
    out = subprocess.run([sys.executable, SCRIPT, user, password], capture_output=True, text=True,
                         timeout=qlntest.TOOL_BOUND)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def machine_profile(address="127.0.0.2", session_timeout=2):
    # smbtimeout: a fresh session to smbd on a busy machine takes seconds.
    keys = {"ipaddress": address, "nbtname": "SERVER", "password": enciphered("qlnalice", PASSWORD),
            "sharenames": "*", "smbtimeout": "30", "sharesttl": "0", "docs/contentsttl": "0",
            "sessiontimeout": str(session_timeout)}
    return "[nfsserver/server/cleanupdelay={(1)}]\n" + "".join(
        f"[{BASE}qlnalice/srv/{k}={{({v})}}]\n" for k, v in keys.items())


def smbclient(peer, share, command):
    out = subprocess.run(["smbclient", f"//{peer.address}/{share}", "-U", f"qlnalice%{PASSWORD}",
                          "-c", command], capture_output=True, text=True, timeout=qlntest.TOOL_BOUND)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def connections_to(address, port=139, states=("01",)):
    """TCP connections to address:port, established unless states (the
    kernel's codes) say otherwise, as the kernel has them (read at once,
    where smbstatus takes long to start)."""
    want = f"{socket.inet_aton(address)[::-1].hex().upper()}:{port:04X}"
    lines = pathlib.Path("/proc/net/tcp").read_text().splitlines()[1:]
    return [line for line in lines if line.split()[2] == want and line.split()[3] in states]


def smbstatus(peer, option):
    return subprocess.run(["smbstatus", option, "-s", str(peer.conf)], capture_output=True, text=True,
                          timeout=qlntest.TOOL_BOUND).stdout


def listing(handle, count=4096, gw=None):
    """Every entry of a directory, page by page."""
    names, cookie = [], 0
    for _ in range(10000):
        text = client("readdir", handle, count, cookie, uid=ALICE_UID)
        head = fields(text.splitlines()[0])
        assert head["status"] == "0", text + ("\n" + gw.output() if gw else "")
        got = entries(text)
        names += [e[0] for e in got]
        if head["eof"] == "1":
            return [n for n in names if n not in (".", "..")]
        assert got, f"no progress at cookie {cookie}"
        cookie = int(got[-1][2])
    raise AssertionError("no end of directory")


def test_shares_and_directories():
    work = qlntest.workdir("qln-smbgw-")
    os.chmod(work, 0o755)
    docs, hidden, spool = work / "docs", work / "hidden", work / "spool"
    for d in (docs, hidden, spool):
        d.mkdir()
        os.chown(d, ALICE_UID, ALICE_UID)
    sizes = {}
    for n in range(1000):
        name = f"file{n:04}.txt"
        (docs / name).write_bytes(b"x" * (n % 97))
        sizes[name] = n % 97
    (docs / "sub").mkdir()
    (docs / "-)").write_bytes(b"")  # a link with no name: left out, never listed as ""
    peer = smbd_peer.Smbd("qlnalice", PASSWORD, {"docs": docs, "data$": hidden}, printers={"lp": spool}).start()
    qlntest.on_cleanup(peer.stop)

    home = pathlib.Path(subprocess.run(["getent", "passwd", "qlnalice"], capture_output=True, text=True).stdout.split(":")[5])
    home.mkdir(parents=True, exist_ok=True)
    os.chown(home, ALICE_UID, ALICE_UID)
    # Long enough that the check below sees the session before it is idle
    # that long.
    session_timeout = 10
    gw = Gateway(extra=machine_profile(session_timeout=session_timeout))
    assert gw.status == 0, gw.output()
    gw.ready()
    assert fields(client("getattr", ROOT))["status"] == "0"
    alice = fields(client("lookup", ROOT, "qlnalice", uid=ALICE_UID))
    srv = fields(client("lookup", alice["handle"], "srv", uid=ALICE_UID))
    assert srv["status"] == "0", (srv, gw.output())

    # Disk shares only: the printer and the dollar share stay out.
    assert listing(srv["handle"], gw=gw) == ["docs"], gw.output()
    share = fields(client("lookup", srv["handle"], "docs", uid=ALICE_UID))
    assert share["status"] == "0", share

    # A large directory, read in small pages: every name once.
    names = listing(share["handle"], 1024, gw)
    assert len(names) == len(set(names)), "a name came twice"
    assert set(names) == set(sizes) | {"sub"}, set(names) ^ (set(sizes) | {"sub"})
    for name in ("file0000.txt", "file0096.txt", "file0500.txt"):
        attr = fields(client("lookup", share["handle"], name, uid=ALICE_UID))
        assert attr["status"] == "0" and int(attr["size"]) == sizes[name], (name, attr)
    sub = fields(client("lookup", share["handle"], "sub", uid=ALICE_UID))
    assert sub["status"] == "0" and sub["type"] == "2", sub

    # The server goes away: the listing fails rather than reading as empty,
    # and the user's failure reaches the gateway's log. It is asked once the
    # gateway has let go of the dropped session (nothing established or
    # half-closed), so that it has to connect anew; smbd's child can take a
    # while to go on a loaded machine, and a request on the dying session
    # fails at another step.
    peer.stop()
    assert qlntest.until(lambda: not connections_to(peer.address, states=("01", "08")), 120, 0.1), \
        ("the gateway holds on to the dropped session", gw.output())
    failed = fields(client("readdir", srv["handle"], 4096, uid=ALICE_UID))
    assert failed["status"] == "13", (failed, gw.output())
    deadline = time.monotonic() + 60
    while "SCRequestShares/SSTConnect: " not in gw.errors() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "qlnalice\\\\SERVER(srv): SCRequestShares/SSTConnect: " in gw.errors(), gw.output()
    user_log = home / ".qlnerrors"
    assert user_log.exists(), gw.output()
    st = user_log.stat()
    assert (st.st_uid, st.st_mode & 0o777) == (ALICE_UID, 0o600), st
    assert "qlnalice\\\\SERVER(srv): SCRequestShares/SSTConnect: " in user_log.read_text(), user_log.read_text()
    assert fields(client("getattr", share["handle"], uid=ALICE_UID))["status"] == "0", "the share node stays"

    # Back again: the next call reconnects.
    peer.start()
    assert listing(srv["handle"], gw=gw) == ["docs"], gw.output()
    idle_from = time.monotonic()
    assert "file0001.txt" in listing(share["handle"], gw=gw), gw.output()

    # The session, idle from here on, is closed by the clean-up timer, and
    # not before it has been idle for the time-out.
    assert connections_to(peer.address), "the gateway holds a session"
    closed = qlntest.until(lambda: not connections_to(peer.address), session_timeout + 120, 0.1)
    closed_after = time.monotonic() - idle_from
    assert closed, "the idle session stays open"
    assert closed_after >= session_timeout - 1, f"closed after {closed_after:.1f} s idle"
    # smbd has let it go too.
    assert qlntest.until(lambda: " qlnalice " not in f" {smbstatus(peer, '-b')} ", 120), smbstatus(peer, "-b")


def test_error_log_through_a_link_is_refused():
    work = qlntest.workdir("qln-smbgw-log-")
    os.chmod(work, 0o755)
    logs = work / "qlnalice"
    logs.mkdir()
    os.chown(logs, ALICE_UID, ALICE_UID)
    target = work / "root-owned"
    target.write_text("keep\n")
    (logs / "errors").symlink_to(target)
    # Nothing listens at 127.0.0.3: every call fails and is reported.
    gw = Gateway(extra=machine_profile("127.0.0.3") + f"[{BASE}qlnalice/logfile={{({logs / 'errors'})}}]\n")
    gw.ready()
    assert fields(client("getattr", ROOT))["status"] == "0"
    alice = fields(client("lookup", ROOT, "qlnalice", uid=ALICE_UID))
    srv = fields(client("lookup", alice["handle"], "srv", uid=ALICE_UID))
    assert fields(client("readdir", srv["handle"], 4096, uid=ALICE_UID))["status"] == "13"
    deadline = time.monotonic() + 60
    while "fopen" not in gw.errors() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "fopen" in gw.errors(), gw.output()
    assert "SCRequestShares/SSTConnect: " in gw.errors(), gw.output()
    assert target.read_text() == "keep\n", "written through the link"


def file_profile():
    """srv as before; its share docs keeps read-only and closes idle files
    after five seconds; old is the same server set by attribute requests of
    old servers; srv2 is the same server again, as another machine."""
    text = machine_profile()
    text += f"[{BASE}qlnalice/srv/docs/nosetreadonly={{(0)}}]\n[{BASE}qlnalice/srv/docs/openfilettl={{(5)}}]\n"
    text += f"[{BASE}qlnalice/srv/docs/attribttl={{(0)}}]\n[{BASE}qlnalice/srv/other/contentsttl={{(0)}}]\n"
    for machine, extra in (("old", {"oldsetattr": "1"}), ("srv2", {})):
        keys = {"ipaddress": "127.0.0.2", "nbtname": "SERVER", "password": enciphered("qlnalice", PASSWORD),
                "sharenames": "*", "sharesttl": "0", "docs/contentsttl": "0", "docs/nosetreadonly": "0", **extra}
        text += "".join(f"[{BASE}qlnalice/{machine}/{k}={{({v})}}]\n" for k, v in keys.items())
    return text


def own(path, text):
    """A file as qlnalice, whose account the server acts as, would have it."""
    path.write_text(text)
    os.chown(path, ALICE_UID, ALICE_UID)


def test_file_operations():
    work = qlntest.workdir("qln-smbgw-files-")
    os.chmod(work, 0o755)
    docs, other = work / "docs", work / "other"
    for d in (docs, other):
        d.mkdir()
        os.chown(d, ALICE_UID, ALICE_UID)
    peer = smbd_peer.Smbd("qlnalice", PASSWORD, {"docs": docs, "other": other},
                          extra="  map readonly = yes\n  store dos attributes = no\n").start()
    qlntest.on_cleanup(peer.stop)
    gw = Gateway(extra=file_profile())
    assert gw.status == 0, gw.output()
    gw.ready()
    assert fields(client("getattr", ROOT))["status"] == "0"
    alice = fields(client("lookup", ROOT, "qlnalice", uid=ALICE_UID))

    def share(machine, name):
        m = fields(client("lookup", alice["handle"], machine, uid=ALICE_UID))
        assert m["status"] == "0", (m, gw.output())
        s = fields(client("lookup", m["handle"], name, uid=ALICE_UID))
        assert s["status"] == "0", (s, gw.output())
        return s["handle"]

    def call(*args):
        # A whole file in 8 KiB calls takes a while on a busy machine.
        out = qlntest.run([CLIENT, "127.0.0.1", PORT, "-u", ALICE_UID, *args], timeout=600)
        assert out.returncode == 0, out.stderr
        return fields(out.stdout.strip())

    def lookup(directory, name):
        return call("lookup", directory, name)

    top = share("srv", "docs")

    # READ: files that smbclient put come back byte for byte.
    local = work / "local"
    local.mkdir()
    (local / "small.bin").write_bytes(os.urandom(100_000))
    with open(local / "big.bin", "wb") as f:
        for _ in range(64):
            f.write(os.urandom(1 << 20))
    smbclient(peer, "docs", f"lcd {local}; put small.bin; put big.bin")
    for name in ("small.bin", "big.bin"):
        node = lookup(top, name)
        assert node["status"] == "0", (node, gw.output())
        out = work / f"read-{name}"
        got = call("readfile", node["handle"], str(out))
        assert got["status"] == "0", (got, gw.output())
        assert sha256(out) == sha256(local / name), name
    small = lookup(top, "small.bin")["handle"]
    assert call("read", small, 99_990, 8192)["count"] == "10", "a read past the end stops at it"
    assert call("read", top, 0, 100)["status"] == "21", "a directory does not read"

    # WRITE at an offset, in the middle of a file.
    patch = work / "patch"
    patch.write_bytes(os.urandom(10_000))
    wrote = call("write", small, 5000, str(patch))
    assert wrote["status"] == "0" and wrote["bytes"] == "10000", (wrote, gw.output())
    expect = bytearray((local / "small.bin").read_bytes())
    expect[5000:15000] = patch.read_bytes()
    assert (docs / "small.bin").read_bytes() == bytes(expect)
    assert call("write", small, 0xFFFFF000, str(patch))["status"] == "27", "past 4 GiB"

    # CREATE, and CREATE of a taken name with size 0, which truncates it.
    made = call("create", top, "new.txt", "644", "-1")
    assert made["status"] == "0" and (docs / "new.txt").exists(), (made, gw.output())
    own(docs / "new.txt", "old contents")
    again = call("create", top, "new.txt", "644", "0")
    assert again["status"] == "0" and again["size"] == "0", (again, gw.output())
    assert (docs / "new.txt").read_bytes() == b""
    # A name the server cannot hold is stored escaped.
    assert call("create", top, "a:b", "644", "0")["status"] == "0", gw.output()
    assert (docs / "a;3Ab").exists(), sorted(os.listdir(docs))
    assert [e for e in listing(top) if e == "a:b"], "lists under its own name"

    # MKDIR, RMDIR (not while something is in it), REMOVE.
    d = call("mkdir", top, "dir1", "755")
    assert d["status"] == "0" and d["type"] == "2" and (docs / "dir1").is_dir(), d
    own(docs / "dir1" / "inside", "x")
    assert call("rmdir", top, "dir1")["status"] == "66"
    assert (docs / "dir1" / "inside").exists()
    assert call("remove", d["handle"], "inside")["status"] == "0"
    assert call("rmdir", top, "dir1")["status"] == "0" and not (docs / "dir1").exists()
    assert call("rmdir", top, "new.txt")["status"] == "20"
    assert call("remove", top, "new.txt")["status"] == "0" and not (docs / "new.txt").exists()
    assert call("remove", top, "nothing")["status"] == "2"

    # RENAME in a share; onto an existing file, which it replaces; onto
    # itself, which changes nothing.
    own(docs / "a.txt", "A")
    own(docs / "b.txt", "B")
    listing(top)
    assert call("rename", top, "a.txt", top, "c.txt")["status"] == "0", gw.output()
    assert (docs / "c.txt").read_text() == "A" and not (docs / "a.txt").exists()
    listing(top)
    assert call("rename", top, "c.txt", top, "b.txt")["status"] == "0", gw.output()
    assert (docs / "b.txt").read_text() == "A" and not (docs / "c.txt").exists()
    assert not [n for n in os.listdir(docs) if n.startswith("~qln")], os.listdir(docs)
    assert call("rename", top, "b.txt", top, "b.txt")["status"] == "0"
    assert (docs / "b.txt").read_text() == "A"

    # SETATTR: mode through the all-attributes request, and by path on an
    # old server; times on the file itself; a touch keeps read-only.
    own(docs / "d.txt", "D")
    listing(top)
    ro = call("setattr", lookup(top, "d.txt")["handle"], "444", "-1", "-1")
    assert ro["status"] == "0", (ro, gw.output())
    old_docs = share("old", "docs")
    own(docs / "e.txt", "E")
    listing(old_docs)
    assert call("setattr", lookup(old_docs, "e.txt")["handle"], "444", "-1", "-1")["status"] == "0"
    assert os.stat(docs / "e.txt").st_mode & 0o222 == 0, oct(os.stat(docs / "e.txt").st_mode)
    e = lookup(old_docs, "e.txt")
    assert int(e["mode"], 8) & 0o222 == 0, e

    def timed(name, reply, want):
        got = os.stat(docs / name).st_mtime
        assert reply["status"] == "0" and got == want, (name, reply, got, gw.output(), peer.state())

    # An old server takes times through the open file. The gateway's
    # connection to the new server keeps small.bin open after the writes
    # above, for the share's openfilettl, and deny-write: a server that
    # keeps share modes refuses the other connection's open until then.
    assert qlntest.until(lambda: "small.bin" not in peer.state(), 30), peer.state()
    old_small = lookup(old_docs, "small.bin")["handle"]
    timed("small.bin", call("setattr", old_small, "-1", "-1", "1100000000"), 1100000000)
    timed("e.txt", call("setattr", lookup(top, "e.txt")["handle"], "-1", "-1", "1000000000"), 1000000000)
    assert os.stat(docs / "e.txt").st_mode & 0o222 == 0, "a touch cleared read-only"
    timed("small.bin", call("setattr", lookup(top, "small.bin")["handle"], "-1", "-1", "1200000000"), 1200000000)
    size = call("setattr", lookup(top, "small.bin")["handle"], "-1", "1000", "-1")
    assert size["status"] == "0" and os.stat(docs / "small.bin").st_size == 1000, (size, gw.output())

    # To another share of the same server: an SMB MOVE, as the server
    # answers it; to another server: refused before any request.
    to_other = share("srv", "other")
    moved = call("rename", top, "b.txt", to_other, "b.txt")["status"]
    print("smbd answers a move between shares with NFS status", moved)
    assert moved in ("0", "13"), moved
    assert (other / "b.txt").exists() == (moved == "0") and (docs / "b.txt").exists() == (moved != "0")
    assert call("rename", top, "d.txt", share("srv2", "docs"), "d.txt")["status"] == "13"
    assert (docs / "d.txt").exists()

    # SYMLINK and READLINK: a file holding its target.
    assert call("symlink", top, "lnk", "../some/where")["status"] == "0", gw.output()
    assert (docs / "-)lnk").read_bytes() == b"../some/where"
    link = lookup(top, "lnk")
    assert link["status"] == "0" and link["type"] == "5", link
    assert call("readlink", link["handle"])["path"] == "../some/where"
    assert call("link", small, top, "hard")["status"] == "13"

    # Open files close on their timers.
    own(docs / "timer.txt", "t" * 100)
    listing(top)
    assert call("read", lookup(top, "timer.txt")["handle"], 0, 10)["status"] == "0"

    def held_open():
        """Whether a process (smbd's, for the gateway) has timer.txt open;
        read at once, where smbstatus takes long to start."""
        for fd in pathlib.Path("/proc").glob("[0-9]*/fd/*"):
            try:
                if os.readlink(fd) == os.path.realpath(docs / "timer.txt"):
                    return True
            except OSError:
                continue
        return False
    assert held_open(), "the file is held open"
    assert qlntest.until(lambda: not held_open(), 5 + 120, 0.2), "the idle file stays open"
    assert qlntest.until(lambda: "timer.txt" not in smbstatus(peer, "-L"), 120), smbstatus(peer, "-L")


def xdr_string(text):
    data = text.encode()
    return struct.pack(">I", len(data)) + data + b"\0" * (-len(data) % 4)


def utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def control(body, uid, reserved=True):
    """One control request as AUTH_UNIX with uid, from a reserved port
    unless asked otherwise; the result bytes, or ("auth", why)."""
    xid = random.randrange(1, 1 << 31)
    unix = struct.pack(">I", 0) + xdr_string("client") + struct.pack(">III", uid, uid, 0)
    call = struct.pack(">IIIIII", xid, 0, 2, 100003, 2, 18) + struct.pack(">II", 1, len(unix)) + unix
    call += struct.pack(">II", 0, 0) + body
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        ports = range(600, 1024) if reserved else range(40000, 40100)
        for port in ports:
            try:
                sock.bind(("127.0.0.1", port))
                break
            except OSError:
                continue
        sock.settimeout(60)
        sock.sendto(call, ("127.0.0.1", PORT))
        reply = sock.recv(65536)
    rxid, kind, replied = struct.unpack(">III", reply[:12])
    assert rxid == xid and kind == 1, reply
    if replied == 1:
        return ("auth", struct.unpack(">II", reply[12:20])[1])
    vlen = struct.unpack(">I", reply[16:20])[0]
    at = 20 + vlen + (-vlen % 4)
    assert struct.unpack(">I", reply[at:at + 4])[0] == 0, reply
    return reply[at + 4:]


def request(code, user, extra=None):
    return struct.pack(">I", code) + utf16z(user) + (utf16z(extra) if extra is not None else b"")


def response(data):
    """(code, config, sessions, error) of a response."""
    def string(at):
        for i in range(at, len(data) - 1, 2):
            if data[i:i + 2] == b"\0\0":
                return data[at:i].decode("utf-16-le"), i + 2
        raise AssertionError(f"no terminator in {data!r}")
    code = struct.unpack(">I", data[:4])[0]
    at, config, sessions = 4, None, []
    if code == 103:
        config, at = string(at)
    if code == 104:
        count = struct.unpack(">I", data[at:at + 4])[0]
        at += 4
        for _ in range(count):
            name, at = string(at)
            active = data[at]
            at += 1
            numbers = struct.unpack(">5I", data[at:at + 20]) if active else ()
            at += 20 if active else 0
            sessions.append((name, active, numbers))
    error, at = string(at)
    return code, config, sessions, error


def alice_docs(prefix):
    """A scratch directory others may search, holding docs/ owned by qlnalice."""
    work = qlntest.workdir(prefix)
    os.chmod(work, 0o755)
    docs = work / "docs"
    docs.mkdir()
    os.chown(docs, ALICE_UID, ALICE_UID)
    return work, docs


def test_control_requests():
    work, docs = alice_docs("qln-smbgw-control-")
    peer = smbd_peer.Smbd("qlnalice", PASSWORD, {"docs": docs}).start()
    qlntest.on_cleanup(peer.stop)
    gw = Gateway(extra=machine_profile().replace("{(2)}", "{(300)}"))
    gw.ready()
    assert fields(client("getattr", ROOT))["status"] == "0"
    alice = fields(client("lookup", ROOT, "qlnalice", uid=ALICE_UID))
    srv = fields(client("lookup", alice["handle"], "srv", uid=ALICE_UID))
    assert listing(srv["handle"], gw=gw) == ["docs"], gw.output()

    code, _, sessions, error = response(control(request(104, "qlnalice"), ALICE_UID))
    assert (code, error) == (104, "") and len(sessions) == 1, sessions
    name, active, numbers = sessions[0]
    assert (name, active) == ("srv", 1) and numbers[0] > time.time(), sessions
    assert response(control(request(104, "qlnbob"), BOB_UID))[2] == [], "qlnbob has no sessions"
    # Only the user's own account (or root) acts for the user.
    refused = response(control(request(104, "qlnalice"), BOB_UID))
    assert refused == (104, None, [], "Not allowed to act for user qlnalice"), refused
    assert control(request(104, "qlnalice"), ALICE_UID, reserved=False)[0] == "auth"

    # Configuration: a user replaces and reads back only the user's own.
    key = f"{BASE}qlnalice/srv/smbtimeout"
    set_reply = response(control(request(102, "qlnalice", f"[{key}={{(4)}}]\n"), ALICE_UID))
    assert set_reply[0] == 102 and set_reply[3].startswith("S:"), set_reply
    assert response(control(request(102, "qlnbob", f"[{BASE}qlnbob/x/smbtimeout={{(5)}}]\n"), 0))[3].startswith("S:")
    code, config, _, error = response(control(request(103, "qlnalice"), ALICE_UID))
    assert code == 103 and error == "" and key in config and "qlnbob" not in config, (config, error)
    assert response(control(request(103, "qlnalice"), BOB_UID))[1:] == ("", [], "Not allowed to act for user qlnalice")

    # A flush of every session of the user: gone from the server too.
    def sessions_on_server():
        return [line for line in smbstatus(peer, "-b").splitlines() if " qlnalice " in f" {line} "]
    assert sessions_on_server()
    assert response(control(request(101, "qlnalice", "*"), ALICE_UID)) == (101, None, [], "")
    assert qlntest.until(lambda: not sessions_on_server(), 120), "the flushed session is still on the server"
    assert response(control(request(101, "qlnalice", "srv"), ALICE_UID))[3] == "There was no connection to srv"
    assert response(control(request(104, "qlnalice"), ALICE_UID))[2] == []

    # Bodies that do not decode, and codes that do not exist.
    assert response(control(b"\0\0\0", ALICE_UID)) == (101, None, [], "Failed to decode request packet")
    assert response(control(struct.pack(">I", 103) + b"a\0", ALICE_UID))[3] == "Failed to decode request packet"
    assert response(control(request(105, "qlnalice"), ALICE_UID))[3] == "Unsupported command in request"
    # The machine went with its session: found again, it serves the user.
    assert fields(client("getattr", srv["handle"], uid=ALICE_UID))["status"] == "70"
    srv = fields(client("lookup", alice["handle"], "srv", uid=ALICE_UID))
    assert listing(srv["handle"], gw=gw) == ["docs"], gw.output()


def test_address_lookup():
    """Servers named, not numbered: WINS (Debian's nmbd on a veth pair), the
    host's own /etc/hosts, and the report when nothing knows the name."""
    local, peer_addr = "192.0.2.1", "192.0.2.2"
    qlntest.peer_namespace("qlnwins", "qwa", local, "qwb", peer_addr)
    work, docs = alice_docs("qln-smbgw-names-")
    peer = smbd_peer.Smbd("qlnalice", PASSWORD, {"docs": docs}, address=peer_addr, netbios_name="WINSRV",
                          namespace="qlnwins", prefix=24, netbios=True, extra="  wins support = yes\n")
    peer.start()
    peer.start_nmbd()
    qlntest.on_cleanup(peer.stop)
    with open("/etc/hosts", "a") as hosts:  # the private copy of this test's mount namespace
        hosts.write(f"{peer_addr} fileserver.test\n")
    password = enciphered("qlnalice", PASSWORD)
    machines = {"winsrv": {"dnslookup": "0"}, "fileserver.test": {"dnslookup": "1"},
                "nobody": {"dnslookup": "1", "nbtname": "NOBODY"}}
    text = f"[nfsserver/server/winsservers={{({peer_addr})}}]\n"
    for machine, keys in machines.items():
        keys = {"ipaddress": "*", "nbtname": "WINSRV", "password": password, "sharenames": "*",
                "smbtimeout": "3", "sharesttl": "0", **keys}
        text += "".join(f"[{BASE}qlnalice/{machine}/{k}={{({v})}}]\n" for k, v in keys.items())
    home = pathlib.Path(subprocess.run(["getent", "passwd", "qlnalice"], capture_output=True, text=True).stdout.split(":")[5])
    home.mkdir(parents=True, exist_ok=True)
    os.chown(home, ALICE_UID, ALICE_UID)
    gw = Gateway(extra=text)
    gw.ready()
    assert fields(client("getattr", ROOT))["status"] == "0"
    alice = fields(client("lookup", ROOT, "qlnalice", uid=ALICE_UID))

    def shares(machine):
        m = fields(client("lookup", alice["handle"], machine, uid=ALICE_UID))
        assert m["status"] == "0", m
        head = fields(client("readdir", m["handle"], 4096, uid=ALICE_UID).splitlines()[0])
        return head["status"], m["handle"]

    # nmbd knows its own name once it has registered it.
    deadline = time.monotonic() + 180
    while shares("winsrv")[0] != "0" and time.monotonic() < deadline:
        time.sleep(1)
    assert listing(shares("winsrv")[1], gw=gw) == ["docs"], gw.output()
    assert listing(shares("fileserver.test")[1], gw=gw) == ["docs"], gw.output()

    # Nothing knows the name: one line per method, in the order tried.
    status, _ = shares("nobody")
    assert status == "13"
    log = (home / ".qlnerrors").read_text()
    expect = "".join(f"Failed to find remote name(nobody) Using {how}\n"
                     for how in ("WINS", "NetBIOS broadcasts", "DNS"))
    assert expect in log, log


def test_qlnd_as_the_second_server():
    """qlnd (with qlnlockd) on port 139 here, smbd across a veth pair (qlnd
    listens on every address of the port): the same user reaches both, and
    each keeps its own session."""
    import lockd_helpers
    import qlnd_helpers as h
    work = qlntest.workdir("qln-smbgw-qlnd-")
    os.chmod(work, 0o755)
    pub, spare, docs = work / "pub", work / "spare", work / "docs"
    for d in (pub, spare, docs):
        d.mkdir()
        os.chown(d, ALICE_UID, ALICE_UID)
    qlntest.peer_namespace("qlnsmbd", "qsa", "192.0.2.1", "qsb", "192.0.2.2")
    peer = smbd_peer.Smbd("qlnalice", PASSWORD, {"docs": docs}, address="192.0.2.2", namespace="qlnsmbd",
                          prefix=24).start()
    qlntest.on_cleanup(peer.stop)
    extra = "[smbserver/server/authentication/names={(*:0::0:)}]\n"
    for name, path in (("pub", pub), ("spare", spare)):
        key = f"smbserver/server/shares/unix/disk/{name}"
        extra += (f"[{key}/path={{({path})}}]\n[{key}/type={{(0)}}]\n[{key}/writable={{(1)}}]\n"
                  f"[{key}/privileges={{(*:*:1:*:*:rw)}}]\n")
    lockd, port = lockd_helpers.start(work, 0)
    qlnd = h.Server(profile_extra=extra)
    h.write_accounts(qlnd, [("qlnalice", PASSWORD)])
    assert qlnd.start(env=lockd_helpers.environment(lockd, port)) == 0, qlnd.output()
    qlnd.wait_ready()

    keys = {"ipaddress": "127.0.0.1", "nbtname": "SERVER", "password": enciphered("qlnalice", PASSWORD),
            "sharenames": "*", "smbtimeout": "5", "sharesttl": "0", "pub/contentsttl": "0",
            "pub/attribttl": "0"}
    text = machine_profile("192.0.2.2") + "".join(f"[{BASE}qlnalice/quorle/{k}={{({v})}}]\n" for k, v in keys.items())
    gw = Gateway(extra=text)
    gw.ready()
    assert fields(client("getattr", ROOT))["status"] == "0"
    alice = fields(client("lookup", ROOT, "qlnalice", uid=ALICE_UID))
    quorle = fields(client("lookup", alice["handle"], "quorle", uid=ALICE_UID))
    assert quorle["status"] == "0", quorle
    shares = sorted(listing(quorle["handle"], gw=gw))
    assert {"pub", "spare"} <= set(shares), (shares, gw.output() + qlnd.error_log())
    top = fields(client("lookup", quorle["handle"], "pub", uid=ALICE_UID))["handle"]

    def call(*args):
        out = qlntest.run([CLIENT, "127.0.0.1", PORT, "-u", ALICE_UID, *args], timeout=120)
        assert out.returncode == 0, out.stderr
        return fields(out.stdout.strip())

    data = os.urandom(300_000)
    own(pub / "seed", "")
    (pub / "data.bin").write_bytes(data)
    os.chown(pub / "data.bin", ALICE_UID, ALICE_UID)
    listing(top)
    node = call("lookup", top, "data.bin")
    assert node["status"] == "0" and node["size"] == str(len(data)), (node, gw.output())
    got = call("readfile", node["handle"], str(work / "back.bin"))
    assert got["status"] == "0" and (work / "back.bin").read_bytes() == data, (got, gw.output())

    made = call("create", top, "new.txt", "644", "0")
    assert made["status"] == "0", (made, gw.output() + qlnd.error_log())
    patch = work / "patch"
    patch.write_bytes(b"q" * 10_000)
    assert call("write", made["handle"], 100, str(patch))["status"] == "0", gw.output()
    assert (pub / "new.txt").read_bytes() == b"\0" * 100 + b"q" * 10_000
    assert call("mkdir", top, "dir", "755")["status"] == "0" and (pub / "dir").is_dir()
    assert call("rmdir", top, "dir")["status"] == "0" and not (pub / "dir").exists()
    assert call("rename", top, "new.txt", top, "renamed.txt")["status"] == "0", gw.output()
    assert (pub / "renamed.txt").exists() and not (pub / "new.txt").exists()
    spare_handle = fields(client("lookup", quorle["handle"], "spare", uid=ALICE_UID))["handle"]
    moved = call("rename", top, "renamed.txt", spare_handle, "renamed.txt")["status"]
    print("qlnd answers a move between shares with NFS status", moved)
    assert (spare / "renamed.txt").exists() == (moved == "0"), moved
    # Across servers: refused before any request.
    srv = fields(client("lookup", alice["handle"], "srv", uid=ALICE_UID))
    assert srv.get("status") == "0", (srv, gw.output())
    smbd_docs = fields(client("lookup", srv["handle"], "docs", uid=ALICE_UID))
    assert smbd_docs.get("status") == "0", (smbd_docs, gw.output(), peer.state())
    assert call("rename", top, "data.bin", smbd_docs["handle"], "data.bin")["status"] == "13"
    assert call("remove", top, "data.bin")["status"] == "0" and not (pub / "data.bin").exists()
    code, _, sessions, _ = response(control(request(104, "qlnalice"), ALICE_UID))
    assert sorted(name for name, _, _ in sessions) == ["quorle", "srv"], sessions


if __name__ == "__main__":
    smbd_peer.private_etc((("qlnalice", ALICE_UID), ("qlnbob", BOB_UID)))
    tests = [test_shares_and_directories, test_error_log_through_a_link_is_refused, test_file_operations,
             test_control_requests, test_address_lookup, test_qlnd_as_the_second_server]
    # Names on the command line pick tests.
    qlntest.main([t for t in tests if len(sys.argv) < 2 or t.__name__ in sys.argv[1:]])
