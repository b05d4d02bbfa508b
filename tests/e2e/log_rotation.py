"""Log rotation as the README describes it (every log moved to *.1, then
SIGUSR1 to every qlnd process) while a session engine still acts as the
last client's account: every log file made again is root's, owner and
group, with the mode it had at start, and errprint.log comes back so that
a failing print command, run as the client's account, is reported in it.
Then the shipped logrotate file: it gathers the files of ended processes
into an archive and removes them, and takes none that a running one
writes."""
import gzip
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import tarfile
import time

import qlntest
import qlnd_helpers as h
from disk_shares import NAMES, SMBCLIENT_NT1, connect, share
from print_shares import LP_NAME

LOGROTATE = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "logrotate" / "quorle"
QUORLE_LOGS = LOGROTATE.parent / "quorle-logs"

PASSWORD = "alicepw"
MARK = "qln-rotation-print-failed"

FAILING_PRINT = f"""#!/bin/sh
echo {MARK} >&2
exit 3
"""


def owner_and_mode(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


def acting_as(pid):
    """The effective uid and gid of a process."""
    fields = {}
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.split()
    return int(fields["Uid"][1]), int(fields["Gid"][1])


def logs(diag):
    return sorted(p.name for p in diag.glob("*.log"))


def live(name):
    """Not the log of a process that has ended (such as the readiness probe's engine)."""
    return not name[2:-4].isdigit() or h.alive(int(name[2:-4]))


def test_rotation_makes_every_log_roots_again():
    alice = qlntest.add_user("qlnalice", 47620)
    work = qlntest.workdir("qln-rotate-")
    os.chmod(work, 0o755)
    files, spool = work / "files", work / "spool"
    files.mkdir(mode=0o777)
    spool.mkdir()
    for d, mode in ((files, 0o777), (spool, 0o1777)):
        os.chmod(d, mode)
    failing = work / "fail.sh"
    failing.write_text(FAILING_PRINT)
    os.chmod(failing, 0o755)
    profile = (NAMES + LP_NAME + share("files", files, writable="(1)")
               + f"[smbserver/server/shares/unix/printer/lp/spool/dir={{({spool})}}]\n"
               f"[smbserver/server/shares/unix/printer/lp/command/addjob={{({failing} %ff%)}}]\n"
               "[smbserver/server/diagnostics/filter={(*/*/failure)(file/*/success)}]\n"
               "[smbserver/netbios/ip/keepaliveinterval={(1)}]\n")
    server = h.Server(profile_extra=profile)
    # The README keeps the directory root's, mode 0755; qlnprint, as alice, reaches it.
    os.chmod(server.work, 0o711)
    os.chmod(server.diag, 0o755)
    h.write_accounts(server, [("qlnalice", PASSWORD)])
    assert server.start() == 0, server.output()
    server.wait_ready()

    conn = connect("qlnalice", PASSWORD)
    tid = conn.connectTree("files")
    fid = conn.createFile(tid, "before.txt")
    conn.writeFile(tid, fid, b"before")
    conn.closeFile(tid, fid)
    engine = h.owner_of_connection(139, conn.getSMBServer().get_socket().getsockname()[1])
    assert engine, "no engine for the connection"
    # The engine stays idle as alice: the identity the logs must not take.
    assert acting_as(engine) == (alice, alice), acting_as(engine)
    h.wait_for(lambda: (server.diag / f"se{engine}.log").exists(), 10, "the engine's log")
    at_start = {name: owner_and_mode(server.diag / name) for name in logs(server.diag) if live(name)}
    assert at_start["error.log"] == (0, 0, 0o644) and at_start["errprint.log"] == (0, 0, 0o666), at_start
    for name in at_start:
        os.rename(server.diag / name, server.diag / (name + ".1"))

    # The idle engine first, so that it makes error.log, then the rest.
    os.kill(engine, signal.SIGUSR1)
    h.wait_for(lambda: all((server.diag / name).exists() for name in (f"se{engine}.log", "error.log")), 20,
               "the engine's log and error.log made again")
    for pid in server.everyone():
        if pid != engine:
            os.kill(pid, signal.SIGUSR1)

    # A process that ends meanwhile makes no log again.
    def missing():
        return {name for name in at_start if name != "errprint.log" and live(name)} - set(logs(server.diag))

    try:
        h.wait_for(lambda: not missing(), 20, "every process log and error.log made again")
    except AssertionError:
        raise AssertionError(f"not made again: {sorted(missing())}; {server.everyone()}") from None
    assert acting_as(engine) == (alice, alice), "the engine did not go back to the client's identity"
    for name in set(at_start) & set(logs(server.diag)) - {"errprint.log"}:
        assert owner_and_mode(server.diag / name) == at_start[name], (name, owner_and_mode(server.diag / name))
    h.wait_for(lambda: (server.diag / "errprint.log").exists(), 20, "errprint.log made again")
    assert owner_and_mode(server.diag / "errprint.log") == at_start["errprint.log"]

    # The engine, still alice, logs its next request into its new file.
    fid = conn.createFile(tid, "after.txt")
    conn.closeFile(tid, fid)
    new_log = server.diag / f"se{engine}.log"
    h.wait_for(lambda: "after.txt" in new_log.read_text(errors="replace"), 20, "the next request in the new log")
    assert "after.txt" not in (server.diag / f"se{engine}.log.1").read_text(errors="replace")

    # A failing print command, run by qlnprint as alice, reaches the new errprint.log.
    document = work / "doc.txt"
    document.write_text("page\n")
    r = qlntest.run(["smbclient", "//SERVER/lp", "-I", "127.0.0.1", "-U", f"qlnalice%{PASSWORD}", *SMBCLIENT_NT1,
                     "-c", f"print {document}"], timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    errprint = server.diag / "errprint.log"
    h.wait_for(lambda: MARK in errprint.read_text(errors="replace"), 20, "the failure in the new errprint.log")
    assert MARK not in (server.diag / "errprint.log.1").read_text(errors="replace")

    # Every log there is now, the ones made again and later ones alike.
    made = {name: owner_and_mode(server.diag / name) for name in logs(server.diag) if live(name)}
    for name, (uid, gid, mode) in made.items():
        expected = at_start.get(name, at_start[f"se{engine}.log"])
        assert (uid, gid, mode) == expected, (name, oct(mode), uid, gid, expected)
    conn.close()


def archived(path):
    """The members of an archive by name, each a copy's text uncompressed."""
    with tarfile.open(path) as tar:
        texts = {m.name: tar.extractfile(m).read() for m in tar.getmembers()}
    return {name: gzip.decompress(text) if name.endswith(".gz") else text for name, text in texts.items()}


def test_logrotate_file_archives_only_ended_processes_files():
    """A forced run of the shipped file: every file of an ended process,
    empty or not, copies included, and those of a pid that is now another
    program or another instance's qlnd, goes into one new archive, whole,
    and from the directory; the files of this instance's running processes
    all stay, their copies moved on by rotate; an archive goes after four
    weeks. A second run the same day makes another archive beside the
    first."""
    assert shutil.which("logrotate"), "logrotate is missing (scripts/packages.txt installs it)"
    qlntest.add_user("qlnalice", 47620)
    work = qlntest.workdir("qln-logrotate-")
    os.chmod(work, 0o755)
    files = work / "files"
    files.mkdir()
    os.chmod(files, 0o777)
    server = h.Server(profile_extra=NAMES + share("files", files, writable="(1)"))
    h.write_accounts(server, [("qlnalice", PASSWORD)])
    assert server.start() == 0, server.output()
    server.wait_ready()
    conn = connect("qlnalice", PASSWORD)
    conn.connectTree("files")
    engine = h.owner_of_connection(139, conn.getSMBServer().get_socket().getsockname()[1])
    assert engine, "no engine for the connection"
    running = {f"cm{server.cm}.log", f"sm{server.sm}.log", f"se{engine}.log"}
    # The engine writes its buffered share connection out, so that its log is rotated.
    os.kill(engine, signal.SIGUSR1)
    h.wait_for(lambda: all((server.diag / name).exists() and (server.diag / name).stat().st_size for name in running),
               20, "the running processes' lines in their logs")

    # Pids that name no process of this instance: ended, another program,
    # and another instance's qlnd (a sleep by that name in its own session).
    ended = subprocess.Popen(["true"])
    ended.wait()
    other = subprocess.Popen(["sleep", "300"])
    shutil.copy("/bin/sleep", work / "qlnd")
    stranger = subprocess.Popen([work / "qlnd", "300"], start_new_session=True)
    for process in (other, stranger):
        qlntest.on_cleanup(process.kill)
    h.wait_for(lambda: pathlib.Path(f"/proc/{stranger.pid}/comm").read_text().strip() == "qlnd", 20,
               "the other instance's qlnd")

    def write(files):
        for name, text in files.items():
            (server.diag / name).write_bytes(gzip.compress(text) if name.endswith(".gz") else text)

    gone = {f"se{ended.pid}.log": b"se log\n", f"sm{ended.pid}.log": b"", f"cm{ended.pid}.log.1": b"cm copy\n",
            f"se{ended.pid}.log.1": b"", f"se{ended.pid}.log.2.gz": b"se older copy\n",
            f"se{other.pid}.log": b"", f"se{other.pid}.log.1": b"other's copy\n",
            f"se{stranger.pid}.log": b"stranger's log\n"}
    write(gone)
    write({f"se{engine}.log.1": b"old\n", f"se{engine}.log.2.gz": b"older\n"})
    day = 86400
    for path in server.diag.iterdir():
        subprocess.run(["touch", "-d", "@%d" % (time.time() - 2 * day), path], check=True)
    # Archives of earlier runs: one of 29 days goes, one of 20 stays.
    for name, age in (("ended-20000101-000000.tar.gz", 29), ("ended-20000110-000000.tar.gz", 20)):
        write({name: b""})
        subprocess.run(["touch", "-d", "@%d" % (time.time() - age * day), server.diag / name], check=True)

    conf = work / "logrotate.conf"
    conf.write_text(LOGROTATE.read_text().replace("/var/log/quorle", str(server.diag))
                    .replace("/var/lib/quorle/qlnprofile", str(server.profile))
                    .replace("/usr/local/sbin/quorle-logs", str(QUORLE_LOGS)))
    conf.chmod(0o644)

    def run():
        before = {p.name for p in server.diag.glob("ended-*")}
        r = subprocess.run(["logrotate", "-f", "-s", str(work / "logrotate.state"), str(conf)],
                           capture_output=True, text=True, timeout=qlntest.TOOL_BOUND)
        assert r.returncode == 0 and not r.stderr, r
        assert stranger.poll() is None, "another instance's qlnd was signalled"
        made = {p.name for p in server.diag.glob("ended-*")} - before
        assert len(made) == 1, sorted(made)
        archive = server.diag / made.pop()
        assert owner_and_mode(archive) == (0, 0, 0o640), owner_and_mode(archive)
        return archive

    def whole(archive, files):
        """The archive holds the files' texts, each once, whatever their
        rotation renamed, and nothing of a running process."""
        members = archived(archive)
        bases = {name.split(".log")[0] for name in files}
        ours = {name: text for name, text in members.items() if name.split(".log")[0] in bases}
        assert sorted(ours.values()) == sorted(files.values()), (members, files)
        assert not [name for name in set(members) - set(ours) if h.alive(int(name[2:].split(".")[0]))], members
        left = sorted(p.name for p in server.diag.iterdir() if p.name.split(".log")[0] in bases)
        assert not left, left

    first = run()
    whole(first, gone)
    h.wait_for(lambda: all((server.diag / name).exists() for name in running), 20,
               "the running processes' logs made again")
    left = {p.name for p in server.diag.iterdir()}
    # The running processes' files and every copy, old ones moved on.
    kept = {f"{name}.1" for name in running} | {f"se{engine}.log.2.gz", f"se{engine}.log.3.gz",
                                                 "ended-20000110-000000.tar.gz", "error.log", "errprint.log"}
    assert kept <= left and "ended-20000101-000000.tar.gz" not in left, sorted(left)
    with gzip.open(server.diag / f"se{engine}.log.3.gz") as f:
        assert f.read() == b"older\n"

    # The same day again, with the files of a process that ended since.
    first_bytes = first.read_bytes()
    again = subprocess.Popen(["true"])
    again.wait()
    later = {f"se{again.pid}.log": b"later log\n", f"se{again.pid}.log.1": b"later copy\n"}
    write(later)
    second = run()
    assert second != first and first.read_bytes() == first_bytes
    whole(second, later)
    assert {"error.log", "errprint.log"} | running <= {p.name for p in server.diag.iterdir()}
    conn.close()


if __name__ == "__main__":
    qlntest.main([test_rotation_makes_every_log_roots_again, test_logrotate_file_archives_only_ended_processes_files])
