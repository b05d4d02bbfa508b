"""README's "Running a server", followed as written: its minimal profile and
set-up (the account made, the share made writable, then given to a group),
qlnlockd and qlnd started with their output in files (the start must return
to its caller, and a second start must leave the first server stoppable),
the client commands it gives for Debian's smbclient, net and rpcclient,
names outside Latin-1 on disk and in the logs, the lock value that makes
writes honour locks, a printer whose command fails, the clean-up of ended
processes' logs, and its stop commands, which signal nothing but our own
processes and say one line when nothing runs. Paths move into the test's own
directory and the account alice becomes qlnalice (a host may have an
alice); nothing else of the README's text is changed."""
import os
import pathlib
import pwd
import re
import shutil
import socket
import stat
import struct
import subprocess
import tarfile
import time

from impacket import smb
from impacket.smbconnection import SMB_DIALECT, SessionError, SMBConnection

import qlntest
import qlnd_helpers as h
import smbd_peer

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
LOGROTATE = README.parent / "scripts" / "logrotate" / "quorle"
BIN = qlntest.BUILD_DIR.resolve() / "bin"
USER, PASSWORD = "qlnalice", "Alice-1"
# Names the logs used to mangle: Latin-1 letters, and two that differ only
# outside Latin-1.
NAMES = ["Grüße-✓.txt", "a✓.txt", "a✗.txt"]


def block_after(anchor):
    """The first indented block after a README text, unindented."""
    text = README.read_text()
    rest = text[text.index(anchor):]
    match = re.search(r"\n\n((?:    [^\n]*\n)+)", rest)
    return "".join(line[4:] + "\n" for line in match.group(1).splitlines())


def commands(block):
    """Shell commands of a block: continuation lines joined."""
    return block.replace("\\\n", " ").splitlines()


class Host:
    """The README's paths moved into one scratch directory."""

    def __init__(self):
        self.work = qlntest.workdir("qln-readme-")
        os.chmod(self.work, 0o755)
        self.moves = {"/var/lib/quorle": str(self.work / "quorle"), "/var/log/quorle": str(self.work / "log"),
                      "/srv/public": str(self.work / "public"), "/var/spool/quorle": str(self.work / "spool"),
                      "alice": USER}
        self.profile_dir = pathlib.Path(self.moves["/var/lib/quorle"]) / "qlnprofile"
        self.logs = pathlib.Path(self.moves["/var/log/quorle"])
        self.public = pathlib.Path(self.moves["/srv/public"])
        self.env = dict(os.environ, PATH=f"{BIN}:{os.environ['PATH']}")

    def moved(self, text):
        for old, new in self.moves.items():
            text = text.replace(old, new)
        return text

    def sh(self, script, timeout=qlntest.TOOL_BOUND, stdin=""):
        """A README script run by bash as root would type it."""
        r = subprocess.run(["bash", "-c", self.moved(script)], input=stdin, capture_output=True, text=True,
                           timeout=timeout, env=self.env, cwd=self.work)
        assert r.returncode == 0, (script, r)
        return r

    def start(self, before=""):
        """The README's start, by a caller that reads its output: it must return."""
        start = block_after("### qlnd and qlnlockd")
        assert ">>" in start.splitlines()[-1], start
        self.sh(before + start)
        h.wait_for(lambda: (self.profile_dir / "qlnd.pid").exists(), 120, "qlnd.pid")
        h.wait_for(lambda: (self.profile_dir.parent / "qlnlockd.pid").exists(), 120, "qlnlockd.pid")
        qlntest.wait_port(139)
        qlntest.wait_port(4711, udp=True)

    def stop(self):
        """The README's stop commands, for qlnd and then qlnlockd."""
        cm = h.parent(int((self.profile_dir / "qlnd.pid").read_text()))
        lockd = int((self.profile_dir.parent / "qlnlockd.pid").read_text())
        assert h.alive(lockd)
        self.sh(block_after("### Stopping, restarting, reloading"))
        h.wait_for(lambda: not h.alive(cm), 60, "qlnd to end")
        self.sh(block_after("Then stop `qlnlockd`"))
        h.wait_for(lambda: not h.alive(lockd), 60, "qlnlockd to end")
        assert not (self.profile_dir.parent / "qlnlockd.pid").exists()

    def client(self, index):
        """The README's client command number index, for this host."""
        command = commands(block_after("### Clients"))[index]
        command = command.replace("SERVER", "127.0.0.1").replace("ADDRESS", "127.0.0.1")
        return self.moved(command).replace(f"-U {USER}", f"-U {USER}%{PASSWORD}")

    def smbclient(self, commands_text, user=USER, password=PASSWORD):
        command = self.client(1).replace(f"-U {USER}%{PASSWORD}", f"-U {user}%{password}")
        r = subprocess.run(["bash", "-c", command + " -c " + repr(commands_text)], capture_output=True,
                           text=True, timeout=qlntest.TOOL_BOUND, cwd=self.work)
        return r.stdout + r.stderr


