"""qlnd's start-up as its user meets it: help, command-line and start-up
failures with their exit statuses, and a daemon that answers NetBIOS session
requests on the session port and retargets them on the connection-manager
port."""
import os
import signal
import subprocess
import time

import qlntest
import qlnd_helpers as h

NAMES = "[smbserver/server/authentication/names={(*:0::0:)}]\n"


def test_help():
    r = qlntest.run([h.QLND, "--help", "--profile", "/nonexistent"])
    assert r.returncode == 0 and r.stderr == "", r
    assert "Option               Type       Description\n" in r.stdout, r.stdout
    assert "--sane                          Runs the server using a safe\n" in r.stdout, r.stdout


def test_command_line_and_start_up_failures():
    server = h.Server(profile_extra=NAMES)
    broken = h.Server(profile_extra="[smbserver/server/admin={(unterminated)\n")
    open_dir = h.Server(profile_extra=NAMES)
    os.chmod(open_dir.profile, 0o770)
    linked = h.Server(profile_extra=NAMES)
    os.symlink(linked.work / "elsewhere", linked.diag / "error.log")
    cases = [
        ([], 2, "You have not specified a profile."),
        (["--bogus"], 2, 'Bad option "--bogus"'),
        (["value"], 2, 'Bad argument "value"'),
        (["--profile"], 2, "--profile takes exactly one argument."),
        (["--profile", "/nonexistent/dir"], 6, "doesn't exist."),
        (["--profile", broken.profile, "--diag", broken.diag], 32, "\tconfig/load/failure\tRyk Quillfen(3.0)\n"),
        (["--profile", server.profile, "--diag", server.work / "missing"], 17, "Cannot start."),
        (["--profile", open_dir.profile, "--diag", open_dir.diag], 1, "must not be writable by group"),
        (["--profile", linked.profile, "--diag", linked.diag], 17,
         f'Failed to open file "{linked.diag}/error.log" for error/log output.\n'),
    ]
    for args, status, text in cases:
        r = qlntest.run([h.QLND, *args], timeout=20)
        assert r.returncode == status, (args, r.returncode, r.stderr)
        assert r.stderr.count(text) == 1, (args, r.stderr)


def test_value_missing_its_parenthesis_stops_the_start():
    """One ")" lost: the access list on the next line must not become part
    of the value and go unread."""
    server = h.Server(profile_extra="[smbserver/lock/port={(4711}]\n"
                                    "[smbserver/netbios/ip/connectionmanager/accesses={(*:127.0.0.2:1)(*:*:0)}]\n")
    status = server.start()
    if status == 0:
        server.wait_ready()
    assert status == 32, (status, server.output())
    assert 'found "[" at character 1 in line 7 whilst looking for ")"' in server.output(), server.output()


def test_failed_start_tells_the_lock_daemon_only_by_a_real_pid():
    server = h.Server(profile_extra=NAMES)
    lockd = subprocess.Popen(["sleep", "60"])
    bystander = subprocess.Popen(["sleep", "60"])
    try:
        for pid, told in ((str(lockd.pid), True), ("-1", False), ("0", False)):
            r = qlntest.run([h.QLND, "--profile", server.profile, "--diag", server.work / "missing"],
                            env={**os.environ, "_qlnlockd_pid": pid, "_qlnlockd_port": "7000"}, timeout=20)
            assert r.returncode == 17, r
            if told:
                assert lockd.wait(10) == -signal.SIGTERM
        assert bystander.poll() is None, "a pid that was not given must never be signalled"
    finally:
        for p in (lockd, bystander):
            if p.poll() is None:
                p.kill()
                p.wait()


def test_daemon_answers_and_stops():
    server = h.Server(profile_extra=NAMES)
    # Left by an earlier run: must never reach a client.
    server.sessionfile.write_bytes(b"127.0.0.1:9999\0")
    started = time.monotonic()
    assert server.start() == 0, server.output()
    assert time.monotonic() - started < 10
    cm, sm = server.wait_ready()
    pidfile = server.profile / "qlnd.pid"
    assert pidfile.read_text() == f"{sm}\n"
    assert server.sessionfile.read_bytes() == b"*:139\0"
    for path in (pidfile, server.sessionfile):
        assert os.stat(path).st_mode & 0o7777 == 0o644, path

    sock, answer = h.call(139)
    assert answer == b"\x82\0\0\0", answer.hex()
    sock.close()
    sock, answer = h.call(h.Server.CM_PORT)
    assert answer == h.packet(0x84, bytes([127, 0, 0, 1, 0, 139])), answer.hex()
    assert sock.recv(1) == b"", "the connection manager closes after its answer"
    sock.close()
    assert h.parent(sm) == cm and os.getsid(cm) == cm, "the daemon leads its own session"
    assert os.readlink(f"/proc/{cm}/fd/0") == "/dev/null"

    assert server.stop() == []
    assert not pidfile.exists()
    log = server.error_log()
    assert "\tcm" + str(cm) + "\t server/process/stop\t Ryk Quillfen(3.0)" in log, log
    assert " server/process/start\t" in log
    for kind, pid in (("cm", cm), ("sm", sm)):
        assert (server.diag / f"{kind}{pid}.log").exists()


def test_redirect_to_an_unknown_host():
    server = h.Server(profile_extra=NAMES + "[smbserver/netbios/ip/connectionmanager/redirectpatterns="
                      "{(NOWHERE:*:no-such-host.invalid:139)}]\n")
    assert server.start() == 0, server.output()
    server.wait_ready()
    sock, answer = h.call(h.Server.CM_PORT, called="NOWHERE")
    assert answer == h.packet(0x83, b"\x81"), answer.hex()
    sock.close()
    sock, answer = h.call(h.Server.CM_PORT, called="SERVER")
    assert answer == h.packet(0x84, bytes([127, 0, 0, 1, 0, 139])), answer.hex()
    sock.close()
    assert server.stop() == []
    assert "connection/redirect/failed" in server.error_log()


if __name__ == "__main__":
    qlntest.main([test_help, test_command_line_and_start_up_failures, test_value_missing_its_parenthesis_stops_the_start,
                  test_failed_start_tells_the_lock_daemon_only_by_a_real_pid, test_daemon_answers_and_stops,
                  test_redirect_to_an_unknown_host])
