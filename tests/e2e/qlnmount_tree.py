"""qlnmount as a daemon: its start-up statuses and logs, its ending by
signals, and the users' and servers' levels of its tree as an independent
NFSv2 client (rpcgen stubs over libtirpc) sees them: the root rule, LOOKUP,
READDIR in pages while users are added, GETATTR, STATFS, who is trusted,
retransmitted calls, and tshark's decoding of the replies."""
import glob
import os
import re
import signal
import socket
import struct
import subprocess
import time

import qlntest

PORT = 4242
QLNMOUNT = qlntest.BUILD_DIR / "bin" / "qlnmount"
CLIENT = qlntest.BUILD_DIR / "nfsgw" / "nfsgw_client"
ROOT = bytes(range(1, 33)).hex()
USAGE = ("{0}: Wrong number of arguments provided\n"
         "Usage: qlnmount <profile> <user profile> <log dir>\n")
ALICE_UID, BOB_UID = qlntest.free_ids(5001, 5002)
ACCOUNTS = (("qlnalice", ALICE_UID), ("qlnbob", BOB_UID))
BASE = "nfsserver/shares/smb/"


def private_etc():
    for name, uid in ACCOUNTS:
        qlntest.add_user(name, uid)


def write_profile(path, users, extra="", stamp=None):
    text = "".join(f"[{BASE}{u}/unixname={{(qlnalice)}}]\n" for u in users if u not in ("qlnalice", "qlnbob"))
    text += f"[{BASE}qlnalice/machinenames={{(*)}}]\n[{BASE}qlnbob/machinenames={{(*)}}]\n" + extra
    path.write_text(text)
    os.chmod(path, 0o600)
    if stamp is not None:
        os.utime(path, (stamp, stamp))


class Gateway:
    """One qlnmount started from the command line, as a user would."""

    def __init__(self, extra="", users=("qlnalice", "qlnbob")):
        self.work = qlntest.workdir("qln-gw-")
        self.logs = self.work / "logs"
        self.logs.mkdir()
        self.profile = self.work / "gw.prf"
        self.userprofile = self.work / "user.prf"
        write_profile(self.profile, users, extra)
        self.userprofile.write_text("")
        os.chmod(self.userprofile, 0o600)
        self.out = self.work / "qlnmount.out"
        with open(self.out, "wb") as out:
            self.status = subprocess.run([QLNMOUNT, self.profile, self.userprofile, self.logs], stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=out, timeout=qlntest.TOOL_BOUND).returncode
        self.pid = None

    def daemon(self, timeout=120):
        """The daemon's pid, from the name of its event log."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            names = [os.path.basename(p) for p in glob.glob(str(self.logs / "cl*.log"))]
            pids = [int(m.group(1)) for n in names if (m := re.fullmatch(r"cl(\d+)\.log", n))]
            if pids:
                self.pid = pids[0]
                qlntest.on_cleanup(self.kill)
                return self.pid
            time.sleep(0.05)
        raise AssertionError(f"no event log in {self.logs}: {os.listdir(self.logs)}\n{self.output()}")

    def ready(self):
        self.daemon()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if "rpc=0" in client("null"):
                return
            time.sleep(0.1)
        raise AssertionError("the gateway does not answer NULL\n" + self.output())

    def reap(self, timeout=60):
        """The exit status of the daemon, which this process (the first of
        its namespace) inherited."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.pid = None
                assert os.WIFEXITED(status), f"ended by a signal: {status}"
                return os.WEXITSTATUS(status)
            time.sleep(0.05)
        raise AssertionError("the daemon did not end\n" + self.output())

    def kill(self):
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
            self.pid = None

    def errors(self):
        path = self.logs / "clerr.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def output(self):
        return self.out.read_text(errors="replace") + "\n--- clerr.log\n" + self.errors()


def client(*args, uid=0, options=()):
    out = qlntest.run([CLIENT, "127.0.0.1", PORT, "-u", uid, *options, *args])
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def fields(line):
    return dict(part.split("=", 1) for part in line.split() if "=" in part)


def entries(text):
    return [line.split()[1:] for line in text.splitlines() if line.startswith("entry ")]


