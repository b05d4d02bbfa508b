"""qlnmount reaching a real SMB server (Debian's smbd) through its SMB
sessions: a server's share list and a share's directory as an independent
NFSv2 client reads them, and what a user sees when the server goes away and
comes back."""
import os
import pathlib
import subprocess
import sys
import time

import qlntest
import smbd_peer
from qlnmount_tree import Gateway, ROOT, client, entries, fields

PASSWORD = "Secret-42"
BASE = "nfsserver/shares/smb/"
SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "nfsgw-password.py"


def enciphered(user, password):
    out = subprocess.run([sys.executable, SCRIPT, user, password], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def machine_profile(address="127.0.0.2"):
    keys = {"ipaddress": address, "nbtname": "SERVER", "password": enciphered("alice", PASSWORD),
            "sharenames": "*", "smbtimeout": "3", "sharesttl": "0", "docs/contentsttl": "0",
            "sessiontimeout": "2"}
    return "[nfsserver/server/cleanupdelay={(1)}]\n" + "".join(
        f"[{BASE}alice/srv/{k}={{({v})}}]\n" for k, v in keys.items())


def listing(handle, count=4096, gw=None):
    """Every entry of a directory, page by page."""
    names, cookie = [], 0
    for _ in range(10000):
        text = client("readdir", handle, count, cookie, uid=5001)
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
        os.chown(d, 5001, 5001)
    sizes = {}
    for n in range(1000):
        name = f"file{n:04}.txt"
        (docs / name).write_bytes(b"x" * (n % 97))
        sizes[name] = n % 97
    (docs / "sub").mkdir()
    (docs / "-)").write_bytes(b"")  # a link with no name: left out, never listed as ""
    peer = smbd_peer.Smbd("alice", PASSWORD, {"docs": docs, "data$": hidden}, printers={"lp": spool}).start()
    qlntest.on_cleanup(peer.stop)

    home = pathlib.Path(subprocess.run(["getent", "passwd", "alice"], capture_output=True, text=True).stdout.split(":")[5])
    home.mkdir(parents=True, exist_ok=True)
    os.chown(home, 5001, 5001)
    gw = Gateway(extra=machine_profile())
    assert gw.status == 0, gw.output()
    gw.ready()
    assert fields(client("getattr", ROOT))["status"] == "0"
    alice = fields(client("lookup", ROOT, "alice", uid=5001))
    srv = fields(client("lookup", alice["handle"], "srv", uid=5001))
    assert srv["status"] == "0", (srv, gw.output())

    # Disk shares only: the printer and the dollar share stay out.
    assert listing(srv["handle"], gw=gw) == ["docs"], gw.output()
    share = fields(client("lookup", srv["handle"], "docs", uid=5001))
    assert share["status"] == "0", share

    # A large directory, read in small pages: every name once.
    names = listing(share["handle"], 1024, gw)
    assert len(names) == len(set(names)), "a name came twice"
    assert set(names) == set(sizes) | {"sub"}, set(names) ^ (set(sizes) | {"sub"})
    for name in ("file0000.txt", "file0096.txt", "file0500.txt"):
        attr = fields(client("lookup", share["handle"], name, uid=5001))
        assert attr["status"] == "0" and int(attr["size"]) == sizes[name], (name, attr)
    sub = fields(client("lookup", share["handle"], "sub", uid=5001))
    assert sub["status"] == "0" and sub["type"] == "2", sub

    # The server goes away: the listing fails rather than reading as empty,
    # and the user's failure reaches the gateway's log.
    peer.stop()
    failed = fields(client("readdir", srv["handle"], 4096, uid=5001))
    assert failed["status"] == "13", (failed, gw.output())
    deadline = time.monotonic() + 10
    while "SCRequestShares/SSTConnect: " not in gw.errors() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "alice\\\\SERVER(srv): SCRequestShares/SSTConnect: " in gw.errors(), gw.output()
    user_log = home / ".qlnerrors"
    assert user_log.exists(), gw.output()
    st = user_log.stat()
    assert (st.st_uid, st.st_mode & 0o777) == (5001, 0o600), st
    assert "alice\\\\SERVER(srv): SCRequestShares/SSTConnect: " in user_log.read_text(), user_log.read_text()
    assert fields(client("getattr", share["handle"], uid=5001))["status"] == "0", "the share node stays"

    # Back again: the next call reconnects.
    peer.start()
    assert listing(srv["handle"], gw=gw) == ["docs"], gw.output()
    assert "file0001.txt" in listing(share["handle"], gw=gw), gw.output()

    # An idle session is closed by the clean-up timer.
    def sessions():
        out = subprocess.run(["smbstatus", "-b", "-s", str(peer.conf)], capture_output=True, text=True, timeout=20)
        return [line for line in out.stdout.splitlines() if " alice " in f" {line} "]
    assert sessions(), "the gateway holds a session"
    deadline = time.monotonic() + 20
    while sessions() and time.monotonic() < deadline:
        time.sleep(0.5)
    assert not sessions(), "the idle session stays open"


def test_error_log_through_a_link_is_refused():
    work = qlntest.workdir("qln-smbgw-log-")
    os.chmod(work, 0o755)
    logs = work / "alice"
    logs.mkdir()
    os.chown(logs, 5001, 5001)
    target = work / "root-owned"
    target.write_text("keep\n")
    (logs / "errors").symlink_to(target)
    # Nothing listens at 127.0.0.3: every call fails and is reported.
    gw = Gateway(extra=machine_profile("127.0.0.3") + f"[{BASE}alice/logfile={{({logs / 'errors'})}}]\n")
    gw.ready()
    assert fields(client("getattr", ROOT))["status"] == "0"
    alice = fields(client("lookup", ROOT, "alice", uid=5001))
    srv = fields(client("lookup", alice["handle"], "srv", uid=5001))
    assert fields(client("readdir", srv["handle"], 4096, uid=5001))["status"] == "13"
    deadline = time.monotonic() + 10
    while "fopen" not in gw.errors() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "fopen" in gw.errors(), gw.output()
    assert "SCRequestShares/SSTConnect: " in gw.errors(), gw.output()
    assert target.read_text() == "keep\n", "written through the link"


if __name__ == "__main__":
    smbd_peer.private_etc((("alice", 5001), ("bob", 5002)))
    qlntest.main([test_shares_and_directories, test_error_log_through_a_link_is_refused])
