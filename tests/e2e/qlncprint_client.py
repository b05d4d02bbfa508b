"""qlncprint, the command-line print client, against Debian's smbd with a
printable share and against qlnd's printer shares: printing exact bytes
under the right title, the job number only where the server tells it,
queue listings as fixed columns, job deletion, the log-on passes, the
password kept out of sight, and the exit statuses of bad input."""
import os
import pathlib
import pty
import re
import select
import signal
import subprocess
import time

import disk_shares as d
import qlntest
import qlnd_helpers as h
import smbd_peer
from ipc_rap_print import Queues, listed, net
from print_shares import ACCOUNTS, LP_NAME

QLNCPRINT = qlntest.BUILD_DIR / "bin" / "qlncprint"
PASSWORD = "peerpw"
SMBD_ADDR = "127.0.0.2"
ENV = {"QLNC_BCAST": "127.255.255.255"}
LOCAL, PEER, SILENT = "192.0.2.1", "192.0.2.2", "192.0.2.3"
STDIN_TITLE = "Ryk Quillfen Print 3.0"
HEADER = "Job   User             Name                              Size  Time     Status  \n" + "-" * 80 + "\n"

# smbd's print command: keeps the document and its title, then removes the spool file.
SMBD_PRINT = """#!/bin/sh
out="{jobs}/job.$$"
cat "$1" > "$out.data"
printf '%s' "$2" > "$out.title"
rm -f "$1"
: > "$out.done"
"""


def lpq_line(rank, owner, job, name, size):
    return f"{rank:<7} {owner:<8} {job:<7} {name:<31} {size} bytes\n"


def lpq(entries):
    return "Rank    Owner   Job     File(s)                         Total Size\n" + "".join(
        lpq_line(f"{i + 1}th", owner, job, name, size) for i, (owner, job, name, size) in enumerate(entries))


# lp: nine jobs over the size boundaries; lp10: ten; empty: none.
LP_JOBS = [("alice", 11, "small.txt", 4095), ("bob", 12, "four.txt", 4096), ("carol", 13, "mega.ps", 1048576),
           ("averyveryverylongowner", 14, "a" * 40, 1048575)] + [("dave", 20 + i, f"d{i}", i) for i in range(5)]
LP10_JOBS = [("erin", 30 + i, f"e{i}", 100 + i) for i in range(10)]


class Peer:
    """smbd with printers lp, lp10 and empty, each queue listed from a file."""

    def __init__(self, address=SMBD_ADDR, namespace=None, extra=""):
        self.work = qlntest.workdir("qln-cprint-smbd-")
        os.chmod(self.work, 0o755)
        self.jobs = self.work / "jobs"
        self.spool = self.work / "spool"
        for path in (self.jobs, self.spool):
            path.mkdir()
            os.chmod(path, 0o1777)
        script = self.work / "print.sh"
        script.write_text(SMBD_PRINT.format(jobs=self.jobs))
        os.chmod(script, 0o755)
        queues = self.work / "queues"
        queues.mkdir()
        (queues / "lp").write_text(lpq(LP_JOBS))
        (queues / "lp10").write_text(lpq(LP10_JOBS))
        (queues / "empty").write_text("no entries\n")
        self.smbd = smbd_peer.Smbd(
            "root", PASSWORD, {}, address=address, namespace=namespace, prefix=24 if namespace else 8,
            printers={"lp": self.spool, "lp10": self.spool, "empty": self.spool},
            comments={"lp": "the nine", "lp10": "the ten"},
            print_command=f"{script} %s '%J'",
            extra=f"  lpq cache time = 0\n  lpq command = /bin/cat {queues}/%p\n{extra}").start()
        self.smbd.wait_rpc_helpers("empty")

    def printed(self, count, timeout=15.0):
        """(title, bytes) of the jobs the print command kept, once `count` are whole."""
        done = lambda: sorted(self.jobs.glob("job.*.done"))
        h.wait_for(lambda: len(done()) >= count, timeout, f"{count} printed jobs")
        out = []
        for marker in done():
            base = str(marker)[:-len(".done")]
            out.append((pathlib.Path(base + ".title").read_text(), pathlib.Path(base + ".data").read_bytes()))
        return out