def test_startup_statuses():
    for argv in ([QLNMOUNT, "a", "b"], [QLNMOUNT, "a", "b", "c", "d"]):
        out = qlntest.run(argv, timeout=10)
        assert out.returncode == 2 and out.stderr == USAGE.format(QLNMOUNT), (out.returncode, out.stderr)

    missing = qlntest.workdir()
    out = qlntest.run([QLNMOUNT, missing / "none.prf", missing / "user.prf", missing], timeout=10)
    assert out.returncode == 1, out
    assert "Failed to initialise the server: Failed to stat() configuration file" in out.stderr, out.stderr
    assert os.listdir(missing) == ["clerr.log"], os.listdir(missing)

    empty = Gateway(extra="[nfsserver/network/addresses={}]\n")
    assert empty.status == 1, empty.output()
    assert "No addresses to accept calls from were specified" in empty.errors(), empty.output()
    assert not glob.glob(str(empty.logs / "cl[0-9]*.log")), "it must not fork"

    busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    busy.bind(("127.0.0.1", PORT))
    try:
        taken = Gateway()
        assert taken.status == 0, taken.output()
        pid = taken.daemon()
        assert taken.reap() == 1, taken.output()
        assert f"cl{pid}\t" in taken.errors(), taken.output()
        assert "Failed to start server: Failed to bind to local socket" in taken.errors(), taken.output()
    finally:
        busy.close()


def test_signals_end_the_daemon():
    for sig, status, text in ((signal.SIGTERM, 0, "nfssmb/process/stop"), (signal.SIGHUP, 0, "nfssmb/process/stop"),
                              (signal.SIGSEGV, 11, "Caught a fatal signal: 11")):
        gw = Gateway()
        assert gw.status == 0, gw.output()
        gw.ready()
        pid = gw.pid
        assert (gw.logs / f"cl{pid}.log").exists()
        os.kill(pid, sig)
        assert gw.reap() == status, (sig, gw.output())
        assert text in gw.errors(), (sig, gw.output())
        assert f"cl{pid}" in gw.errors()


