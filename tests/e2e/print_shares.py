"""Printer shares of qlnd as clients print to them: smbclient's print and
impacket's core print commands hand the exact bytes to the share's print
command through qlnprint, as the user's own account; empty jobs print
nothing; paths, GET_PRINT_QUEUE and transactions are refused; guests get no
access; client values reach the command as single words, never as code; and
a private cupsd receives the job as the user's."""
import os
import pathlib
import pwd
import shutil
import stat
import struct
import subprocess
import time

from impacket import smb

import disk_shares as d
import qlntest
import qlnd_helpers as h
import rap_client

ACCOUNTS = [("qlnalice", "alicepw"), ("qlnbob", "bobpw")]
ERRACCESS = (2, 4)
ERRNOSUPPORT = (2, 0xFFFF)
ERRBADFILE, ERRBADPATH = (1, 2), (1, 3)
OPEN_PRINT_FILE, WRITE_PRINT_FILE, CLOSE_PRINT_FILE, GET_PRINT_QUEUE = 0xC0, 0xC1, 0xC2, 0xC3

# The host's account "lp" would otherwise claim the name for its home share.
LP_NAME = ("[smbserver/server/shares/unix/defaults/printer/namecheck={(1)}]\n"
           "[smbserver/server/shares/unix/disk/lp/active={(0)}]\n")

# Logs its arguments and identity, keeps the document in the jobs directory.
PRINT_SCRIPT = """#!/bin/sh
out="{jobs}/job.$$"
printf '%s\\n' "$@" > "$out.argv"
id -u > "$out.id"
cat "$1" > "$out.data"
: > "$out.done"
"""


class Printer:
    """qlnd with printer share `lp` whose print command is a logging script."""

    def __init__(self, addjob="{script} %ff% %un% %cn% %ji%", extra="", env=None):
        self.work = qlntest.workdir("qln-print-")
        os.chmod(self.work, 0o755)
        self.spool = self.work / "spool"
        self.jobs = self.work / "jobs"
        for path, mode in ((self.spool, 0o1777), (self.jobs, 0o1777)):
            path.mkdir()
            os.chmod(path, mode)
        self.script = self.work / "printjob.sh"
        self.script.write_text(PRINT_SCRIPT.format(jobs=self.jobs))
        os.chmod(self.script, 0o755)
        command = addjob.format(script=self.script)
        profile = LP_NAME + (f"[smbserver/server/shares/unix/printer/lp/spool/dir={{({self.spool})}}]\n"
                   f"[smbserver/server/shares/unix/printer/lp/command/addjob={{({command})}}]\n" + extra)
        self.server = h.Server(profile_extra=d.NAMES + profile)
        h.write_accounts(self.server, ACCOUNTS)
        assert self.server.start(env=env) == 0, self.server.output()
        self.server.wait_ready()

    def printed(self, count, timeout=10.0):
        """The jobs the script kept: (argv lines, uid, bytes), once `count` are whole."""
        def whole():
            return [str(a)[:-len(".argv")] for a in self.jobs.glob("job.*.argv")
                    if pathlib.Path(str(a)[:-len(".argv")] + ".done").exists()]
        h.wait_for(lambda: len(whole()) >= count, timeout, f"{count} printed jobs")
        out = []
        for base in sorted(whole()):
            out.append((pathlib.Path(base + ".argv").read_text().splitlines(),
                        int(pathlib.Path(base + ".id").read_text()), pathlib.Path(base + ".data").read_bytes()))
        return out


def smbclient(user, commands, extra=()):
    r = qlntest.run(["smbclient", "//SERVER/lp", "-I", "127.0.0.1", "-U", user, *d.SMBCLIENT_NT1, *extra,
                     "-c", commands], timeout=30)
    return r.returncode, r.stdout + r.stderr


def test_smbclient_print_reaches_the_command_as_the_user():
    p = Printer()
    document = p.work / "doc.txt"
    document.write_bytes(bytes(range(256)) * 40 + b"end\r\n")
    rc, out = smbclient("qlnalice%alicepw", f"print {document}")
    assert rc == 0, out
    [(argv, uid, data)] = p.printed(1)
    assert data == document.read_bytes()
    assert uid == pwd.getpwnam("qlnalice").pw_uid
    spool_file, user, client, job = argv
    assert pathlib.Path(spool_file).parent == p.spool, argv
    assert (user, job) == ("qlnalice", pathlib.Path(spool_file).name), argv
    assert client, argv
    h.wait_for(lambda: not any(p.spool.iterdir()), 10, "spool file removed after printing")

    # An empty document runs nothing and leaves no spool file.
    empty = p.work / "empty.txt"
    empty.write_bytes(b"")
    rc, out = smbclient("qlnalice%alicepw", f"print {empty}")
    assert rc == 0, out
    time.sleep(1)
    assert len(p.printed(1)) == 1
    assert not any(p.spool.iterdir())