def cprint(*args, env=None, user=True, **kw):
    """Runs qlncprint (as root, whose password smbd knows unless user is False)."""
    full = dict(os.environ, **ENV)
    full.update(env or {})
    argv = [QLNCPRINT, *args]
    if user:
        argv += ["--user", "root", "--password", PASSWORD]
    kw.setdefault("stdin", subprocess.DEVNULL)
    return qlntest.run(argv, env=full, timeout=kw.pop("timeout", 40), **kw)


def mask_times(text):
    """The time column (hh:mm or dd/mm/yy) of job lines made "TIME"."""
    out = []
    for line in text.splitlines(keepends=True):
        if re.match(r"^\d+ +", line) and len(line) > 70:
            assert re.match(r"^(\d\d:\d\d   |\d\d/\d\d/\d\d)$", line[63:71]), line
            line = line[:63] + "TIME    " + line[71:]
        out.append(line)
    return "".join(out)


def job_lines(jobs):
    """The expected job lines of lpq entries, job ids as smbd reports them left blank."""
    lines = []
    for owner, _, name, size in jobs:
        size_text = str(size) if size <= 4095 else f"{size // 1024}k" if size <= 1048575 else f"{size >> 20}M"
        lines.append(f"{owner[:16]:<16} {name[:33]:<33} {size_text:<5} TIME     Queued\n")
    return lines


def check_queue(text, jobs):
    """The job lines of text (after the header), ids cut off, against jobs."""
    body = mask_times(text).split(HEADER, 1)[1].splitlines(keepends=True)
    assert all(re.match(r"^\d+ +$", line[:6]) for line in body), body
    assert [line[6:] for line in body] == job_lines(jobs), body


def named(title, name):
    """smbd puts "Remote Downlevel Document " before the name a core print gives."""
    return title in (name, "Remote Downlevel Document " + name)


def test_print_on_smbd():
    peer = Peer()
    document = peer.work / "doc.bin"
    document.write_bytes(bytes(range(256)) * 300 + b"tail\r\n")
    r = cprint(f"//{SMBD_ADDR}/lp", "--print", str(document))
    assert r.returncode == 0, r.stdout + r.stderr
    # The number is shown only when smbd answers both the job-number IOCTL
    # and the RAP call naming the job; smbd without spoolss refuses the latter.
    assert re.fullmatch(r"(\d+\n)?", r.stdout), r.stdout + r.stderr
    [(title, data)] = peer.printed(1)
    assert data == document.read_bytes() and named(title, document.name), title

    body = os.urandom(70000)
    r = cprint(f"//{SMBD_ADDR}/lp", "--print", "-", input=body.hex(), stdin=None)
    assert r.returncode == 0, r.stdout + r.stderr
    jobs = peer.printed(2)
    assert any(named(t, STDIN_TITLE) and b == body.hex().encode() for t, b in jobs), [t for t, _ in jobs]

    r = cprint(f"//{SMBD_ADDR}/lp", "--print", str(document), "--title", "my report")
    assert r.returncode == 0, r.stderr
    assert any(named(t, "my report") and b == document.read_bytes() for t, b in peer.printed(3))


def listing(unc, jobs):
    """qlncprint's listing of one printer once smbd's background lpq shows its jobs."""
    seen = {}

    def ready():
        seen["r"] = cprint(unc, "--list")
        return seen["r"].returncode == 0 and f"{jobs:2} jobs\n" in seen["r"].stdout.split("\n")[0] + "\n"
    try:
        h.wait_for(ready, 20, f"{jobs} jobs at {unc}")
    except AssertionError as err:
        raise AssertionError(f"{err}: {seen['r'].stdout}{seen['r'].stderr}") from None
    return seen["r"]