def test_tree_and_trust():
    gw = Gateway()
    gw.ready()
    capture = gw.work / "nfs.pcapng"
    tshark = qlntest.start(["tshark", "-i", "lo", "-w", capture, "-f", f"udp port {PORT}"], gw.work / "tshark.log")
    deadline = time.monotonic() + 20
    while "Capture started" not in tshark.output():
        assert time.monotonic() < deadline and tshark.alive(), tshark.output()
        time.sleep(0.1)
    time.sleep(0.5)

    assert fields(client("null"))["rpc"] == "0"
    early = fields(client("lookup", ROOT, "qlnalice"))
    assert (early["rpc"], early["why"]) == ("7", "2"), early  # AUTH_REJECTEDCRED

    root = fields(client("getattr", ROOT, uid=ALICE_UID))
    assert (root["status"], root["type"], root["mode"], root["fileid"], root["fsid"]) == ("0", "2", "40555", "2", "4242"), root
    listing = client("readdir", ROOT, 4096)
    assert [e[0] for e in entries(listing)] == [".", "..", "qlnalice", "qlnbob"], listing
    assert fields(listing.splitlines()[0])["eof"] == "1"

    alice = fields(client("lookup", ROOT, "qlnalice", uid=ALICE_UID))
    assert alice["status"] == "0" and alice["uid"] == str(ALICE_UID) and alice["type"] == "2", alice
    up = fields(client("lookup", ROOT, ".."))
    assert up["handle"] == ROOT, up
    server = fields(client("lookup", alice["handle"], "server1", uid=ALICE_UID))
    assert server["status"] == "0" and server["type"] == "2", server
    assert fields(client("lookup", alice["handle"], "ls", uid=ALICE_UID))["status"] == "2"
    machines = client("readdir", alice["handle"], 4096, uid=ALICE_UID)
    assert [e[0] for e in entries(machines)] == [".", "..", "server1"], machines
    # No SMB server answers for server1: its share list fails, never reads as empty.
    assert fields(client("readdir", server["handle"], 4096, uid=ALICE_UID))["status"] == "13"
    statfs = fields(client("statfs", ROOT))
    assert (statfs["tsize"], statfs["bsize"], statfs["blocks"], statfs["bfree"]) == ("4096", "512", "2097152", "1048576")

    # Trust.
    assert fields(client("getattr", alice["handle"], uid=BOB_UID))["status"] == "13"
    assert fields(client("lookup", alice["handle"], "server1", uid=BOB_UID))["status"] == "13"
    assert fields(client("getattr", alice["handle"], uid=0))["status"] == "0"
    weak = fields(client("getattr", ROOT, options=("-a", "null")))
    assert (weak["rpc"], weak["why"]) == ("7", "5"), weak
    high = fields(client("getattr", ROOT, options=("-P",)))
    assert (high["rpc"], high["why"]) == ("7", "5"), high
    subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], capture_output=True)
    # Dropped: no answer to any of the re-sends within a few seconds.
    other = fields(client("getattr", ROOT, options=("-s", "127.0.0.2", "-t", "3")))
    assert other["rpc"] == "5", other  # timed out
    assert "Received an NFS packet from 127.0.0.2" in gw.errors(), gw.output()
    assert "The server will only respond to packets from: 127.0.0.1" in gw.errors(), gw.output()

    # A retransmission (same xid) is answered from the cache: the root's
    # attributes take a new time on every run, the repeat does not.
    raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for port in range(600, 1000):
        try:
            raw.bind(("127.0.0.1", port))
            break
        except OSError:
            continue
    raw.settimeout(3)
    name = b"client\0\0"
    cred = struct.pack(">IIII", 1, 20 + len(name), 0, 6) + name + struct.pack(">III", 0, 0, 0)
    call = struct.pack(">IIIIII", 0x5eed, 0, 2, 100003, 2, 1) + cred + struct.pack(">II", 0, 0) + bytes.fromhex(ROOT)
    answers = []
    for _ in range(2):
        raw.sendto(call, ("127.0.0.1", PORT))
        answers.append(raw.recv(65536))
        time.sleep(0.05)
    assert answers[0] == answers[1], answers
    raw.close()

    time.sleep(0.5)
    tshark.stop()
    bad = qlntest.run(["tshark", "-r", capture, "-d", f"udp.port=={PORT},rpc", "-Y",
                       "_ws.malformed || _ws.expert.severity == error"], timeout=60)
    assert bad.stdout.strip() == "", bad.stdout
    decoded = qlntest.run(["tshark", "-r", capture, "-d", f"udp.port=={PORT},rpc", "-Y", "nfs && rpc.msgtyp == 1",
                           "-T", "fields", "-e", "nfs.procedure_v2"], timeout=60)
    seen = set(decoded.stdout.split())
    assert {"1", "4", "16", "17"} <= seen, decoded.stdout


def test_readdir_pages():
    users = [f"user{n:03}_of_the_gateway" for n in range(300)]
    gw = Gateway(users=users + ["qlnalice", "qlnbob"])
    gw.ready()
    assert fields(client("getattr", ROOT))["status"] == "0"

    seen = []
    cookie = 0
    added = []
    stamp = int(time.time()) + 10
    for page in range(1000):
        text = client("readdir", ROOT, 600, cookie)
        head = fields(text.splitlines()[0])
        assert head["status"] == "0", text
        got = entries(text)
        seen += [e[0] for e in got]
        if head["eof"] == "1":
            break
        assert got, f"no progress at cookie {cookie}"
        cookie = int(got[-1][2])
        if page % 5 == 0:
            added.append(f"late{page:03}")
            stamp += 2
            write_profile(gw.profile, users + added + ["qlnalice", "qlnbob"], stamp=stamp)
    names = [n for n in seen if n not in (".", "..")]
    assert len(names) == len(set(names)), "a name came twice"
    assert set(names) == set(users + added + ["qlnalice", "qlnbob"]), set(users + added) ^ set(names)

    # A large count is cut to what one reply of 8192 bytes holds.
    big = client("readdir", ROOT, 100000)
    size = 4 + 4 + 4 + sum(4 + 4 + 4 + (len(e[0]) + 3) // 4 * 4 + 4 for e in entries(big))
    assert size <= 8192 and fields(big.splitlines()[0])["eof"] == "0", size


if __name__ == "__main__":
    private_etc()
    qlntest.main([test_startup_statuses, test_signals_end_the_daemon, test_tree_and_trust, test_readdir_pages])