def test_core_print_commands_and_refusals():
    p = Printer()
    conn = d.connect("qlnbob", "bobpw")
    raw = d.Raw(conn, "lp")
    error, reply = raw.request(OPEN_PRINT_FILE, struct.pack("<HH", 0, 1), b"\x04job\x00")
    assert error == (0, 0), error
    fid = struct.unpack_from("<H", reply["Parameters"])[0]
    for chunk in (b"first ", b"second\n"):
        error, _ = raw.request(WRITE_PRINT_FILE, struct.pack("<H", fid),
                               b"\x01" + struct.pack("<H", len(chunk)) + chunk)
        assert error == (0, 0), error
    error, _ = raw.request(CLOSE_PRINT_FILE, struct.pack("<H", fid), b"")
    assert error == (0, 0), error
    [(argv, uid, data)] = p.printed(1)
    assert data == b"first second\n" and uid == pwd.getpwnam("qlnbob").pw_uid

    # The FID is gone; the queue is not read this way; nothing has a path.
    error, _ = raw.request(CLOSE_PRINT_FILE, struct.pack("<H", fid), b"")
    assert error == (1, 6), error
    error, _ = raw.request(GET_PRINT_QUEUE, struct.pack("<HH", 10, 0), b"")
    assert error == ERRNOSUPPORT, error
    error, _ = raw.request(smb.SMB.SMB_COM_TRANSACTION, b"\x00" * 28, b"\x00")
    assert error == ERRNOSUPPORT, error
    error, _ = raw.request(smb.SMB.SMB_COM_CHECK_DIRECTORY, b"", b"\x04\\x\x00")
    assert error in (ERRBADFILE, ERRBADPATH), error
    error, _ = raw.request(smb.SMB.SMB_COM_QUERY_INFORMATION, b"", b"\x04\\x\x00")
    assert error == ERRBADFILE, error
    conn.close()

    # A job still open when its session ends is dropped, not printed.
    conn = d.connect("qlnbob", "bobpw")
    raw = d.Raw(conn, "lp")
    error, reply = raw.request(OPEN_PRINT_FILE, struct.pack("<HH", 0, 1), b"\x04job\x00")
    assert error == (0, 0), error
    fid = struct.unpack_from("<H", reply["Parameters"])[0]
    error, _ = raw.request(WRITE_PRINT_FILE, struct.pack("<H", fid), b"\x01\x04\x00left")
    assert error == (0, 0), error
    assert len(list(p.spool.iterdir())) == 1
    conn.close()
    h.wait_for(lambda: not any(p.spool.iterdir()), 10, "the abandoned spool file removed")
    time.sleep(0.5)
    assert len(p.printed(1)) == 1

    # A guest is no user of the share under the built-in privileges: refused
    # at the tree connect.
    guest = d.connect("nosuchuser", "")
    try:
        d.Raw(guest, "lp")
        raise AssertionError("a guest connected the printer")
    except smb.SessionError as err:
        assert (err.get_error_class(), err.get_error_code()) == ERRACCESS, err
    guest.close()
    assert not any(p.spool.iterdir())


def test_client_values_stay_single_words():
    p = Printer()
    document = p.work / "doc.txt"
    document.write_bytes(b"x")
    os.chdir(p.work)
    names = ["[exec touch x]", "$env(HOME)", "a;b|c>d", "'q\"r"]
    for name in names:
        rc, out = smbclient("qlnalice%alicepw", f"print {document}", extra=("-n", name))
        assert rc == 0, (name, out)
    jobs = p.printed(len(names))
    seen = sorted(argv[2] for argv, _, _ in jobs)
    assert all(len(argv) == 4 for argv, _, _ in jobs), jobs
    assert seen == sorted(n.upper() for n in names) or seen == sorted(names), seen
    assert not (p.work / "x").exists() and not pathlib.Path("/x").exists()

    # A value that would start a word as an option is refused and nothing runs.
    q = p.work / "opt.txt"
    q.write_bytes(b"y")
    rc, out = smbclient("qlnalice%alicepw", f"print {q}", extra=("-n", "-evil"))
    time.sleep(1)
    assert len(p.printed(len(names))) == len(names)


