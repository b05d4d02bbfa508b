"""pwdupdate as administrators use it, in private network and mount
namespaces with private copies of /etc: every option on a fresh file, the
hashes Samba computes for the same passwords, qlnd logging a user on with
what the tool stored, the write lock shared with the server, the password
generators over real accounts, bulk loading with a stub mail command, and
the refusal of other users."""
import fcntl
import os
import pathlib
import re
import select
import stat
import struct
import subprocess
import termios
import time

from impacket import ntlm

import qlntest
import qlnd_helpers as h
import smbd_peer

PWDUPDATE = qlntest.BUILD_DIR / "bin" / "pwdupdate"
RECORD = 128
SMBCLIENT_NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]


def tool(*args, stdin=None):
    r = subprocess.run([str(PWDUPDATE), *map(str, args)], input=stdin, capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout, r.stderr


def records(path):
    data = pathlib.Path(path).read_bytes()
    out = []
    for i in range(0, len(data) - len(data) % RECORD, RECORD):
        kind, removed, name, lm, nt = struct.unpack_from("<BB24s16s16s", data, i)
        out.append((kind, removed, name.decode("latin-1").rstrip(" "), lm, nt))
    return out


def live(path):
    return {r[2]: (r[3], r[4]) for r in records(path) if r[1] == 0}


def scratch():
    d = qlntest.workdir("qln-pwd-")
    return d / "authfile"


_accounts = []


def setup_accounts():
    """Once per run: the namespace's /etc stays private for every test."""
    if _accounts:
        return
    _accounts.append(True)
    smbd_peer.private_etc([("qlnlogin", 47701), ("qlnuser", 47702)])
    with open("/etc/passwd", "a") as passwd:
        passwd.write("qlnnologin:x:47703:47703::/home/qlnnologin:/usr/sbin/nologin\n"
                     "qlnfalse:x:47704:47704::/home/qlnfalse:/bin/false\n"
                     "qlnhomeless:x:47705:47705:::/bin/sh\n")


def test_every_option_on_a_fresh_file():
    f = scratch()
    # No Unix account of that name: stored all the same, with a warning.
    rc, out, err = tool("--add", f, "QlnAlice", "pw1")
    assert (rc, out) == (0, "") and 'no Unix account "qlnalice"' in err and "logs on as guest" in err, err
    assert tool("--add", scratch(), "ROOT", "pw0") == (0, "", ""), "an account of that name gets no warning"
    st = os.stat(f)
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_size) == (0o600, 0, RECORD)
    assert records(f)[0][:3] == (0, 0, "qlnalice")
    assert tool("--add", f, "bob", "pw2")[0] == 0
    rc, _, err = tool("--add", f, "bob", "pw3")
    assert rc == 0 and "Warning: Overwriting existing entry" in err, err
    assert live(f)["bob"][1] == ntlm.compute_nthash("pw3")
    rc, _, err = tool("--list", f)
    assert rc == 0 and err == "qlnalice" + " " * 16 + "\nbob" + " " * 21 + "\n", repr(err)
    assert tool("--query", f, "QLNALICE") == (0, "", "")
    assert tool("--query", f, "nobody")[0] == 1
    rc, _, err = tool("--amend", f, "nobody", "x")
    assert rc == 1 and err == "no entry for nobody in the password file\n", err
    # Remove then add: the removed place is reused, the last removed first.
    assert tool("--add", f, "carol", "pw4")[0] == 0
    assert tool("--remove", f, "qlnalice")[0] == 0 and tool("--remove", f, "carol")[0] == 0
    assert tool("--query", f, "qlnalice")[0] == 1
    assert tool("--add", f, "dave", "pw5")[0] == 0
    assert os.stat(f).st_size == 3 * RECORD
    assert [r[2] for r in records(f)] == ["qlnalice", "bob", "dave"], records(f)
    assert tool("--add", f, "qlnalice", "again")[0] == 0 and os.stat(f).st_size == 3 * RECORD
    # A torn tail is overwritten, never appended after.
    with open(f, "ab") as out:
        out.write(b"\0" * 50)
    assert tool("--add", f, "erin", "pw6")[0] == 0
    assert os.stat(f).st_size == 4 * RECORD and records(f)[3][2] == "erin"
    # Names: 24 characters fit, 25 and the empty one are refused.
    assert tool("--add", f, "n" * 24, "x")[0] == 0 and "n" * 24 in live(f)
    for bad in ("n" * 25, "", "trailing "):
        rc, _, err = tool("--add", f, bad, "x")
        assert rc == 1 and "cannot be stored" in err, (bad, err)
    assert os.stat(f).st_size == 5 * RECORD
    # A record of another kind: every lookup and change says the format is wrong.
    with open(f, "r+b") as out:
        out.seek(RECORD)
        out.write(b"\x01")
    rc, _, err = tool("--add", f, "frank", "x")
    assert rc == 1 and err == "Incorrect password file format\n", err
    rc, _, err = tool("--query", f, "erin")
    assert rc == 1 and "Incorrect password file format" in err, err
    # The command line's own errors.
    for args, complaint in ((["--bogus", f], "--bogus : option unknown\n"),
                            (["--add", f, "x"], "incorrect number of arguments\n"),
                            (["--list"], "Incorrect number of arguments\n")):
        rc, out, err = tool(*args)
        assert (rc, out) == (2, "") and err.startswith(complaint + "usage: pwdupdate --add"), (args, err)


