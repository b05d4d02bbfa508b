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
import pathlib
import shutil
import statistics
import struct
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
INNER = "QLN_BENCH_INNER"
USER, PASSWORD, UID = "qlnbench", "benchpw", 47690
PRINTER = "bprint"
SMBCLIENT_NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]
SMBD = "/usr/sbin/smbd"
SMBPASSWD = "/usr/bin/smbpasswd"
SAMBA_HOST_DIRS = ["/var/lib/samba", "/var/cache/samba", "/run/samba", "/var/log/samba"]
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
    args = p.parse_args()
    for name in ("jobs", "runs"):
        if not 1 <= getattr(args, name) <= 100000:
            p.error(f"--{name} out of range")
    return args


def reexec_in_namespace():
    if os.geteuid() != 0:
        sys.exit("print_jobs: run as root (it makes namespaces, an account and binds port 139)")
    if os.environ.get(INNER) == "1":
        return
    for tool in ("unshare", "smbclient", SMBD, SMBPASSWD):
        if shutil.which(tool) is None:
            sys.exit(f"print_jobs: {tool} is missing (Debian packages: util-linux, smbclient, samba)")
    env = dict(os.environ, **{INNER: "1"})
    argv = ["unshare", "-n", "-p", "-f", "-m", "--mount-proc", "/usr/bin/python3", str(pathlib.Path(__file__).resolve()),
            *sys.argv[1:]]
    sys.exit(subprocess.run(argv, env=env).returncode)


reexec_in_namespace()
ARGS = parse_args()
BUILD = next((p.resolve() for p in (pathlib.Path(ARGS.build), REPO / ARGS.build) if (p / "bin").is_dir()),
             REPO / ARGS.build)
os.environ["QLN_BUILD_DIR"] = str(BUILD)
sys.path[:0] = [str(REPO / "tests" / "e2e" / "lib"), str(REPO / "tests" / "e2e")]

from impacket import ntlm  # noqa: E402

import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402


def log(text):
    print(text, file=sys.stderr, flush=True)


def private_host_state():
    work = qlntest.workdir("qln-bench-etc-")
    shutil.copytree("/etc", work / "etc", symlinks=True)
    subprocess.run(["mount", "--bind", str(work / "etc"), "/etc"], check=True)
    subprocess.run(["useradd", "-M", "-u", str(UID), "-s", "/bin/sh", USER], check=True)
    for path in SAMBA_HOST_DIRS:
        if os.path.isdir(path):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=64m", "tmpfs", path], check=True)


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
    server = h.Server(profile_extra=extra, maxconnects=1)
    server.authfile.write_bytes(struct.pack("<BB24s16s16sII62x", 0, 0, USER.encode().ljust(24),
                                            ntlm.compute_lmhash(PASSWORD), ntlm.compute_nthash(PASSWORD), 0, 0))
    os.chmod(server.authfile, 0o600)
    try:
        if server.start() != 0:
            raise AssertionError(f"qlnd did not start:\n{server.output()}")
        server.wait_ready()
        return measure("qlnd", fx)
    finally:
        if server.cm is not None:
            server.stop()
            server.cm = None


def with_smbd(fx):
    work = qlntest.workdir("qln-bench-smbd-")
    os.chmod(work, 0o700)
    dirs = {}
    for name in ("private", "state", "cache", "lock", "pid", "ncalrpc", "binddns", "log"):
        dirs[name] = work / name
        dirs[name].mkdir(mode=0o700)
    # smbd opens jobs only for printers its printcap names.
    (work / "printcap").write_text(f"{PRINTER}|bench printer:\\\n\t:sd={fx.spool}:\n")
    conf = work / "smb.conf"
    conf.write_text(
        "[global]\n"
        "  server role = standalone server\n"
        "  netbios name = SERVER\n"
        "  server min protocol = NT1\n"
        "  ntlm auth = yes\n"
        "  smb ports = 139\n"
        "  interfaces = lo\n"
        "  bind interfaces only = yes\n"
        "  disable netbios = yes\n"
        f"  passdb backend = tdbsam:{dirs['private']}/passdb.tdb\n"
        f"  private dir = {dirs['private']}\n"
        f"  state directory = {dirs['state']}\n"
        f"  cache directory = {dirs['cache']}\n"
        f"  lock directory = {dirs['lock']}\n"
        f"  pid directory = {dirs['pid']}\n"
        f"  ncalrpc dir = {dirs['ncalrpc']}\n"
        f"  binddns dir = {dirs['binddns']}\n"
        f"  log file = {dirs['log']}/log.%m\n"
        "  log level = 0\n"
        "  load printers = no\n"
        f"  printcap name = {work / 'printcap'}\n"
        "  disable spoolss = yes\n"
        "  map to guest = never\n"
        f"[{PRINTER}]\n"
        f"  path = {fx.spool}\n"
        "  printable = yes\n"
        "  printing = sysv\n"
        f"  print command = {fx.script} %s %U remove\n"
        "  lpq command = /bin/true\n"
        "  lprm command = /bin/true\n"
        f"  valid users = {USER}\n")
    os.chmod(conf, 0o600)
    r = subprocess.run([SMBPASSWD, "-c", str(conf), "-s", "-a", USER], input=f"{PASSWORD}\n{PASSWORD}\n",
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError(f"smbpasswd failed:\n{r.stdout}{r.stderr}")
    smbd = qlntest.start([SMBD, "--foreground", "--no-process-group", f"--configfile={conf}",
                          f"--log-basename={dirs['log']}", "--debug-stdout"], work / "smbd.out")
    try:
        qlntest.wait_port(139, timeout=20, program=smbd)
        return measure("smbd", fx), ""
    except AssertionError as failure:
        # Samba 4.17 may refuse SMB1 print opens in this private setup; the
        # qlnd figure still stands on its own then.
        lines = [line for line in str(failure).splitlines() if "NT_STATUS_" in line]
        return None, (lines[0] if lines else str(failure).splitlines()[0])
    finally:
        smbd.stop(timeout=10)


def main():
    for program in (h.QLND, BUILD / "bin" / "qlnprint"):
        if not program.exists():
            sys.exit(f"print_jobs: {program} is missing; build the qlnd and qlnprint targets in {BUILD}")
    qlntest.bring_up_lo()
    private_host_state()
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