# Counts its runs, then reports the queue as CUPS's lpq would.
LIST_SCRIPT = """#!/bin/sh
echo run >> "{runs}"
cat "{jobs}"
"""
JOBS = ("Rank    Owner   Job     File(s)                         Total Size\n"
        "1st     qlnalice 7       report                          100 bytes\n")
QUEUE_INFO = struct.pack("<H", 70) + b"zWrLh\0B13BWWWzzzzzWN\0lp\0" + struct.pack("<HH", 2, 0xFFFF) + \
    b"WB21BB16B10zWWzDDz\0"


def test_queue_listed_once_per_updatetime_and_no_removal_command():
    """Eight clients one after another, each with its own session engine,
    share one listing within "queue/updatetime"; a share without
    "command/removejob" lists and prints without complaint and refuses a
    removal as not supported."""
    work = qlntest.workdir("qln-printq-")
    os.chmod(work, 0o755)
    queue = work / "queue"
    queue.mkdir()
    os.chown(queue, pwd.getpwnam("qlncarol").pw_uid, 0)
    runs, jobs, lister = work / "runs", work / "jobs", work / "list.sh"
    runs.write_text("")
    os.chmod(runs, 0o666)
    jobs.write_text(JOBS)
    lister.write_text(LIST_SCRIPT.format(runs=runs, jobs=jobs))
    os.chmod(lister, 0o755)
    key = "smbserver/server/shares/unix/printer/lp"
    p = Printer(extra=(f"[{key}/command/listjobs={{({lister})}}]\n"
                       f"[{key}/queue/dir={{({queue})}}]\n"
                       f"[{key}/queue/account={{(qlncarol)}}]\n"
                       f"[{key}/queue/updatetime={{(120)}}]\n"))

    def queue_info():
        r = rap_client.session("qlnalice", "alicepw")
        try:
            status, _, data = r.call(QUEUE_INFO)
        finally:
            r.conn.close()
        assert status == 0, status
        return struct.unpack_from("<H", data, 42)[0], data

    queue_info()
    h.wait_for(lambda: (queue / "lp").exists(), 10, "the first listing's dump")
    for _ in range(7):
        count, data = queue_info()
        assert count == 1, data
    assert runs.read_text() == "run\n", runs.read_text()

    document = p.work / "doc.txt"
    document.write_bytes(b"x")
    rc, out = smbclient("qlnalice%alicepw", f"print {document}")
    assert rc == 0, out
    p.printed(1)
    assert "removejob" not in p.server.error_log(), p.server.error_log()

    job = struct.unpack_from("<H", data, 44)[0]
    r = rap_client.session("qlnalice", "alicepw")
    assert r.call(struct.pack("<H", 81) + b"W\0\0" + struct.pack("<H", job)) == (50, b"", b"")
    r.conn.close()
    h.wait_for(lambda: "command/removejob" in p.server.error_log(), 10, "the refused removal's report")


def test_cupsd_receives_the_users_job():
    from qlnprint_cups import start_cupsd  # a private cupsd of the helper's tests
    _, env = start_cupsd()
    p = Printer(addjob="/usr/bin/lp -d test %ff%", env=env)
    document = p.work / "doc.txt"
    document.write_bytes(b"hello from a client\n")
    rc, out = smbclient("qlnalice%alicepw", f"print {document}")
    assert rc == 0, out
    admin = dict(os.environ, **env)

    seen = []

    def listed():
        r = subprocess.run(["lpq", "-P", "test"], env=admin, capture_output=True, text=True, timeout=30)
        seen.append(r.stdout + r.stderr)
        # lpq cuts owners to seven characters.
        return any(line.split()[1:2] == ["qlnalic"] for line in r.stdout.splitlines())
    try:
        h.wait_for(listed, 15, "the job in lpq")
    except AssertionError as err:
        raise AssertionError(f"{err}: {seen[-1]}") from None


if __name__ == "__main__":
    d.private_accounts()
    qlntest.main([test_smbclient_print_reaches_the_command_as_the_user, test_core_print_commands_and_refusals,
                  test_client_values_stay_single_words, test_queue_listed_once_per_updatetime_and_no_removal_command,
                  test_cupsd_receives_the_users_job])
