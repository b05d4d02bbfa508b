"""qlnprint driving a private cupsd: a spool file printed as an unprivileged
user lands in the queue as that user's job, a refresh run as the queue
account dumps it (CUPS hides the owners from that account), and removals keep CUPS's own ownership rule."""
import os
import pathlib
import pwd
import subprocess
import time

import qlntest
from qlnprint_helper import QLNPRINT, read_dump, tcl_list

CUPSD_CONF = """Listen {root}/cups.sock
LogLevel warn
WebInterface No
Browsing No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit Cancel-Job Cancel-Jobs Hold-Job Release-Job Restart-Job Set-Job-Attributes>
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
"""
FILES_CONF = """FileDevice Yes
ServerRoot {root}/etc
RequestRoot {root}/spool
CacheDir {root}/cache
StateDir {root}/state
TempDir {root}/spool
ErrorLog {root}/log/error_log
AccessLog {root}/log/access_log
PageLog {root}/log/page_log
User lp
Group lp
"""


def start_cupsd():
    root = qlntest.workdir("qlnprint-cups-")
    root.chmod(0o755)
    for sub in ("etc/ppd", "spool", "cache", "state", "log"):
        (root / sub).mkdir(parents=True)
    (root / "cupsd.conf").write_text(CUPSD_CONF.format(root=root))
    (root / "cups-files.conf").write_text(FILES_CONF.format(root=root))
    qlntest.start(["/usr/sbin/cupsd", "-f", "-c", root / "cupsd.conf", "-s", root / "cups-files.conf"],
                  root / "cupsd.out")
    env = {"CUPS_SERVER": str(root / "cups.sock")}
    admin = dict(os.environ, **env)
    deadline = time.monotonic() + 15
    while subprocess.run(["lpstat", "-r"], env=admin, capture_output=True).returncode != 0:
        assert time.monotonic() < deadline, "cupsd not ready"
        time.sleep(0.1)
    # A scheduler that answers may still refuse changes for a moment on a busy
    # machine: each step is tried again within the bound.
    for argv in (["lpadmin", "-p", "test", "-v", "file:/dev/null", "-E"], ["cupsdisable", "test"]):
        deadline = time.monotonic() + 30
        while True:
            r = subprocess.run(argv, env=admin, capture_output=True, text=True, timeout=30)
            if r.returncode == 0:
                break
            if time.monotonic() >= deadline:
                log = root / "log" / "error_log"
                raise AssertionError(f"{argv} failed: {r.stdout}{r.stderr}\n"
                                     f"{log.read_text() if log.exists() else ''}")
            print(f"{argv[0]} refused, trying again: {r.stderr.strip()}")
            time.sleep(0.2)
    return root, env


def as_user(name, argv, env):
    """argv as the account name, with nothing of root's left."""
    entry = pwd.getpwnam(name)
    full = {"PATH": "/usr/bin:/bin", "TCL_LIBRARY": "/nonexistent"}
    full.update(env)
    return subprocess.run(["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                           "--clear-groups", "--"] + [str(a) for a in argv],
                          env=full, capture_output=True, timeout=30)


def test_print_list_remove():
    root, env = start_cupsd()
    work = qlntest.workdir("qlnprint-work-")
    work.chmod(0o755)
    spool = work / "spool"
    spool.mkdir(mode=0o1777)
    spool.chmod(0o1777)
    queue_dir = work / "queue"
    queue_dir.mkdir(mode=0o755)
    lp = pwd.getpwnam("lp")
    os.chown(queue_dir, lp.pw_uid, lp.pw_gid)
    log = work / "log"
    log.mkdir(mode=0o1777)
    log.chmod(0o1777)

    # A job printed as nobody, with a title the client chose.
    job = spool / "qlnAB12cd"
    job.write_bytes(b"hello printer\n")
    nobody = pwd.getpwnam("nobody")
    os.chown(job, nobody.pw_uid, nobody.pw_gid)
    printed = as_user("nobody", [QLNPRINT, "--print_file",
                                 tcl_list(["lpr", "-P", "test", "-T", "my report; [exec touch x]", str(job)]),
                                 job, log], env)
    assert printed.returncode == 0 and printed.stderr == b"", printed
    assert not job.exists()
    lpq = subprocess.run(["lpq", "-P", "test"], env=dict(os.environ, **env), capture_output=True, text=True, timeout=30)
    assert "nobody" in lpq.stdout and "my report; [exec touch x]" in lpq.stdout, lpq.stdout

    # A second job, root's own.
    subprocess.run(["lp", "-d", "test", "-t", "roots", "/etc/hostname"], env=dict(os.environ, **env), check=True,
                   capture_output=True, timeout=30)

    # The refresh runs as the queue account.
    queue = queue_dir / "test"
    lock = queue_dir / "test.lck"
    subprocess.run(["setpriv", f"--reuid={lp.pw_uid}", f"--regid={lp.pw_gid}", "--clear-groups",
                    "touch", str(lock)], check=True)
    listed = as_user("lp", [QLNPRINT, "--get_queue", tcl_list(["lpq", "-P", "test"]), queue, log], env)
    assert listed.returncode == 0 and listed.stderr == b"", listed
    # CUPS shows the queue account other users' jobs without their owners.
    jobs = read_dump(queue)
    assert [(j[1], j[4]) for j in jobs] == [("unknown", "1"), ("unknown", "2")], jobs
    assert not lock.exists() and queue.stat().st_uid == lp.pw_uid

    # nobody cannot remove root's job: CUPS refuses and the helper reports it.
    refused = as_user("nobody", [QLNPRINT, "--remove_job", tcl_list(["lprm", "-P", "test", "2"]), "2", log], env)
    assert refused.stdout == b"" and b"lprm" in refused.stderr, refused
    removed = as_user("nobody", [QLNPRINT, "--remove_job", tcl_list(["lprm", "-P", "test", "1"]), "1", log], env)
    assert removed.stdout == b"" and removed.stderr == b"", removed
    lpq = subprocess.run(["lpq", "-P", "test"], env=dict(os.environ, **env), capture_output=True, text=True, timeout=30)
    assert "nobody" not in lpq.stdout and "root" in lpq.stdout, lpq.stdout
    assert not pathlib.Path("x").exists() and not (work / "x").exists()


if __name__ == "__main__":
    qlntest.main([test_print_list_remove])