def test_listings_on_smbd():
    Peer()
    listing(f"//{SMBD_ADDR}/lp10", 10)
    r = listing(f"//{SMBD_ADDR}/lp", 9)
    assert r.returncode == 0, r.stdout + r.stderr
    first, rest = r.stdout.split("\n", 1)
    # A printer named in the UNC name shows no remark; nine jobs, two spaces.
    assert first == "LP" + " " * 12 + " " + " " * 48 + " <Active>  9 jobs", repr(first)
    check_queue(rest, LP_JOBS)

    r = cprint(f"//{SMBD_ADDR}/empty", "--list")
    assert r.returncode == 0, r.stdout
    assert r.stdout.endswith(" 0 jobs\n" + HEADER + "No jobs.\n"), r.stdout

    # The server's printers with their remarks; jobs only with --all.
    r = cprint(f"//{SMBD_ADDR}", "--list")
    assert r.returncode == 0, r.stdout + r.stderr
    lines = dict((line[:14].rstrip(), line[15:]) for line in r.stdout.splitlines())
    assert lines == {"EMPTY": " " * 48 + " <Active>  0 jobs",
                     "LP": f"{'the nine':<48} <Active>  9 jobs",
                     "LP10": f"{'the ten':<48} <Active> 10 jobs"}, r.stdout
    r = cprint(f"//{SMBD_ADDR}", "--list", "--all")
    assert r.returncode == 0, r.stdout + r.stderr
    blocks = [b for b in r.stdout.split("\n\n") if b]
    assert len(blocks) == 3 and r.stdout.endswith("jobs.\n\n") or r.stdout.endswith("Queued\n\n"), r.stdout
    by_name = {b.split()[0]: b + "\n" for b in blocks}
    check_queue(by_name["LP10"], LP10_JOBS)
    assert by_name["EMPTY"].endswith(HEADER + "No jobs.\n")

    # A server that shares no printer.
    files = qlntest.workdir("qln-cprint-files-")
    smbd_peer.Smbd("root", PASSWORD, {"files": files}, address="127.0.0.3").start()
    r = cprint("//127.0.0.3", "--list", "--all")
    assert (r.returncode, r.stdout, r.stderr) == (0, "No printers found\n", ""), r


def in_terminal(argv, answers, timeout=30.0):
    """Runs argv on a pseudo-terminal of its own, typing the next answer at
    each password prompt; (exit status, everything the terminal showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.update(ENV)
        os.execv(str(argv[0]), [str(a) for a in argv])
    shown, answered = b"", 0
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
            if shown.count(b"Password for ") > answered and answered < len(answers):
                os.write(fd, answers[answered].encode())
                answered += 1
    finally:
        if time.monotonic() >= deadline:
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        os.close(fd)
    return os.waitstatus_to_exitcode(status), shown.decode(errors="replace")


def test_logon_passes_on_smbd():
    Peer()
    unc = f"//{SMBD_ADDR}/empty"
    # Without a terminal a refused password is no prompt: the refusal, status 1.
    r = cprint(unc, "--list", user=False, env={})
    assert r.returncode == 1 and r.stdout.startswith("Error: "), r.stdout + r.stderr
    r = cprint(unc, "--list", "--user", "root", "--password", "wrong", user=False)
    assert r.returncode == 1 and "Error: " in r.stdout and "wrong" not in r.stdout + r.stderr, r.stdout

    # --password - from a pipe.
    r = cprint(unc, "--list", "--user", "root", "--password", "-", user=False, input=PASSWORD + "\n",
               stdin=None)
    assert r.returncode == 0 and " 0 jobs" in r.stdout, r.stdout + r.stderr
    # --password - on a terminal: one prompt, nothing echoed, and no line-feed pass first.
    status, shown = in_terminal([QLNCPRINT, unc, "--list", "--user", "root", "--password", "-"],
                                [PASSWORD + "\n"])
    assert status == 0 and shown.count("Password for root? ") == 1 and " 0 jobs" in shown, shown
    assert PASSWORD not in shown, shown

    # Inside a terminal: the line-feed pass is refused, then the prompts, at most three.
    cmd = [QLNCPRINT, unc, "--list", "--user", "root"]
    status, shown = in_terminal(cmd, ["nope\n", PASSWORD + "\n"])
    assert status == 0 and shown.count("Password for root? ") == 2 and " 0 jobs" in shown, shown
    assert PASSWORD not in shown and "nope" not in shown, shown
    status, shown = in_terminal(cmd, ["a\n", "b\n", "c\n", "d\n"])
    assert status == 1 and shown.count("Password for root? ") == 3 and "Error: " in shown, shown

    # A password on argv is gone from /proc/PID/cmdline once read.
    slow = subprocess.Popen([QLNCPRINT, unc, "--print", "-", "--user", "root", "--password", PASSWORD],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, **ENV))
    try:
        deadline = time.monotonic() + 10
        cmdline = b""
        while time.monotonic() < deadline:
            cmdline = pathlib.Path(f"/proc/{slow.pid}/cmdline").read_bytes()
            if b"--password" in cmdline and PASSWORD.encode() not in cmdline:
                break
            time.sleep(0.05)
        assert PASSWORD.encode() not in cmdline, cmdline
    finally:
        out, err = slow.communicate(b"data", timeout=30)
    assert slow.returncode == 0, out + err


def test_guest_falls_back_to_the_login_user():
    """qlnd lets a guest log on but keeps it off the queues: qlncprint asks
    again as the user who runs it, from the line-feed pass on, and only once."""
    Queues()
    as_alice = ["/usr/bin/setpriv", f"--reuid={d.ALICE}", f"--regid={d.STAFF}", "--clear-groups"]
    guest = [QLNCPRINT, "//127.0.0.1/lp", "--list", "--guest"]
    status, shown = in_terminal(as_alice + guest, ["alicepw\n"])
    assert status == 0 and shown.count("Password for qlnalice? ") == 1 and "\nLP " in "\n" + shown, shown
    # Without a terminal the refused line-feed pass is the end; and root,
    # who has no account here, is a guest again and refused once more.
    for argv in (as_alice + guest, guest):
        r = qlntest.run(argv, env=dict(os.environ, **ENV), timeout=30)
        assert r.returncode == 1 and r.stdout.startswith("Error: ErrSMB - ERRaccess\n"), (argv, r.stdout + r.stderr)


def test_names_on_the_wire():
    """The called name and the domain as tshark reads them: "*SMBSERVER" for
    an address that answers no node status, the first label of a host name,
    and QLNC_DOMAIN as the session set-up's primary domain."""
    Peer()
    with open("/etc/hosts", "a") as hosts:  # the private copy of this test's mount namespace
        hosts.write(f"{SMBD_ADDR} peerhost.test\n")
    work = qlntest.workdir("qln-cprint-cap-")
    cap = work / "names.pcap"
    dump = qlntest.capture("lo", cap, "tcp port 139")
    for unc, env in ((f"//{SMBD_ADDR}/empty", {"QLNC_DOMAIN": "QLNCDOM"}), ("//peerhost.test/empty", {})):
        r = cprint(unc, "--list", env=env)
        assert r.returncode == 0 and " 0 jobs" in r.stdout, (unc, r.stdout + r.stderr)
    dump.stop()

    def fields(display, field):
        r = qlntest.run(["tshark", "-r", cap, "-Y", display, "-T", "fields", "-e", field])
        assert r.returncode == 0, r.stderr
        return r.stdout.splitlines()
    assert fields("nbss.type == 0x81", "nbss.called_name") == ["*SMBSERVER<20>", "PEERHOST<20>"]
    assert fields("smb.cmd == 0x73 && smb.flags.response == 0", "smb.primary_domain") == ["QLNCDOM", ""]


