"""qlnprint on its own: its reports, every action on files of its own, the
lock-file handshake of a queue refresh, the parsers over the listings of
printtools/tests/fixtures, and commands and names that must never run."""
import os
import pathlib
import re
import stat
import struct
import subprocess

import qlntest

QLNPRINT = (qlntest.BUILD_DIR / "bin" / "qlnprint").resolve()
FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "printtools" / "tests" / "fixtures"
PRODUCT = "Ryk Quillfen(3.00.925)"
# No library scripts: the helper must run on the shared library alone.
ENV = {"TCL_LIBRARY": "/nonexistent", "TCLLIBPATH": "/nonexistent", "PATH": "/usr/bin:/bin"}


def tcl_list(words):
    """Words as one Tcl list, as qlnd passes commands (the tests' words hold no
    braces or backslashes)."""
    return " ".join(w if re.fullmatch(r"[\w./,:=+-]+", w) else "{" + w + "}" for w in words)


def run(*args, env=None, cwd=None, status=0):
    full = dict(ENV)
    full.update(env or {})
    argv = [str(QLNPRINT)] + [str(a) for a in args]
    proc = subprocess.run(argv, capture_output=True, timeout=30, env=full, cwd=cwd)
    assert proc.returncode == status, proc
    return proc.stdout.decode("latin-1"), proc.stderr.decode("latin-1")


def read_dump(path):
    """The jobs of a queue dump as (job id, owner, size, status text, comment)."""
    data = pathlib.Path(path).read_bytes()
    length, _sequence = struct.unpack_from("=II", data)
    assert length + 8 == len(data), (length, len(data))
    (count,) = struct.unpack_from("=I", data, 8)
    at, jobs = 12, []
    while at < len(data):
        job_id, status, size, _submitted = struct.unpack_from("<HHII", data, at)
        at += 12
        texts = []
        for _ in range(3):
            end = data.index(b"\0", at)
            texts.append(data[at:end].decode("latin-1"))
            at = end + 1
        assert status == 0 and texts[1] == "Queued"
        jobs.append((job_id, texts[0], size, texts[1], texts[2]))
    assert count == len(jobs)
    return jobs


def scratch():
    work = qlntest.workdir("qlnprint-")
    (work / "log").mkdir()
    return work


def errlog(work):
    path = work / "log" / "errprint.log"
    return path.read_text(encoding="latin-1") if path.exists() else ""


def args_logger(work):
    """A print command that records its arguments (NUL-separated) and its input file."""
    script = work / "logargs.sh"
    script.write_text('#!/bin/sh\nout="$1"; shift\nprintf "%s\\0" "$@" > "$out"\n'
                      'for a in "$@"; do [ -f "$a" ] && cat "$a" > "$out.data"; done\necho printed\n')
    script.chmod(0o755)
    return script


def test_reports_and_version():
    out, err = run("--version")
    assert out == f"{QLNPRINT}\t{PRODUCT}\n" and err == "", (out, err)
    cases = [
        ([], "Invoked with no arguments\n"),
        (["--version", "x"], "Extra argument(s) after --version\n"),
        (["--help", "x"], "Extra argument(s) after --help\n"),
        (["--list_printers", "ls"], "Wrong number of arguments to --list_printers\n"),
        (["--print_file", "lpr", "f"], "Wrong number of arguments to --print_file\n"),
        (["--get_queue", "lpq", "q", "d", "e"], "Wrong number of arguments to --get_queue\n"),
        (["--remove_job", "lprm"], "Wrong number of arguments to --remove_job\n"),
        (["--bogus", "x"], "Unrecognised argument:--bogus\n"),
    ]
    usage = ("Usage: \n\t--version |\n\t--list_printers <command to list printers> <log dir> |\n"
             "\t--print_file <command to print with> <file to print> <log dir> |\n"
             "\t--get_queue <command to list jobs> <file to put output in> <log dir> |\n"
             "\t--remove_job <command to remove job> <job id to remove> <log dir>\n")
    for args, message in cases:
        work = scratch()
        out, err = run(*args, cwd=work, status=2)
        words = "".join(f'"{w}" ' for w in [QLNPRINT] + args)
        assert out == "" and err.startswith("\n"), (args, out, err)
        assert f"\tprinting/qlnprint/error\t{PRODUCT}\n" in err, err
        assert err.endswith(message + usage + "Command line: " + words + "\n"), (args, err)
        # No action accepted: no log file anywhere.
        assert not list(work.rglob("errprint.log")), args


