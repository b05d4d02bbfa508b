"""smbtorture from Samba's test suite against qlnd over SMB1 on port 139.

Each test named in smbtorture.list runs against qlnd and qlnlockd and must
end as the list says: "pass" or "fail" (a failure the server is known to
cause, with the reason beside it). A test that ends otherwise, or runs past
its time bound, fails this script; so does a server that dies on the way.
Tests run a few at a time, each on a disk share of its own.

A line whose reason starts with "slow:" is kept out of the run (it takes
longer than the suite should wait) unless QLN_TORTURE_ONLY names it.

QLN_TORTURE_ONLY=name[,name...] runs only those tests; QLN_TORTURE_SURVEY=1
reports every result without comparing it with the list; QLN_TORTURE_BOUND
sets the time bound of each test in seconds (30 by default)."""
import concurrent.futures
import os
import pathlib
import shutil
import struct
import subprocess
import time

from impacket import ntlm

import lockd_helpers
import qlnd_helpers as h
import qlntest

LIST = pathlib.Path(__file__).with_name("smbtorture.list")
USER, PASSWORD, UID = "qlntorture", "torturepw", qlntest.free_id(47601)
WORKERS = 4
PER_TEST = int(os.environ.get("QLN_TORTURE_BOUND", "30"))  # seconds; smbtorture is killed at the bound
OPTIONS = ["-p", "139", "-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no",
           "--option=torture:samba3=no", "--option=torture:progress=no",
           # Tests such as base.mangle draw random names; a fixed seed makes
           # every run meet the same names, so a result is repeatable.
           "--seed=20210304"]


def read_list():
    """[(name, expected, reason)] in file order."""
    tests = []
    for number, line in enumerate(LIST.read_text().splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = line.split(None, 2)
        assert len(fields) >= 2 and fields[1] in ("pass", "fail"), f"{LIST.name}:{number}: {line}"
        assert fields[1] == "pass" or len(fields) == 3, f"{LIST.name}:{number}: an expected failure needs a reason"
        tests.append((fields[0], fields[1], fields[2] if len(fields) == 3 else ""))
    return tests


def private_account():
    qlntest.add_user(USER, UID)


def start_server(work, shares):
    text = "[smbserver/server/authentication/names={(*:0::0:)}]\n"
    for name, path in shares.items():
        key = f"smbserver/server/shares/unix/disk/{name}"
        # Reads and writes are checked against byte-range locks, as the
        # tests expect of a server.
        text += (f"[{key}/path={{({path})}}]\n[{key}/type={{(0)}}]\n[{key}/privileges={{(*:*:1:*:*:rw)}}]\n"
                 f"[{key}/lock/behavioursupported={{(18)}}]\n")
    lockd, port = lockd_helpers.start(work)
    server = h.Server(profile_extra=text, maxconnects=1)
    server.authfile.write_bytes(struct.pack("<BB24s16s16sII62x", 0, 0, USER.encode().ljust(24),
                                            ntlm.compute_lmhash(PASSWORD), ntlm.compute_nthash(PASSWORD), 0, 0))
    os.chmod(server.authfile, 0o600)
    assert server.start(env=lockd_helpers.environment(lockd, port)) == 0, server.output()
    server.wait_ready()
    return server


def empty(directory):
    for entry in directory.iterdir():
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry, ignore_errors=True)
        else:
            entry.unlink()


def run_one(name, share, directory, logs):
    """Runs one test on a share; returns (result, seconds, log path)."""
    empty(directory)
    log = logs / f"{name}.log"
    started = time.monotonic()
    with open(log, "wb") as out:
        proc = subprocess.Popen(["smbtorture", f"//127.0.0.1/{share}", "-U", f"{USER}%{PASSWORD}", *OPTIONS, name],
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                start_new_session=True, cwd=logs)  # it leaves a scratch directory there
        try:
            status = proc.wait(PER_TEST)
            result = "pass" if status == 0 else "fail"
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait()
            result = "timeout"
    return result, time.monotonic() - started, log


def failure_lines(log, limit=12):
    """The lines of a log that say what went wrong."""
    keep = [line for line in log.read_text(errors="replace").splitlines()
            if any(w in line for w in ("failure:", "error:", "failed", "FAILED", "Expected", "expected", "WARNING!",
                                       "NT_STATUS", "ERR"))
            and "deprecated" not in line and "network interfaces" not in line]
    return keep[:limit]


def test_smbtorture_list():
    private_account()
    tests = read_list()
    only = os.environ.get("QLN_TORTURE_ONLY")
    if only:
        wanted = only.split(",")
        tests = [t for t in tests if t[0] in wanted] + [(n, "pass", "") for n in wanted
                                                         if n not in [t[0] for t in tests]]
    else:
        for name, _, reason in tests:
            if reason.startswith("slow:"):
                print(f"--  {name:40} not run ({reason})")
        tests = [t for t in tests if not t[2].startswith("slow:")]
    survey = bool(os.environ.get("QLN_TORTURE_SURVEY"))

    work = qlntest.workdir("qln-torture-")
    os.chmod(work, 0o755)
    logs = work / "logs"
    logs.mkdir()
    shares = {}
    for n in range(WORKERS):
        directory = work / f"share{n}"
        directory.mkdir()
        os.chown(directory, UID, UID)
        shares[f"torture{n}"] = directory
    server = start_server(work, shares)

    free = list(shares.items())
    results = {}

    def job(test):
        share, directory = free.pop()
        try:
            return test, run_one(test[0], share, directory, logs)
        finally:
            free.append((share, directory))

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        for test, outcome in pool.map(job, tests):
            results[test[0]] = (test, outcome)

    mismatches = []
    for name, expected, reason in tests:
        _, (result, seconds, log) = results[name]
        # A test stopped at its bound has failed.
        matches = (result == "pass") == (expected == "pass")
        mark = "ok " if matches else "BAD"
        print(f"{mark} {name:40} expected {expected:4} got {result:7} {seconds:5.1f} s"
              + (f"  ({reason})" if reason and result != "pass" else ""))
        if not matches:
            mismatches.append(name)
            for line in failure_lines(log):
                print(f"      {line}")
    alive = [p for p in (server.cm, server.sm) if h.alive(p)]
    assert len(alive) == 2, "the server's managers outlived the tests"
    assert survey or not mismatches, f"results differ from {LIST.name}: {' '.join(mismatches)}"
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_smbtorture_list])
