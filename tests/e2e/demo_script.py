"""scripts/demo.sh as a user runs it, in private namespaces (its own /etc
and state directory, so the host is never touched): it starts, smbclient
lists the shares and prints through qlnprint into the demo's job files,
every command the demo prints under "Try" works as printed (pwdupdate's new
user logs on, qlncprint prints and lists, qlnmount serves the demo share to
the suite's NFS client), and `demo.sh stop` ends every program it started."""
import os
import pathlib
import re
import shutil
import subprocess
import time

import qlnd_helpers as h
import qlntest

REPO = pathlib.Path(__file__).resolve().parents[2]
DEMO = REPO / "scripts" / "demo.sh"
PASSWORD = "Demo-pw 1"  # a blank, so the printed commands must quote it


def private_etc():
    """A copy of /etc over /etc in this test's mount namespace: the demo's
    useradd and the printed try commands add accounts only there."""
    work = qlntest.workdir("qln-etc-")
    shutil.copytree("/etc", work / "etc", symlinks=True)
    subprocess.run(["mount", "--bind", str(work / "etc"), "/etc"], check=True)


def demo(state, *args, timeout=qlntest.TOOL_BOUND):
    env = dict(os.environ, QLN_DEMO_DIR=str(state), QLN_DEMO_PASSWORD=PASSWORD, QLN_DEMO_BUILD="0",
               QLN_BUILD_DIR=str(qlntest.BUILD_DIR.resolve()))
    return shell(["bash", str(DEMO), *args], state, env=env, timeout=timeout)


def shell(argv, state, env=None, timeout=qlntest.TOOL_BOUND):
    """Runs a command with its output in a file: daemons it starts keep no
    pipe of ours open. Returns (status, output)."""
    out_path = state.parent / "command.out"
    with open(out_path, "wb") as out:
        try:
            status = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                                    cwd=REPO, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{argv} still ran after {timeout} s:\n" + out_path.read_text(errors="replace"))
    return status, out_path.read_text(errors="replace")


def printed_commands(text):
    """The indented command lines of the demo's closing text, comments out."""
    commands = []
    for line in text.split("The Quorle demo is running.", 1)[1].splitlines():
        if line.startswith("  ") and not line.startswith("   ") and not line.lstrip().startswith("#"):
            words = line.split()
            if words and (words[0] in ("smbclient", "useradd", "bash") or "/" in words[0] or "=" in words[0]):
                commands.append(line.strip())
    return commands


def one(commands, pattern):
    found = [c for c in commands if re.search(pattern, c)]
    assert len(found) == 1, (pattern, commands)
    return found[0]


def pids_of(program):
    """Live processes running the program (ended daemons are reparented to
    this test, the namespace's first process, and linger as zombies)."""
    pids = []
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            state = pathlib.Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()[0]
            if os.readlink(f"/proc/{p}/exe") == program and state != "Z":
                pids.append(int(p))
        except OSError:
            continue
    return pids