def test_password_from_standard_input():
    f = scratch()
    assert tool("--add", f, "qlnalice", "-", stdin="from stdin\n")[0] == 0
    assert live(f)["qlnalice"][1] == ntlm.compute_nthash("from stdin")
    assert tool("--amend", f, "qlnalice", "-", stdin="changed\n")[0] == 0
    assert live(f)["qlnalice"][1] == ntlm.compute_nthash("changed")


def on_terminal(args, lines, timeout=20.0):
    """Runs the tool with a pseudo-terminal as its standard input and error,
    typing the next line each time a prompt shows; (exit status, what the
    terminal showed, whether echo was on again after it ended)."""
    master, slave = os.openpty()
    try:
        p = subprocess.Popen([str(PWDUPDATE), *map(str, args)], stdin=slave, stdout=subprocess.DEVNULL, stderr=slave,
                             start_new_session=True)
        shown, typed = b"", 0
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if shown.count(b"Password: ") + shown.count(b"Retype password: ") > typed and typed < len(lines):
                os.write(master, lines[typed])
                typed += 1
            ready, _, _ = select.select([master], [], [], 0.1)
            if ready:
                shown += os.read(master, 4096)
            elif p.poll() is not None:
                break
        if p.poll() is None:
            p.kill()
        status = p.wait(timeout=10)
        return status, shown.decode(errors="replace"), bool(termios.tcgetattr(slave)[3] & termios.ECHO)
    finally:
        os.close(master)
        os.close(slave)