def test_print_file():
    work = scratch()
    logger = args_logger(work)
    spool = work / "spool"
    spool.mkdir()
    # Names are bytes: an ISO-8859-1 name passes whatever the locale.
    job = spool / "caf\udce9"
    job.write_bytes(b"\x00\xff page one\r\n")
    out, err = run("--print_file", tcl_list([str(logger), str(work / "args"), str(job)]), job, work / "log",
                   env={"LANG": "C.UTF-8"})
    assert out == "printed\n" and err == "", (out, err)
    assert (work / "args.data").read_bytes() == b"\x00\xff page one\r\n"
    assert not job.exists() and errlog(work) == ""

    # A spool file that has gone: nothing runs.
    out, err = run("--print_file", tcl_list([str(logger), str(work / "args2"), str(job)]), job, work / "log")
    shown = os.fsencode(job).decode("latin-1")
    assert "File: %s doesn't exist\nThis means that a print job" % shown in err, err
    assert not (work / "args2").exists() and out == ""
    assert "doesn't exist" in errlog(work)
    mode = stat.S_IMODE((work / "log" / "errprint.log").stat().st_mode)
    assert mode & 0o002 == 0, oct(mode)

    # A failing command keeps the spool file and is reported.
    job.write_bytes(b"x")
    out, err = run("--print_file", tcl_list(["/bin/sh", "-c", "exit 3"]), job, work / "log")
    assert job.exists() and "child process exited abnormally" in err, err

    # A directory is no print file.
    out, err = run("--print_file", tcl_list(["/bin/true"]), spool, work / "log")
    assert "isn't a normal file" in err and spool.exists()


def test_queue_handshake():
    work = scratch()
    queue, lock = work / "lp", work / "lp.lck"
    queue.write_bytes(b"old queue")
    listing = work / "listing"
    listing.write_text("lp0  erin  9  memo.doc  512 bytes\nlp0  bob  10  b.ps  7 bytes\n")
    cat = tcl_list(["/bin/cat", str(listing)])

    # Without the lock file nothing runs and the queue stays.
    out, err = run("--get_queue", cat, queue, work / "log")
    assert f"File: {lock} doesn't exist\nThis means that the print queues" in err
    assert queue.read_bytes() == b"old queue"

    # With it: the dump replaces the queue by one rename of the lock file.
    lock.write_bytes(b"")
    lock.chmod(0o644)
    trace = work / "trace"
    proc = subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e",
                           "trace=rename,renameat,renameat2,unlink,unlinkat",
                           str(QLNPRINT), "--get_queue", cat, str(queue), str(work / "log")],
                          env=dict(ENV, ASAN_OPTIONS="detect_leaks=0"),  # no leak checks under ptrace
                          capture_output=True, timeout=30)
    assert proc.returncode == 0 and proc.stderr == b"", proc
    calls = [line for line in trace.read_text().splitlines() if str(queue) in line]
    over_queue = [c for c in calls if f'"{queue}"' in c]
    assert len(over_queue) == 1 and "rename" in over_queue[0] and f'"{lock}"' in over_queue[0], calls
    jobs = read_dump(queue)
    assert [(j[1], j[2], j[4]) for j in jobs] == [("erin", 512, "9"), ("bob", 7, "10")], jobs
    assert not lock.exists()
    assert stat.S_IMODE(queue.stat().st_mode) == 0o644

    # A listing of nothing: a dump of no jobs.
    lock.write_bytes(b"")
    run("--get_queue", tcl_list(["/bin/true"]), queue, work / "log")
    assert read_dump(queue) == [] and not lock.exists()

    # A failing listing: the lock file goes, the queue stays.
    before = queue.read_bytes()
    lock.write_bytes(b"")
    out, err = run("--get_queue", tcl_list(["/bin/sh", "-c", "echo oops >&2"]), queue, work / "log")
    assert "oops" in err and not lock.exists() and queue.read_bytes() == before, err
    assert "oops" in errlog(work)

    # A dump that cannot be written is a failure, not a rename of the empty
    # lock file over the queue (here: a directory the helper cannot write).
    lock.write_bytes(b"")
    nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    work.chmod(0o755)
    (work / "log").chmod(0o777)
    proc = subprocess.run(nobody + [str(QLNPRINT), "--get_queue", cat, str(queue), str(work / "log")],
                          env=ENV, capture_output=True, timeout=30)
    err = proc.stderr.decode()
    assert "Cannot write the queue dump" in err and queue.read_bytes() == before, err

    # A command that is no list at all fails the same way.
    lock.write_bytes(b"")
    out, err = run("--get_queue", "/bin/cat {unclosed", queue, work / "log")
    assert "unmatched open brace" in err and not lock.exists() and queue.read_bytes() == before


def test_remove_job_and_printers():
    work = scratch()
    out, err = run("--remove_job", tcl_list(["/bin/echo", "gone"]), "lp-3", work / "log")
    assert out == "" and err == "", (out, err)
    out, err = run("--remove_job", tcl_list(["/bin/sh", "-c", "echo no such job >&2"]), "lp-3", work / "log")
    assert out == "" and "no such job" in err and "no such job" in errlog(work), (out, err)
    out, err = run("--list_printers", tcl_list(["/bin/cat", str(FIXTURES / "printers-rows.txt")]), work / "log")
    assert out == "lp0 lp1 lp2 lp3 lp4 lp5" and err == "", (out, err)


