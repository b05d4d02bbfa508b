#!/usr/bin/python3
"""qlncprint printing a large file on smbd's printer share, as a ratio to
Debian's smbclient `print` of the same file to the same smbd in the same run.

Run as root: python3 bench/qlncprint.py [--build build/default]
[--size-mb 64] [--runs 3]

One smbd serves a printable share `lp` on 127.0.0.2:139 whose print command
keeps the spooled file; each run prints the file once with each client and
checks the printed bytes by sha256. The median of --runs runs is kept.
Nothing here is asserted by the tests.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import _benchlib
from _benchlib import PASSWORD, log

# Printing as another account, smbd refused to open the print file here
# (NT_STATUS_INTERNAL_DB_CORRUPTION, for smbclient too); root prints.
USER = "root"
ADDRESS = "127.0.0.2"
SMBCLIENT_NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]
# Keeps the last job under a fixed name, then removes the spool file.
PRINT = "#!/bin/sh\nmv \"$1\" \"{out}.tmp\" && mv \"{out}.tmp\" \"{out}\"\n"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlncprint")
    p.add_argument("--size-mb", type=int, default=64, help="size of the file printed, in MiB")
    p.add_argument("--runs", type=int, default=3, help="runs per client; the median is reported")
    return _benchlib.parse_counts(p, ("size_mb", "runs"))


_benchlib.reexec_in_namespace("qlncprint")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)
QLNCPRINT = BUILD / "bin" / "qlncprint"

import qlntest  # noqa: E402
import smbd_peer  # noqa: E402


def timed(argv, timeout, env=None, cwd=None):
    start = time.perf_counter()
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=timeout, env=env, cwd=cwd)
    elapsed = time.perf_counter() - start
    out = r.stdout + r.stderr
    if r.returncode != 0 or "NT_STATUS_" in out or "Error" in out:
        raise AssertionError(f"{argv[0]} failed ({r.returncode}):\n{out[-2000:]}")
    return elapsed


def printed(out, sha, timeout=60):
    """Waits for the print command to have kept the job, and checks it."""
    deadline = time.monotonic() + timeout
    while not out.exists():
        if time.monotonic() > deadline:
            raise AssertionError("the job never reached the print command")
        time.sleep(0.01)
    if _benchlib.sha256(out) != sha:
        raise AssertionError("the printed bytes differ")
    out.unlink()
    return time.perf_counter()


def main():
    if not QLNCPRINT.exists():
        sys.exit(f"qlncprint: {QLNCPRINT} is missing; build the qlncprint target in {BUILD}")
    qlntest.bring_up_lo()
    smbd_peer.private_etc([])
    work = qlntest.workdir("qln-bench-")
    os.chmod(work, 0o755)
    spool = work / "spool"
    spool.mkdir()
    os.chmod(spool, 0o1777)
    kept = work / "kept"  # the print command runs as the user
    kept.mkdir()
    os.chmod(kept, 0o1777)
    out = kept / "job.out"
    script = work / "print.sh"
    script.write_text(PRINT.format(out=out))
    os.chmod(script, 0o755)
    big = work / "big.bin"
    log(f"preparing {ARGS.size_mb} MiB")
    with open(big, "wb") as f:
        for _ in range(ARGS.size_mb):
            f.write(os.urandom(1 << 20))
    big_sha = _benchlib.sha256(big)
    smbd = smbd_peer.Smbd(USER, PASSWORD, {}, address=ADDRESS, printers={"lp": spool},
                          print_command=f"{script} %s").start()
    env = dict(os.environ, QLNC_BCAST=ADDRESS)
    timeout = 60 + 4 * ARGS.size_mb
    clients = {
        "qlncprint": lambda: timed([QLNCPRINT, f"//{ADDRESS}/lp", "--print", big, "--user", USER, "--password",
                                    PASSWORD, "--netbiosname", "SERVER"], timeout, env=env),
        "smbclient": lambda: timed(["smbclient", "//SERVER/lp", "-I", ADDRESS, "-U", f"{USER}%{PASSWORD}",
                                    *SMBCLIENT_NT1, "-c", "print big.bin"], timeout, cwd=work),
    }
    runs = {name: [] for name in clients}
    try:
        for i in range(ARGS.runs):
            log(f"  run {i + 1} of {ARGS.runs}")
            for name, client in clients.items():
                start = time.perf_counter()
                client()
                runs[name].append(printed(out, big_sha) - start)
    finally:
        smbd.stop()
        qlntest.stop_all()
    rate = {name: ARGS.size_mb / statistics.median(times) for name, times in runs.items()}
    print(f"qlncprint against smbclient's print, both to smbd, median of {ARGS.runs} runs;"
          " ratio < 1 means qlncprint is slower")
    op = f"print {ARGS.size_mb} MiB (MiB/s)"
    print(f"{'operation'.ljust(len(op))}  {'qlncprint':>10}  {'smbclient':>10}  {'qlncprint/smbclient':>19}")
    print(f"{op}  {rate['qlncprint']:10.1f}  {rate['smbclient']:10.1f}  "
          f"{rate['qlncprint'] / rate['smbclient']:19.2f}")


if __name__ == "__main__":
    main()