def test_read_password_refused_unless_given():
    """The password "-": no input, a read error, an empty password and, on a
    terminal, two that differ store nothing; the argument form stays as it
    was."""
    base = qlntest.workdir("qln-pwdread-") / "base"
    assert tool("--add", base, "qlnalice", "old")[0] == 0
    before = base.read_bytes()
    directory = os.open("/", os.O_RDONLY | os.O_DIRECTORY)

    def piped(data):
        return lambda args: tool(*args, stdin=data)[0::2]

    def unreadable(args):
        r = subprocess.run([str(PWDUPDATE), *map(str, args)], stdin=directory, capture_output=True, text=True,
                           timeout=30)
        return r.returncode, r.stderr

    def typed(*lines):
        def run(args):
            status, shown, echo = on_terminal(args, lines)
            return status, shown.replace("\r", "") + ("" if echo else "[echo left off]")
        return run

    # (input, status, stored password or None for a file left byte for
    # byte as it was, what standard error or the terminal showed: never
    # what was typed)
    cases = [
        ("no input", piped(""), 1, None, "No password given\n"),
        ("an empty line", piped("\n"), 1, None, "Empty password refused\n"),
        ("a read error", unreadable, 1, None, "Error reading password: Is a directory\n"),
        ("one line from a pipe", piped("s3cret\n"), 0, "s3cret", ""),
        ("two equal lines on a terminal", typed(b"s3cret\n", b"s3cret\n"), 0, "s3cret",
         "Password: \nRetype password: \n"),
        ("two different lines on a terminal", typed(b"s3cret\n", b"s3creT\n"), 1, None,
         "Password: \nRetype password: \nPasswords do not match\n"),
        ("an empty line on a terminal, asked once", typed(b"\n", b"s3cret\n"), 1, None,
         "Password: \nEmpty password refused\n"),
        ("the end of input on a terminal", typed(b"\x04"), 1, None, "Password: \nNo password given\n"),
    ]
    wrong = []
    try:
        # A new user (with a Unix account, so no warning) and a present one.
        for option, user in (("--add", "root"), ("--amend", "qlnalice")):
            for why, feed, status, stored, shown in cases:
                f = base.with_name("authfile")
                f.write_bytes(before)
                got = feed([option, f, user, "-"])
                if stored is None:
                    kept = f.read_bytes() == before
                else:
                    kept = live(f)[user][1] == ntlm.compute_nthash(stored)
                if (got, kept) != ((status, shown), True):
                    wrong.append((option, why, got, "file as expected" if kept else "file wrong"))
    finally:
        os.close(directory)
    assert not wrong, wrong
    missing = base.with_name("missing")
    assert tool("--add", missing, "bob", "-", stdin="\n")[0] == 1 and not missing.exists()
    # The argument form, the empty argument included, and "--generate fixed -"
    # keep their ways.
    f = base.with_name("authfile")
    assert tool("--add", f, "bob", "")[0] == 0 and live(f)["bob"][1] == ntlm.compute_nthash("")
    rc, out, _ = tool("--generate", f, "fixed", "-", stdin="\n")
    assert rc == 0 and out and all(line.endswith(":") for line in out.splitlines()), out


def samba_hashes(conf, user, password):
    r = subprocess.run(["smbpasswd", "-c", str(conf), "-a", "-s", user], input=f"{password}\n{password}\n",
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run(["pdbedit", "-s", str(conf), "-L", "-w"], capture_output=True, text=True, timeout=30)
    line = next(line for line in r.stdout.splitlines() if line.startswith(user + ":"))
    lm, nt = line.split(":")[2:4]
    return (None if lm.startswith("XXXX") else bytes.fromhex(lm)), bytes.fromhex(nt)


def test_hashes_equal_sambas():
    setup_accounts()
    peer = smbd_peer.Smbd("qlnlogin", "unused", {}, extra="  lanman auth = yes\n")
    f = scratch()
    cases = ["pw", "Secret123", "abcdefghijklmn", "a much longer password", "pässwörd"]
    without_lm = []
    for password in cases:
        assert tool("--add", f, "qlnuser", password)[0] == 0
        ours_lm, ours_nt = live(f)["qlnuser"]
        lm, nt = samba_hashes(peer.conf, "qlnuser", password)
        assert ours_nt == nt, password
        if lm is None:
            without_lm.append(password)
        if password.isascii() and len(password) <= 14:
            assert ours_lm == lm, password
        elif len(password) > 14:
            # No LAN Manager form: a random hash, not the first 14 characters'.
            assert ours_lm != ntlm.compute_lmhash(password[:14]), password
            assert tool("--add", f, "qlnuser", password)[0] == 0
            assert live(f)["qlnuser"][0] != ours_lm, password
    assert without_lm == ["a much longer password"], without_lm


def smbclient(user):
    r = qlntest.run(["smbclient", "//SERVER/share", "-I", "127.0.0.1", "-U", user, *SMBCLIENT_NT1, "-c", "ls"],
                    timeout=30)
    return r.returncode, r.stdout + r.stderr


def test_qlnd_logs_on_a_user_the_tool_added():
    setup_accounts()
    root = qlntest.workdir("qln-share-")
    os.chmod(root, 0o755)
    (root / "hello.txt").write_text("hi")
    for path in (root, root / "hello.txt"):
        os.chown(path, 47701, 47701)
    extra = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
             f"[smbserver/server/shares/unix/disk/share/path={{({root})}}]\n"
             "[smbserver/server/shares/unix/disk/share/type={(0)}]\n"
             "[smbserver/server/shares/unix/disk/share/privileges={(*:*:1:*:*:rw)}]\n")
    server = h.Server(profile_extra=extra)
    assert tool("--add", server.authfile, "qlnlogin", "first")[0] == 0
    assert server.start() == 0, server.output()
    server.wait_ready()
    rc, out = smbclient("qlnlogin%first")
    assert rc == 0 and "hello.txt" in out, out
    assert tool("--amend", server.authfile, "qlnlogin", "second")[0] == 0
    rc, out = smbclient("qlnlogin%first")
    assert rc != 0 and "session setup failed" in out, out
    rc, out = smbclient("qlnlogin%second")
    assert rc == 0 and "hello.txt" in out, out
    assert tool("--remove", server.authfile, "qlnlogin")[0] == 0
    # No longer a user: at most a guest, who may not read the share.
    rc, out = smbclient("qlnlogin%second")
    assert rc != 0 and "hello.txt" not in out, out
    assert server.stop() == []