def test_fixture_table():
    rows = []
    for line in (FIXTURES / "parsers.tsv").read_text().splitlines():
        if line and not line.startswith("#"):
            name, action, expected = line.split("\t")
            rows.append((name, action, expected.replace("\\n", "\n")))
    for name, action, expected in rows:
        work = scratch()
        command = tcl_list(["/bin/cat", str(FIXTURES / name)])
        if action == "printers":
            out, err = run("--list_printers", command, work / "log")
            assert (out, err) == (expected, ""), (name, out, err)
            continue
        queue, lock = work / "q", work / "q.lck"
        queue.write_bytes(b"before")
        lock.write_bytes(b"")
        out, err = run("--get_queue", command, queue, work / "log")
        assert not lock.exists(), name
        if expected.startswith("error:"):
            assert expected[6:] in err and queue.read_bytes() == b"before", (name, err)
            continue
        assert err == "", (name, err)
        jobs = read_dump(queue)
        got = " ".join(f"{comment}/{owner}/{size}" for _, owner, size, _, comment in jobs)
        assert got == expected, (name, got)
        ids = [j[0] for j in jobs]
        assert len(set(ids)) == len(ids), (name, ids)


def test_nothing_runs_from_names():
    work = scratch()
    logger = args_logger(work)
    strange = ["[exec touch %s]" % (work / "x"), "$env(HOME)", "a;b", "a|b", "a>b", '"q"', "it's"]
    spool = work / "spool"
    spool.mkdir()
    job = spool / ("[exec touch %s]" % (work / "y")).replace("/", "_")
    job.write_bytes(b"data")
    out, err = run("--print_file", tcl_list([str(logger), str(work / "args")] + strange + [str(job)]),
                   job, work / "log")
    assert err == "", err
    got = (work / "args").read_bytes().split(b"\0")[:-1]
    assert [g.decode() for g in got] == strange + [str(job)], got
    assert not (work / "x").exists() and not (work / "y").exists() and not job.exists()

    # Listed job texts are data: kept whole in the dump, never run.
    listing = work / "listing"
    listing.write_text("[exec;touch;%s]  $env(HOME)  5  Mar  3  10:15\n" % (work / "z"))
    queue = work / "q"
    (work / "q.lck").write_bytes(b"")
    run("--get_queue", tcl_list(["/bin/cat", str(listing)]), queue, work / "log")
    jobs = read_dump(queue)
    assert [(j[1], j[4]) for j in jobs] == [("$env(HOME)", "[exec;touch;%s]" % (work / "z"))], jobs
    assert not (work / "z").exists()

    # Arguments of ours that could act as options or redirections are refused.
    for bad in ["-rf", "|x", "<x", ">x", "2>x", "&", "a\nb", "a\rb", "~root/x"]:
        out, err = run("--print_file", tcl_list([str(logger), str(work / "refused")]), bad, work / "log")
        assert "Refused argument: " in err and not (work / "refused").exists(), (bad, err)


def test_password_not_shown():
    work = scratch()
    listing = work / "listing"
    listing.write_text("this is not a listing\n")
    queue = work / "q"
    (work / "q.lck").write_bytes(b"")
    command = tcl_list(["/bin/sh", "-c", f"cat {listing}", "--password", "s3cret word"])
    out, err = run("--get_queue", command, queue, work / "log")
    assert "Failed to identify type of output from: /bin/sh -c" in err, err
    assert err.count("--password ***") == 2, err
    assert "s3cret" not in err and "s3cret" not in errlog(work), err
    # A bare "--password" word on the command line hides the next one.
    out, err = run("--remove_job", "lprm", "--password", "t0pS3cr3t", work / "log", status=2)
    assert '"--password" "***" ' in err and "t0pS3cr3t" not in err, err


def test_runs_without_library_scripts():
    """With the Tcl library directory hidden the helper still lists a queue."""
    work = scratch()
    empty = work / "empty"
    empty.mkdir()
    queue = work / "q"
    (work / "q.lck").write_bytes(b"")
    script = (f"mount --bind {empty} /usr/share/tcltk && "
              f"exec {QLNPRINT} --get_queue '/bin/cat {FIXTURES / 'cups-lpq.txt'}' {queue} {work / 'log'}")
    proc = subprocess.run(["unshare", "-m", "sh", "-c", script], env=ENV, capture_output=True, timeout=30)
    assert proc.returncode == 0 and proc.stderr == b"", proc
    assert [j[1] for j in read_dump(queue)] == ["root", "root", "nobody"]


if __name__ == "__main__":
    qlntest.main([test_reports_and_version, test_print_file, test_queue_handshake,
                  test_remove_job_and_printers, test_fixture_table, test_nothing_runs_from_names,
                  test_password_not_shown, test_runs_without_library_scripts])