def members(archive):
    """The files of a tar archive, name to content."""
    with tarfile.open(archive) as tar:
        return {m.name: tar.extractfile(m).read() for m in tar.getmembers()}


def reap():
    """This test is its namespace's init: processes that ended and were
    handed to it stay in /proc until it reaps them."""
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def session():
    """An impacket SMB1 session on the share public."""
    conn = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    conn.login(USER, PASSWORD)
    return conn, conn.connectTree("public")


def lock(conn, tid, fid, offset, length):
    """LOCKING_ANDX of one range; the SMB error class, 0 when granted."""
    s = conn.getSMBServer()
    packet = smb.NewSMBPacket()
    packet["Tid"] = tid
    command = smb.SMBCommand(smb.SMB.SMB_COM_LOCKING_ANDX)
    command["Parameters"] = struct.pack("<BBHHBBIHH", 0xFF, 0, 0, fid, 0, 0, 0, 0, 1)
    command["Data"] = struct.pack("<HII", os.getpid() & 0xFFFF, offset, length)
    packet.addCommand(command)
    s.sendSMB(packet)
    return s.recvSMB()["ErrorClass"]


def writes_inside_a_lock(host):
    """Whether a second client's write inside the first one's lock succeeds."""
    holder, tid1 = session()
    other, tid2 = session()
    share_all = smb.FILE_SHARE_READ | smb.FILE_SHARE_WRITE
    rw = smb.FILE_READ_DATA | smb.FILE_WRITE_DATA
    fid1 = holder.openFile(tid1, "locked.bin", desiredAccess=rw, shareMode=share_all,
                           creationDisposition=smb.FILE_OVERWRITE_IF)
    holder.writeFile(tid1, fid1, b"holder's data")
    assert lock(holder, tid1, fid1, 0, 8) == 0
    fid2 = other.openFile(tid2, "locked.bin", desiredAccess=rw, shareMode=share_all)
    try:
        other.writeFile(tid2, fid2, b"stranger", 0)
        written = True
    except SessionError:
        written = False
    assert (host.public / "locked.bin").read_bytes() == (b"stranger" if written else b"holder's") + b" data"
    for conn in (holder, other):
        conn.close()
    return written


