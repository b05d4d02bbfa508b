#!/usr/bin/python3
"""Print jobs per second of qlnd against Samba's smbd: one smbclient session
prints --jobs small files to a printer share whose print command is the
same script for both servers, in one private network namespace.

Run as root: python3 bench/print_jobs.py [--build build/default]
[--jobs 200] [--runs 3]

A run's time is from the start of the smbclient session until the script
has kept every job (both servers start the print command in the background);
the median of --runs runs is kept and jobs/s with the ratio is printed. Each
kept job is checked against the bytes sent. Nothing here is asserted by the
tests.
"""
import argparse
import os
import statistics
import subprocess
import time

import _benchlib
from _benchlib import PASSWORD, USER, log

UID = 47690
PRINTER = "bprint"
SMBCLIENT_NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]
# Keeps the document in the jobs directory; with a third argument it also
# removes the spool file, which smbd leaves to its print command.
SCRIPT = """#!/bin/sh
cat "$1" > "{jobs}/.$$" && mv "{jobs}/.$$" "{jobs}/job.$$.$2"
[ -n "$3" ] && rm -f "$1"
exit 0
"""


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd and bin/qlnprint")
    p.add_argument("--jobs", type=int, default=200, help="print jobs per run")
    p.add_argument("--runs", type=int, default=3, help="runs per server; the median is reported")
    return _benchlib.parse_counts(p, ("jobs", "runs"))


_benchlib.reexec_in_namespace("print_jobs")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)

import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402
import smbd_peer  # noqa: E402


class Fixture:
    def __init__(self, jobs):
        self.work = qlntest.workdir("qln-bench-print-")
        os.chmod(self.work, 0o755)
        self.docs = self.work / "docs"
        self.docs.mkdir()
        self.names = [f"doc{i:05d}.txt" for i in range(jobs)]
        for i, name in enumerate(self.names):
            (self.docs / name).write_bytes(f"page {i}\n".encode() * 40)
        self.spool = self.work / "spool"
        self.jobs = self.work / "jobs"
        for path in (self.spool, self.jobs):
            path.mkdir()
            os.chmod(path, 0o1777)
        self.script = self.work / "keep.sh"
        self.script.write_text(SCRIPT.format(jobs=self.jobs))
        os.chmod(self.script, 0o755)
        self.expected = sorted((self.docs / n).read_bytes() for n in self.names)

    def reset(self):
        for path in list(self.jobs.iterdir()) + list(self.spool.iterdir()):
            path.unlink()


def one_run(fx):
    fx.reset()
    script = "; ".join(f"print {n}" for n in fx.names)
    argv = ["smbclient", f"//SERVER/{PRINTER}", "-I", "127.0.0.1", "-U", f"{USER}%{PASSWORD}", *SMBCLIENT_NT1,
            "-c", script]
    start = time.perf_counter()
    r = subprocess.run(argv, capture_output=True, text=True, timeout=120 + len(fx.names), cwd=fx.docs)
    out = r.stdout + r.stderr
    if r.returncode != 0 or "NT_STATUS_" in out:
        raise AssertionError(f"smbclient failed ({r.returncode}):\n{out[-2000:]}")
    deadline = time.monotonic() + 60 + len(fx.names)
    while len(list(fx.jobs.glob("job.*"))) < len(fx.names):
        if time.monotonic() > deadline:
            raise AssertionError(f"{len(list(fx.jobs.glob('job.*')))} of {len(fx.names)} jobs were kept")
        time.sleep(0.005)
    elapsed = time.perf_counter() - start
    kept = sorted(p.read_bytes() for p in fx.jobs.glob("job.*"))
    if kept != fx.expected:
        raise AssertionError("the kept jobs differ from the documents sent")
    return elapsed


def measure(name, fx):
    runs = []
    for i in range(ARGS.runs):
        log(f"  {name}: run {i + 1} of {ARGS.runs}")
        runs.append(one_run(fx))
    return statistics.median(runs)


def with_qlnd(fx):
    key = f"smbserver/server/shares/unix/printer/{PRINTER}"
    extra = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
             f"[{key}/spool/dir={{({fx.spool})}}]\n"
             f"[{key}/command/addjob={{({fx.script} %ff% %un%)}}]\n")
    return _benchlib.with_qlnd(h.Server(profile_extra=extra, maxconnects=1), lambda: measure("qlnd", fx))


def with_smbd(fx):
    smbd = smbd_peer.Smbd(USER, PASSWORD, {}, address="127.0.0.1", printers={PRINTER: fx.spool},
                          print_command=f"{fx.script} %s %U remove").start()
    try:
        return measure("smbd", fx), ""
    except AssertionError as failure:
        # Samba 4.17 may refuse SMB1 print opens in this private setup; the
        # qlnd figure still stands on its own then.
        lines = [line for line in str(failure).splitlines() if "NT_STATUS_" in line]
        return None, (lines[0] if lines else str(failure).splitlines()[0])
    finally:
        smbd.stop()


def main():
    _benchlib.prepare("print_jobs", BUILD, (h.QLND, BUILD / "bin" / "qlnprint"), "qlnd and qlnprint targets", UID)
    fx = Fixture(ARGS.jobs)
    try:
        qlnd = with_qlnd(fx)
        smbd, why = with_smbd(fx)
    finally:
        qlntest.stop_all()
    n = ARGS.jobs
    print(f"{n} print jobs via one smbclient session, median of {ARGS.runs} runs, until every job is kept;"
          " ratio > 1 means qlnd is slower")
    if smbd is None:
        print(f"qlnd {qlnd:.3f} s ({n / qlnd:.1f} jobs/s)  smbd refused the jobs: {why}")
        return
    print(f"qlnd {qlnd:.3f} s ({n / qlnd:.1f} jobs/s)  smbd {smbd:.3f} s ({n / smbd:.1f} jobs/s)"
          f"  qlnd/smbd {qlnd / smbd:.2f}")


if __name__ == "__main__":
    main()