def test_a_held_write_lock_makes_the_tool_wait():
    f = scratch()
    assert tool("--add", f, "qlnalice", "pw")[0] == 0
    holder = open(f, "r+b")
    fcntl.lockf(holder, fcntl.LOCK_EX)
    waiting = subprocess.Popen([str(PWDUPDATE), "--add", str(f), "bob", "pw"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    time.sleep(0.5)
    assert waiting.poll() is None, "pwdupdate did not wait for the lock"
    # The holder writes its own record before it lets go.
    holder.seek(RECORD)
    holder.write(struct.pack("<BB24s16s16sII62x", 0, 0, b"carol".ljust(24), bytes(16), bytes(16), 0, 0))
    holder.flush()
    fcntl.lockf(holder, fcntl.LOCK_UN)
    holder.close()
    assert waiting.wait(timeout=10) == 0
    assert sorted(live(f)) == ["bob", "carol", "qlnalice"], records(f)


def test_generated_passwords_for_accounts_that_log_in():
    setup_accounts()
    f = scratch()
    outputs = {}
    for method, value in (("none", "x"), ("fixed", "Fixed:pw"), ("random", "x"), ("user", "x")):
        rc, out, _ = tool("--generate", f, method, value)
        assert rc == 0, method
        outputs[method] = dict(line.split(":", 1) for line in out.splitlines())
    names = set(outputs["none"])
    assert "qlnlogin" in names and "root" in names
    assert not names & {"qlnnologin", "qlnfalse", "qlnhomeless"}, names
    assert set(outputs["none"].values()) == {""}
    assert set(outputs["fixed"].values()) == {"Fixed:pw"}
    assert all(outputs["user"][n] == n for n in names)
    for password in outputs["random"].values():
        assert len(password) == 8 and ":" not in password and all("!" <= c <= "~" for c in password), password
    assert len(set(outputs["random"].values())) == len(names)
    assert tool("--generate", f, "bogus", "x")[:3] == (1, "", 'No password generatoring method called "bogus"\n')


def mail_stub(directory, status=0):
    """A mail command that records its argument and its input, one file
    pair per call."""
    stub = directory / "mail"
    stub.write_text("#!/bin/sh\nn=$(ls \"%s\" | wc -l)\nprintf '%%s' \"$1\" > \"%s/$n.to\"\n"
                    "cat > \"%s/$n.body\"\nexit %d\n" % (directory / "out", directory / "out", directory / "out",
                                                         status))
    stub.chmod(0o755)
    (directory / "out").mkdir()
    return stub


def mails(directory):
    out = directory / "out"
    calls = sorted(out.glob("*.to"), key=lambda p: int(p.stem))
    return [(p.read_text(), (out / f"{p.stem}.body").read_text()) for p in calls]


def test_bulk_load_and_mail():
    work = qlntest.workdir("qln-load-")
    f = work / "authfile"
    template = work / "template"
    template.write_text("Dear %%username, your password is %%password on %%hostname. 100% sure.\n")
    stub = mail_stub(work)
    names = ["plain", "with space", "quo'te\"d", "$(id)", "a;b"]
    (work / "input").write_text("".join(f"{n}:pw:{i}\n" for i, n in enumerate(names)) + "last:final")
    rc, _, err = tool("--load", f, work / "input", "0", stub, "example.org", template)
    assert rc == 0, err
    got = mails(work)
    assert [to for to, _ in got] == [f"{n}@example.org" for n in names + ["last"]], got
    assert got[0][1].startswith("Dear plain, your password is pw:0 on ") and got[0][1].endswith(" 100% sure.\n")
    assert live(f)["last"][1] == ntlm.compute_nthash("final")
    # Present users are left alone unless the replace flag is 1.
    (work / "input").write_text("plain:changed\n")
    assert tool("--load", f, work / "input", "0", stub, "example.org", template)[0] == 0
    assert len(mails(work)) == 6 and live(f)["plain"][1] == ntlm.compute_nthash("pw:0")
    assert tool("--load", f, work / "input", "1", stub, "", template)[0] == 0
    assert mails(work)[-1][0] == "plain" and live(f)["plain"][1] == ntlm.compute_nthash("changed")
    # Domain "none": no template needed, nothing mailed.
    (work / "input").write_text("nomail:pw\n")
    assert tool("--load", f, work / "input", "0", stub, "none", work / "missing")[0] == 0
    assert len(mails(work)) == 7 and "nomail" in live(f)
    # A failing mail command and a name no record holds make the status 1;
    # the load goes on past both.
    (work / "failing").mkdir()
    failing = mail_stub(work / "failing", status=3)
    (work / "input").write_text("m1:pw\n" + "x" * 300 + ":pw\nm2:pw\n")
    rc, _, err = tool("--load", f, work / "input", "0", failing, "example.org", template)
    assert rc == 1, err
    assert "Warning username longer than 255 characters. Truncating" in err
    assert 'Error mailing user "m1" their password' in err and 'Error mailing user "m2" their password' in err
    assert {"m1", "m2"} <= set(live(f)) and not any(n.startswith("xxx") for n in live(f))
    # A blank line stops the load.
    (work / "input").write_text("b1:pw\n\nb2:pw\n")
    rc, _, err = tool("--load", f, work / "input", "0", stub, "none", template)
    assert rc == 1 and "Error in input: Newline in username" in err
    assert "b1" in live(f) and "b2" not in live(f)


def test_other_users_are_refused():
    f = scratch()
    assert tool("--add", f, "qlnalice", "pw")[0] == 0
    before = pathlib.Path(f).read_bytes()
    os.chmod(f.parent, 0o755)
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", str(PWDUPDATE), "--add",
                        str(f), "bob", "pw"], capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stderr) == (1, "You must be root to run this program"), r
    assert pathlib.Path(f).read_bytes() == before


if __name__ == "__main__":
    if not PWDUPDATE.exists():
        raise SystemExit(f"{PWDUPDATE} is missing")
    qlntest.main([test_every_option_on_a_fresh_file, test_password_from_standard_input,
                  test_read_password_refused_unless_given, test_hashes_equal_sambas,
                  test_qlnd_logs_on_a_user_the_tool_added, test_a_held_write_lock_makes_the_tool_wait,
                  test_generated_passwords_for_accounts_that_log_in, test_bulk_load_and_mail,
                  test_other_users_are_refused])