def rotate_logs(host):
    """The README's logrotate file, forced: the shell's redirects are copied
    and emptied and keep taking lines; the server's own logs are made again
    by the SIGUSR1 it sends to this instance alone."""
    if not shutil.which("logrotate"):
        print("logrotate is not installed: the rotation of the logs is not checked")
        return
    # A first report in qlnlockd.log, which the running daemon has kept empty so far.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"not a lock request", ("127.0.0.1", 4711))
    h.wait_for(lambda: "lockd/comms/baddatagram" in (host.logs / "qlnlockd.log").read_text(), 60, "qlnlockd's report")
    processes = {p.name: int(p.name[2:-4]) for p in host.logs.glob("[cs][em][0-9]*.log") if p.stat().st_size}
    before = {name: (host.logs / name).read_bytes()
              for name in ["qlnd.out", "qlnlockd.log", "error.log", "errprint.log", *processes]}
    assert all(before.values()), before
    conf = host.work / "logrotate.conf"
    # Installed as the README says, its helper where the file calls it.
    installs = dict(reversed(c.split()[-2:]) for c in commands(block_after("Install both:")))
    assert installs == {"/usr/local/sbin/quorle-logs": "scripts/logrotate/quorle-logs",
                        "/etc/logrotate.d/quorle": "scripts/logrotate/quorle"}, installs
    conf.write_text(host.moved(LOGROTATE.read_text()).replace("/usr/local/sbin/quorle-logs",
                                                              str(README.parent / installs["/usr/local/sbin/quorle-logs"])))
    conf.chmod(0o644)
    # Another instance's qlnd (a sleep by that name, in a session of its
    # own), which SIGUSR1 would end: the rotation must leave it alone.
    other = host.work / "other"
    other.mkdir()
    shutil.copy("/bin/sleep", other / "qlnd")
    stranger = subprocess.Popen([other / "qlnd", "60"], start_new_session=True)
    try:
        r = subprocess.run(["logrotate", "-f", "-s", str(host.work / "logrotate.state"), str(conf)],
                           capture_output=True, text=True, timeout=qlntest.TOOL_BOUND)
        assert r.returncode == 0 and not r.stderr, r
        time.sleep(0.2)
        assert stranger.poll() is None, "another instance's qlnd was signalled"
    finally:
        stranger.kill()
        stranger.wait()
    # The copy of a process that has ended is in the archive the file made.
    archived = {}
    for archive in host.logs.glob("ended-*.tar.gz"):
        archived.update(members(archive))
    for name, text in before.items():
        copy = host.logs / f"{name}.1"
        assert (copy.read_bytes() if copy.exists() else archived.get(copy.name, b"")).startswith(text), name
    for name in ("qlnd.out", "qlnlockd.log"):
        assert not (host.logs / name).read_bytes().startswith(before[name]), name
    # An SMB2 negotiate is turned away with an error report: in error.log
    # and in the emptied qlnd.out, from its start.
    subprocess.run(["bash", "-c", host.client(1).split(" -m NT1")[0] + " -m SMB3 -c ls"], capture_output=True,
                   timeout=qlntest.TOOL_BOUND)
    for name in ("qlnd.out", "error.log"):
        h.wait_for(lambda: (host.logs / name).exists() and b"netbios/tcpip/decode" in (host.logs / name).read_bytes(),
                   60, f"the report in the new {name}")
        assert (host.logs / name).read_bytes().startswith(b"20"), name
    alive = [name for name, pid in processes.items() if h.alive(pid)]
    assert alive
    h.wait_for(lambda: all((host.logs / name).exists() for name in alive), 60, "the processes' logs made again")
    for name in alive + ["error.log"]:
        info = os.stat(host.logs / name)
        assert (info.st_uid, info.st_gid) == (0, 0), name
    h.wait_for(lambda: (host.logs / "errprint.log").exists(), 60, "errprint.log made again")