def test_demo_end_to_end():
    private_etc()
    base = qlntest.workdir("qln-demo-")
    status, refused = demo(base / "state")
    assert status == 1 and "is not searchable by other users" in refused, refused
    os.chmod(base, 0o755)
    state = base / "state"
    # Whatever the demo's programs write is shown should the test fail.
    qlntest.show_on_failure(state / "diag", state / "qlnmount" / "logs", state / "qlnmount-user")
    status, out = demo(state)
    assert status == 0, out
    commands = printed_commands(out)
    jobs = state / "printer" / "jobs"

    def run(command, timeout=qlntest.TOOL_BOUND):
        return shell(["bash", "-c", command], state, timeout=timeout)

    def job_files():
        return sorted(p for p in jobs.iterdir() if p.is_file())

    # The shares through srvsvc on IPC$.
    status, listing = run(one(commands, r"^smbclient -L //127\.0\.0\.1 -U demo%"))
    assert status == 0, listing
    for share in ("demo", "lp", "IPC$"):
        assert re.search(rf"^\s+{re.escape(share)}\s+(Disk|Printer|IPC)", listing, re.M | re.I), listing

    # The disk share as printed, with a command added.
    status, listed = run(one(commands, r"^smbclient //127\.0\.0\.1/demo ") + " -c ls")
    assert status == 0 and "README.txt" in listed, listed

    # smbclient's print goes through qlnprint to the demo's job files.
    status, printed = run(one(commands, r"^smbclient //127\.0\.0\.1/lp .*-c 'print /etc/hostname'"))
    assert status == 0, printed
    h.wait_for(lambda: len(job_files()) == 1, 120, "the job file of smbclient's print")
    assert job_files()[0].read_bytes() == pathlib.Path("/etc/hostname").read_bytes()
    assert job_files()[0].name.endswith("-demo"), job_files()

    # pwdupdate: the new user logs on with the password given, not another.
    assert run(one(commands, r"^useradd "))[0] == 0
    status, added = run(one(commands, r"/pwdupdate --add "))
    assert status == 0, added
    logon = one(commands, r"^smbclient -L //127\.0\.0\.1 -U demo2%")
    status, listing = run(logon)
    assert status == 0 and re.search(r"^\s+demo\s+Disk", listing, re.M), listing
    status, refused = run(logon.replace("demo2%Second-2", "demo2%wrong"))
    assert status != 0 and "session setup failed" in refused, refused

    # qlncprint prints (a second job) and lists the queue with both.
    status, cprinted = run(one(commands, r"/qlncprint //127\.0\.0\.1/lp --print "))
    assert (status, cprinted) == (0, ""), cprinted
    h.wait_for(lambda: len(job_files()) == 2, 120, "the job file of qlncprint's print")
    # qlnd reads the print system's queue at most every 10 s and answers
    # from its last reading, so a listing may come before the new jobs.
    list_queue = one(commands, r"/qlncprint //127\.0\.0\.1/lp --list ")

    def queue_with_both():
        status, queue = run(list_queue)
        assert status == 0 and queue.startswith("LP "), queue
        if len(re.findall(r"^\d+ +demo ", queue, re.M)) == 2:
            return queue
        time.sleep(1)
        return None
    queue = h.wait_for(queue_with_both, 180, "both jobs in qlncprint's listing")
    assert queue.splitlines()[0].endswith("2 jobs"), queue

    # qlnmount on loopback for the demo user; the suite's NFS client lists
    # the machine's disk shares (no printer, no hidden share) and the files.
    status, started = run(one(commands, r"/qlnmount "))
    assert status == 0, started
    status, shares = run(one(commands, r"demo_setup\.py nfsls .* demo/qlnd$"))
    assert status == 0, shares + gateway_logs(state)
    names = [line.split()[0] for line in shares.splitlines()]
    assert "demo" in names and "lp" not in names and not any(n.endswith("$") for n in names), shares
    # A name beyond ISO 8859-1 lists as it is: the gateway speaks UTF-8.
    accented = state / "share" / "café ✓.txt"
    accented.write_bytes(b"12345")
    st = (state / "share").stat()
    os.chown(accented, st.st_uid, st.st_gid)
    status, files = run(one(commands, r"demo_setup\.py nfsls .* demo/qlnd/demo$"))
    assert status == 0, files + gateway_logs(state)
    size = (state / "share" / "README.txt").stat().st_size
    assert f"README.txt  file  {size} bytes" in files.splitlines(), files
    assert "café ✓.txt  file  5 bytes" in files.splitlines(), files

    # Stop ends qlnd, qlnlockd and qlnmount; a second stop finds nothing.
    build = qlntest.BUILD_DIR.resolve() / "bin"
    programs = [str(build / p) for p in ("qlnd", "qlnlockd", "qlnmount")]
    assert all(pids_of(p) for p in programs), [pids_of(p) for p in programs]
    status, stopped = demo(state, "stop")
    assert status == 0, stopped
    assert "stopped qlnmount" in stopped and "stopped qlnd" in stopped, stopped
    h.wait_for(lambda: not any(pids_of(p) for p in programs), 60, "every demo program ended")
    status, again = demo(state, "stop")
    assert status == 0 and "no demo recorded" in again, again


def gateway_logs(state):
    logs = state / "qlnmount" / "logs"
    return "".join(f"\n--- {p.name}\n" + p.read_text(errors="replace") for p in sorted(logs.glob("*")))


if __name__ == "__main__":
    qlntest.main([test_demo_end_to_end])