def test_bad_input():
    Peer()
    cases = [
        ([], 2), ([f"//{SMBD_ADDR}/lp"], 2), ([f"//{SMBD_ADDR}", "--all", "--list"], 2),
        ([f"//{SMBD_ADDR}", "--delete", "70000"], 2), ([f"//{SMBD_ADDR}", "--delete", "12abc"], 2),
        ([f"//{SMBD_ADDR}/lp", "--print"], 2), ([f"//{SMBD_ADDR}/lp", "--frobnicate"], 2),
    ]
    for args, status in cases:
        r = qlntest.run([QLNCPRINT, *args], env=dict(os.environ, **ENV), timeout=20)
        assert (r.returncode, r.stdout) == (status, ""), (args, r)
        assert r.stderr.startswith("qlncprint: ") and "\nusage: qlncprint //SERVER/PRINTER" in r.stderr, (args, r)

    r = cprint(f"//{SMBD_ADDR}/lp/extra", "--list")
    assert r.returncode == 1 and r.stderr == f"Invalid input argument: //{SMBD_ADDR}/lp/extra\n", r.stderr
    r = cprint(f"//{SMBD_ADDR}/nosuch", "--list")
    assert r.returncode == 1 and r.stdout.startswith("Error: "), r.stdout
    r = cprint("//no-such-host.invalid/lp", "--list")
    assert r.returncode == 1 and r.stderr == "Server not found: no-such-host.invalid\n", r.stderr
    r = cprint(f"//{SMBD_ADDR}/lp", "--list", env={"QLNC_BCAST": ""})
    r2 = qlntest.run([QLNCPRINT, f"//{SMBD_ADDR}/lp", "--list"], timeout=20,
                     env={k: v for k, v in os.environ.items() if k != "QLNC_BCAST"})
    assert r2.returncode == 1 and r2.stderr == f"Error: QLNC_BCAST not set\nServer not found: {SMBD_ADDR}\n", r2
    r = cprint(f"//{SMBD_ADDR}/lp", "--print", "/nonexistent/file")
    assert r.returncode == 1 and r.stderr == "Error: Unable to open /nonexistent/file\n", r.stderr
    # Nothing listens on this address: the connection fails, status 1.
    r = cprint("//127.0.0.9/lp", "--list")
    assert r.returncode == 1 and r.stdout.startswith("Error: "), r.stdout


