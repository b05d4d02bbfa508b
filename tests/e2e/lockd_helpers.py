"""Starting qlnlockd from an end-to-end test: the daemon is given its port
(or picks one) and writes it to a port file once it answers; qlnd is then
started with _qlnlockd_port and _qlnlockd_pid taken from the result."""
import pathlib
import time

import qlntest
import qlnd_helpers as h

LOCKD = qlntest.BUILD_DIR / "bin" / "qlnlockd"


def start(work, port=0, *extra, timeout=120.0):
    """Starts qlnlockd with its log in work; returns (program, port). The
    daemon syncs its port file before it shows it, and a sync waits behind
    the host's other writes: seconds on a busy disk."""
    port_file = work / "lockd.port"
    lockd = qlntest.start([LOCKD, "--port", port, "--port-file", port_file,
                           "--event-log", "<stderr>", *extra], work / "lockd.log")
    deadline = time.monotonic() + timeout
    while not port_file.exists():
        assert lockd.alive(), f"qlnlockd exited:\n{lockd.output()}"
        assert time.monotonic() < deadline, "qlnlockd wrote no port file"
        time.sleep(0.02)
    return lockd, int(port_file.read_text())


def serving_pid(lockd, timeout=5.0):
    """The process that answers: the supervisor's child."""
    deadline = time.monotonic() + timeout
    while True:
        children = (pathlib.Path(f"/proc/{lockd.proc.pid}/task/{lockd.proc.pid}/children")
                    .read_text().split())
        if children:
            return int(children[0])
        assert time.monotonic() < deadline, "qlnlockd has no serving process"
        time.sleep(0.02)


def environment(lockd, port):
    """What qlnd is started with to use the daemon."""
    return {"_qlnlockd_port": str(port), "_qlnlockd_pid": str(lockd.proc.pid)}


def start_with_qlnd(work, profile_extra, accounts, maxconnects=1):
    """qlnlockd, then a qlnd with the given profile keys and password-file
    accounts that uses it; returns (lockd, server) once qlnd is ready."""
    lockd, port = start(work)
    server = h.Server(profile_extra=profile_extra, maxconnects=maxconnects)
    h.write_accounts(server, accounts)
    assert server.start(env=environment(lockd, port)) == 0, server.output()
    server.wait_ready()
    return lockd, server