def test_the_readme_server():
    smbd_peer.private_etc([])
    host = Host()

    # Set-up, with the profile written where the README says so: the minimal
    # profile, every file operation logged too (as the Logs section shows)
    # and the printer of "Printer shares".
    profile = host.moved(block_after("### A minimal profile"))
    log_filter = block_after("### Logs")
    assert log_filter.startswith("[smbserver/server/diagnostics/filter="), log_filter
    printer = host.moved(block_after("### Printer shares"))
    for command in commands(block_after("Then, as root:")):
        if "current.prf" in command and not (host.profile_dir / "current.prf").exists():
            (host.profile_dir / "current.prf").write_text(profile + log_filter + printer)
        if command and not command.startswith("#"):
            host.sh(command, stdin=PASSWORD + "\n")
    assert stat.S_IMODE(os.stat(host.profile_dir / "current.prf").st_mode) == 0o600
    uid = pwd.getpwnam(USER).pw_uid
    host.sh(block_after("and its directories, as root:"))

    host.start()
    errprint = os.stat(host.logs / "errprint.log")
    assert (stat.S_IMODE(errprint.st_mode), errprint.st_uid) == (0o666, 0)

    for index, expected in enumerate([r"public\s+Disk\s+Files for everyone", r"\.\s+D\s+0",
                                      r"(?m)^public\s*$", r"netname: public"]):
        command = host.client(index) + (" -c ls" if index == 1 else "")
        r = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=qlntest.TOOL_BOUND)
        assert re.search(expected, r.stdout), (command, r.stdout, r.stderr)
    assert "Failed to read browse list" not in (host.logs / "error.log").read_text()

    # The share is writable by its user, names outside Latin-1 included.
    local = host.work / "local.txt"
    local.write_text("some text\n")
    out = host.smbclient("".join(f'put {local} "{name}"; ' for name in NAMES) + 'mkdir "日本"')
    for name in NAMES + ["日本"]:
        assert (host.public / name).exists(), (name, out)
    assert (host.public / NAMES[0]).stat().st_uid == uid

    # ... and logged as they are, once the engines write their lines out.
    host.sh(re.search(r"`(kill -USR1 [^`]*)`", README.read_text()).group(1))

    def logged():
        text = "".join(p.read_text(errors="replace") for p in host.logs.glob("se*.log"))
        return all(f"\t{host.public}/{name}\t" in text for name in NAMES) and text
    text = h.wait_for(logged, 60, "file lines with the names as written")
    assert "\ufffd" not in text and "Gr\xfc\xdfe" in text

    # Locks keep out other lockers only, until the README's value is set.
    assert writes_inside_a_lock(host)
    with open(host.profile_dir / "current.prf", "a") as f:
        f.write(host.moved(block_after("### Byte-range locks")))
    assert not writes_inside_a_lock(host)

    kinds = sorted({p.name[:2] for p in host.logs.glob("*[0-9].log")})
    assert kinds == ["cm", "se", "sm"], kinds

    # A print command that fails (no CUPS scheduler here) leaves the job in
    # the spool directory and says why in errprint.log.
    spool = pathlib.Path(host.moves["/var/spool/quorle"])
    r = subprocess.run(["bash", "-c", host.client(1).replace("/public", "/office") + f" -c 'print {local}'"],
                       capture_output=True, text=True, timeout=qlntest.TOOL_BOUND)
    assert "putting file" in r.stdout + r.stderr, r
    h.wait_for(lambda: (host.logs / "errprint.log").stat().st_size > 0, 60, "a report in errprint.log")
    left = list(spool.iterdir())
    assert len(left) == 1 and left[0].stat().st_uid == uid, left

    rotate_logs(host)

    # The stop commands end our processes, and only ours.
    host.stop()
    # Given to a group instead, the share stays writable for its member.
    host.sh(block_after("to let only some accounts write"))
    assert stat.S_IMODE(host.public.stat().st_mode) == 0o2770
    # ... and with the modes and umask the README gives, members change each
    # other's files.
    qlntest.add_user("qlnbob", 47902, groups=["quorle-public"])
    host.sh(f"pwdupdate --add {host.profile_dir}/authfile qlnbob Bob-1")
    with open(host.profile_dir / "current.prf", "a") as f:
        f.write(block_after("members can read but not change):"))
    host.start("umask 007\n")
    out = host.smbclient(f'put {local} "group.txt"; mkdir shared')
    assert (host.public / "group.txt").exists(), out
    bob_file = host.work / "bob.txt"
    bob_file.write_text("bob's text\n")
    out = host.smbclient(f'put {bob_file} "group.txt"; put {bob_file} "shared/bob.txt"', "qlnbob", "Bob-1")
    assert (host.public / "group.txt").read_text() == "bob's text\n", out
    assert (host.public / "shared" / "bob.txt").exists(), out
    assert stat.S_IMODE((host.public / "shared").stat().st_mode) == 0o2770
    assert stat.S_IMODE((host.public / "shared" / "bob.txt").stat().st_mode) == 0o660
    # A member added while qlnd runs writes at the next logon, with no restart.
    qlntest.add_user("qlncarol", 47903)
    host.sh(f"pwdupdate --add {host.profile_dir}/authfile qlncarol Carol-1")
    out = host.smbclient(f'put {local} "carol.txt"', "qlncarol", "Carol-1")
    # Not a member: the share's directory (2770) is closed to the account.
    assert not (host.public / "carol.txt").exists() and "NT_STATUS_" in out, out
    usermod = [c for c in commands(block_after("to let only some accounts write")) if c.startswith("usermod")]
    host.sh(usermod[0].replace("alice", "qlncarol"))
    out = host.smbclient(f'put {local} "carol.txt"', "qlncarol", "Carol-1")
    assert (host.public / "carol.txt").exists(), out

    # The start run again by mistake leaves the running server, and the
    # pid files that stop it, as they were.
    pid_files = (host.profile_dir / "qlnd.pid", host.profile_dir.parent / "qlnlockd.pid")
    before = [f.read_text() for f in pid_files]
    r = host.sh(block_after("### qlnd and qlnlockd"))
    assert r.stderr == "qlnd is already running\n", r
    h.wait_for(lambda: "names qlnlockd" in (host.logs / "qlnlockd.log").read_text(), 60, "the second qlnlockd's refusal")
    time.sleep(0.5)
    assert [f.read_text() for f in pid_files] == before
    out = host.smbclient(f'put {local} "again.txt"')
    assert (host.public / "again.txt").exists(), out

    # The clean-up script for hosts without logrotate, installed as the
    # README says: the files of ended processes, copies included, go into
    # a new archive, whole; those of running processes stay; an archive
    # four weeks old goes.
    reap()
    pids = {p.name: int(re.match(r"..(\d+)", p.name).group(1))
            for p in host.logs.iterdir() if re.fullmatch(r"(cm|sm|se)\d+\.log(\.\d+(\.gz)?)?", p.name)}
    ended = {name: (host.logs / name).read_bytes() for name, pid in pids.items() if not h.alive(pid)}
    assert any(name.endswith(".log") for name in ended) and any(".log." in name for name in ended), ended
    (host.logs / "ended-20000101-000000.tar.gz").write_bytes(b"")
    month_ago = time.time() - 29 * 86400
    os.utime(host.logs / "ended-20000101-000000.tar.gz", (month_ago, month_ago))
    archives_before = set(host.logs.glob("ended-*.tar.gz"))
    install = block_after("Without logrotate, run `quorle-logs` daily").split()
    assert install[-2:] == ["scripts/logrotate/quorle-logs", "/etc/cron.daily/quorle-logs"], install
    script = host.work / "quorle-logs"
    script.write_text(host.moved((README.parent / install[-2]).read_text()))
    script.chmod(0o755)
    r = host.sh(str(script))
    assert not r.stderr, r
    made = set(host.logs.glob("ended-*.tar.gz")) - archives_before
    assert len(made) == 1 and not (host.logs / "ended-20000101-000000.tar.gz").exists(), sorted(made)
    archive = made.pop()
    info = os.stat(archive)
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (0, 0, 0o640), info
    got = members(archive)
    # Besides, at most the files of an engine that ended meanwhile.
    assert {name: got.get(name) for name in ended} == ended, (sorted(got), sorted(ended))
    assert not [name for name in set(got) - set(ended) if h.alive(int(re.match(r"..(\d+)", name).group(1)))], got
    left = {p.name for p in host.logs.iterdir()}
    running = {name for name, pid in pids.items() if h.alive(pid)}
    assert running and not set(ended) & left and running <= left, (sorted(ended), sorted(left))
    assert {"error.log", "errprint.log"} <= left

    host.stop()
    reap()
    running = subprocess.run(["pgrep", "-l", "^qln"], capture_output=True, text=True).stdout
    assert running == "", running
    # Run when nothing runs, each stop command says so in one line.
    for script, name in ((block_after("### Stopping, restarting, reloading"), "qlnd"),
                         (block_after("Then stop `qlnlockd`"), "qlnlockd")):
        r = host.sh(script)
        assert (r.stdout, r.stderr) == ("", f"{name} is not running\n"), r
    stops, lockd_stop = block_after("### Stopping, restarting, reloading"), block_after("Then stop `qlnlockd`")
    stranger = subprocess.Popen(["sleep", "60"])
    try:
        for pid_file, script in ((host.profile_dir / "qlnd.pid", stops),
                                 (host.profile_dir.parent / "qlnlockd.pid", lockd_stop)):
            for pid in (stranger.pid, os.getpid()):
                pid_file.write_text(f"{pid}\n")
                host.sh(script)
            assert stranger.poll() is None
    finally:
        stranger.kill()


if __name__ == "__main__":
    qlntest.main([test_the_readme_server])