def test_server_killed_mid_job():
    peer = Peer()
    proc = subprocess.Popen([QLNCPRINT, f"//{SMBD_ADDR}/lp", "--print", "-", "--user", "root", "--password",
                             PASSWORD], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, **ENV))
    # Connected and logged on while its standard input is still open (it
    # reads the document only then): stop the server now.
    time.sleep(1.5)
    peer.smbd.stop()
    out, err = proc.communicate(os.urandom(1 << 20), timeout=60)
    assert proc.returncode == 1 and out.startswith(b"Error: "), (proc.returncode, out, err)


def test_qlnd_printer_share():
    q = Queues()
    os.chdir(q.work)
    ids = listed(["qlnalice", "qlnbob"])
    qlnd = ["--user", "qlnalice", "--password", "alicepw"]
    r = cprint("//127.0.0.1/lp", "--list", *qlnd, user=False)
    assert r.returncode == 0, r.stdout + r.stderr
    first, rest = r.stdout.split("\n", 1)
    assert first == "LP" + " " * 12 + " " * 50 + "<Active>  2 jobs", repr(first)
    assert rest.startswith(HEADER), rest
    owners = [line[6:22].rstrip() for line in rest[len(HEADER):].splitlines()]
    assert owners == ["qlnalice", "qlnbob"], rest

    # No RAP 82 or 83 at qlnd: the server's error, status 1.
    for action in ("--pause", "--resume"):
        r = cprint("//127.0.0.1", action, str(ids["qlnalice"]), *qlnd, user=False)
        assert r.returncode == 1 and r.stdout.startswith("Error: "), (action, r.stdout)
    r = cprint("//127.0.0.1", "--delete", str(ids["qlnalice"]), *qlnd, user=False)
    assert (r.returncode, r.stdout) == (0, ""), r.stdout + r.stderr
    h.wait_for(lambda: "qlnalice" not in q.jobs.read_text(), 10, "the job removed by the command")
    listed(["qlnbob"])

    # qlnd answers no job-number IOCTL: printing is silent, status 0.
    document = q.work / "doc.txt"
    document.write_bytes(b"to qlnd\n")
    r = cprint("//127.0.0.1/lp", "--print", str(document), *qlnd, user=False)
    assert (r.returncode, r.stdout) == (0, ""), r.stdout + r.stderr


def test_chained_from_qlnd_to_smbd():
    """A qlnd printer share whose commands run qlncprint against smbd (on a
    subnet of its own, as qlnd takes port 139 on every address here)."""
    here, there = "198.51.100.1", "198.51.100.2"
    qlntest.peer_namespace("chain", "cha", here, "chb", there)
    peer = Peer(there, "chain")
    (peer.work / "queues" / "lp").write_text(lpq([("alice", 11, "101", 4095), ("bob", 12, "102", 4096)]))
    listing(f"//{there}/lp", 2)
    work = qlntest.workdir("qln-chain-")
    os.chmod(work, 0o755)
    spool, queue = work / "spool", work / "queue"
    for path in (spool, queue):
        path.mkdir()
        os.chmod(path, 0o1777)
    os.chown(queue, d.CAROL, d.STAFF)  # the listing account, qlncarol, owns its queue directory
    os.chmod(queue, 0o755)
    client = (f"/usr/bin/env QLNC_BCAST={there} {QLNCPRINT} //{there}/lp --user root "
              f"--password {PASSWORD} --netbiosname SERVER")
    key = "smbserver/server/shares/unix/printer/lp"
    profile = (LP_NAME + f"[{key}/spool/dir={{({spool})}}]\n"
               f"[{key}/command/addjob={{({client} --print %ff% --title chained)}}]\n"
               f"[{key}/command/listjobs={{({client} --list)}}]\n"
               f"[{key}/queue/dir={{({queue})}}]\n"
               f"[{key}/queue/account={{(qlncarol)}}]\n"
               f"[{key}/queue/updatetime={{(1)}}]\n")
    server = h.Server(profile_extra=d.NAMES + profile)
    h.write_accounts(server, ACCOUNTS + [("qlncarol", "carolpw")])
    assert server.start() == 0, server.output()
    server.wait_ready()

    # smbd's queue, as qlnd reads qlncprint's listing of it: the T9 columns
    # take a size in bytes only, so bob's "4k" job is not read.
    try:
        listed(["alice"])
    except AssertionError as err:
        logs = "".join(p.read_text(errors="replace") for p in server.work.rglob("errprint.log"))
        raise AssertionError(f"{err}\n{logs}") from None
    rc, out = net("qlnalice%alicepw", "printq", "info", "lp")
    assert rc == 0 and "1 jobs" in out, out

    document = work / "doc.txt"
    document.write_bytes(b"through qlnd to smbd\n" * 100)
    r = qlntest.run(["smbclient", "//SERVER/lp", "-I", "127.0.0.1", "-U", "qlnalice%alicepw", *d.SMBCLIENT_NT1,
                     "-c", f"print {document}"], timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    [(title, data)] = peer.printed(1)
    assert data == document.read_bytes() and named(title, "chained"), title



def test_name_lookup_on_a_subnet():
    qlntest.peer_namespace("cpeer", "cpa", LOCAL, "cpb", PEER)
    spool = qlntest.workdir("qln-cprint-spool-")
    os.chmod(spool, 0o1777)
    peer = smbd_peer.Smbd("root", PASSWORD, {}, address=PEER, printers={"lp": spool}, netbios_name="PRINTSRV",
                          namespace="cpeer", prefix=24, netbios=True, extra="  wins support = yes\n")
    peer.start().wait_rpc_helpers("lp")
    peer.start_nmbd()
    with open("/etc/hosts", "a") as hosts:  # the private copy of this test's mount namespace
        hosts.write(f"{PEER} printhost\n{SILENT} quiet\n")
    bcast = {"QLNC_BCAST": "192.0.2.255"}
    # nmbd answers broadcasts for its name some seconds after it starts.
    seen = {}

    def found():
        seen["r"] = cprint("//PRINTSRV/lp", "--list", env=bcast)
        return seen["r"].returncode == 0
    try:
        h.wait_for(found, 60, "PRINTSRV found by broadcast")
    except AssertionError as err:
        raise AssertionError(f"{err}: {seen['r'].stdout}{seen['r'].stderr}") from None
    assert seen["r"].stdout.startswith("LP "), seen["r"].stdout

    # WINS first: a WINS server that knows the name, broadcasts nobody answers.
    r = cprint("//PRINTSRV/lp", "--list", env={"QLNC_WINS": PEER, "QLNC_BCAST": SILENT})
    assert r.returncode == 0 and r.stdout.startswith("LP "), r.stdout + r.stderr
    r = cprint("//PRINTSRV/lp", "--list", env={"QLNC_WINS": "no-such-wins.invalid", "QLNC_BCAST": SILENT})
    assert r.returncode == 1 and r.stderr == ("Address not found: no-such-wins.invalid\n"
                                              "Server not found: PRINTSRV\n"), r.stderr

    # The resolver, then node status names the server; or --netbiosname does.
    for unc, extra in (("//printhost/lp", ()), (f"//{PEER}/lp", ()),
                       (f"//{PEER}/lp", ("--netbiosname", "PRINTSRV"))):
        r = cprint(unc, "--list", *extra, env={"QLNC_BCAST": "quiet"})
        assert r.returncode == 0 and r.stdout.startswith("LP "), (unc, extra, r.stdout + r.stderr)
    # A name neither the subnet nor the resolver knows.
    r = cprint("//NOBODYHERE/lp", "--list", env=bcast)
    assert r.returncode == 1 and r.stderr == "Server not found: NOBODYHERE\n", r.stderr


if __name__ == "__main__":
    d.private_accounts()
    qlntest.main([test_qlnd_printer_share, test_print_on_smbd, test_listings_on_smbd, test_logon_passes_on_smbd,
                  test_guest_falls_back_to_the_login_user, test_names_on_the_wire, test_bad_input,
                  test_server_killed_mid_job, test_chained_from_qlnd_to_smbd,
                  test_name_lookup_on_a_subnet])
