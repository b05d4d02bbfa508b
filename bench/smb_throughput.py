#!/usr/bin/python3
"""SMB1 throughput of qlnd against Samba's smbd, measured with Debian's
smbclient in one private network namespace in the same run.

Run as root: python3 bench/smb_throughput.py [--build build/default]
[--size-mb 256] [--files 300] [--connects 50] [--runs 3] [--no-lockd] [--server-time]

Both servers serve the same directory on port 139 to the same user, one
after the other; every operation is timed as the wall-clock time of the
smbclient run(s) that perform it, the median of --runs runs is kept, and one
table of qlnd time, smbd time and their ratio is printed. Round-tripped data
is checked by sha256 on both servers. Nothing here is asserted by the tests.
"""
import argparse
import os
import pathlib
import shutil

import _benchlib
from _benchlib import PASSWORD, USER, log

UID = 47690
SHARE = "bench"
SMALL_SIZE = 4096


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd and bin/qlnlockd")
    p.add_argument("--size-mb", type=int, default=256, help="size of the large file in MiB")
    p.add_argument("--files", type=int, default=300, help="number of 4 KiB files")
    p.add_argument("--connects", type=int, default=50, help="connection setups per run")
    p.add_argument("--runs", type=int, default=3, help="runs per server; the median is reported")
    p.add_argument("--no-lockd", action="store_true", help="run qlnd without qlnlockd (each engine on its own)")
    p.add_argument("--server-time", action="store_true",
                   help="also run every operation under a capture on lo and give the servers' summed response times")
    return _benchlib.parse_counts(p, ("size_mb", "files", "connects", "runs"))


_benchlib.reexec_in_namespace("smb_throughput")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)

import lockd_helpers  # noqa: E402
import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402
import smbd_peer  # noqa: E402


def tree_digest(root):
    return {p.name: _benchlib.sha256(p) for p in sorted(pathlib.Path(root).iterdir()) if p.is_file()}


class Fixture:
    """The client side's files and the shared directory."""

    def __init__(self, size_mb, files):
        self.work = qlntest.workdir("qln-bench-")
        os.chmod(self.work, 0o755)
        self.share = self.work / "share"
        self.local = self.work / "local"
        self.small = self.local / "small"
        self.fetched = self.local / "fetched"
        for d in (self.share, self.local, self.small, self.fetched):
            d.mkdir()
        os.chown(self.share, UID, UID)
        os.chmod(self.share, 0o755)
        self.big = self.local / "big.bin"
        with open(self.big, "wb") as f:
            for _ in range(size_mb):
                f.write(os.urandom(1 << 20))
        self.big_sha = _benchlib.sha256(self.big)
        self.names = [f"f{i:05d}.bin" for i in range(files)]
        for name in self.names:
            (self.small / name).write_bytes(os.urandom(SMALL_SIZE))
        self.small_sha = tree_digest(self.small)

    def reset_share(self):
        for entry in self.share.iterdir():
            if entry.is_dir():
                shutil.rmtree(entry)
            else:
                entry.unlink()
        for entry in self.fetched.iterdir():
            entry.unlink()
        got = self.local / "got.bin"
        if got.exists():
            got.unlink()


def smbclient(commands, cwd, timeout, tolerated=None):
    return _benchlib.smbclient(SHARE, commands, cwd, timeout, tolerated)


def one_run(fx, args, capture=False):
    """Every operation once against the server listening now; returns
    {operation: seconds}: the wall clock of the smbclient runs, or with
    `capture` the server's response times summed over the phase's requests."""
    fx.reset_share()
    big_timeout = 60 + 4 * args.size_mb
    small_timeout = 60 + args.files
    times = {}

    def phase(key, commands, cwd, timeout, tolerated=None):
        with _benchlib.ServerTime(capture) as server:
            elapsed, out = smbclient(commands, cwd, timeout, tolerated)
        times[key] = server.seconds if capture else elapsed
        return out

    label = f"large file {args.size_mb} MiB"
    phase(f"put {label}", "put big.bin big.bin", fx.local, big_timeout)
    if _benchlib.sha256(fx.share / "big.bin") != fx.big_sha:
        raise AssertionError("the large file differs on the server after put")
    phase(f"get {label}", "get big.bin got.bin", fx.local, big_timeout)
    if _benchlib.sha256(fx.local / "got.bin") != fx.big_sha:
        raise AssertionError("the large file differs after get")

    label = f"{args.files} x 4 KiB files"
    script = "mkdir small; cd small; " + "; ".join(f"put {n} {n}" for n in fx.names)
    phase(f"put {label}", script, fx.small, small_timeout)
    if tree_digest(fx.share / "small") != fx.small_sha:
        raise AssertionError("the small files differ on the server after put")
    out = phase(f"list {label}", "cd small; ls", fx.local, small_timeout)
    listed = sum(1 for n in fx.names if f"  {n} " in out)
    if listed != len(fx.names):
        raise AssertionError(f"the listing shows {listed} of {len(fx.names)} files:\n{out[-2000:]}")
    script = "cd small; " + "; ".join(f"allinfo {n}" for n in fx.names)
    # qlnd does not serve the pass-through stream level smbclient asks for
    # last; the rest of each answer is read.
    out = phase(f"allinfo {label}", script, fx.local, small_timeout, tolerated="getting streams")
    if out.count("write_time:") != len(fx.names):
        raise AssertionError(f"allinfo answered {out.count('write_time:')} of {len(fx.names)} files:\n{out[-2000:]}")
    script = "cd small; " + "; ".join(f"get {n} {n}" for n in fx.names)
    phase(f"get {label}", script, fx.fetched, small_timeout)
    if tree_digest(fx.fetched) != fx.small_sha:
        raise AssertionError("the small files differ after get")
    script = "cd small; " + "; ".join(f"del {n}" for n in fx.names)
    phase(f"delete {label}", script, fx.local, small_timeout)
    if any((fx.share / "small").iterdir()):
        raise AssertionError("files are left after delete")

    total = 0.0
    with _benchlib.ServerTime(capture) as server:
        for _ in range(args.connects):
            elapsed, _ = smbclient("", fx.local, 30)
            total += elapsed
    times[f"connect+logon+tree+exit x{args.connects}"] = server.seconds if capture else total
    return times


def measure(name, fx, args):
    """The medians of --runs runs: {operation: seconds}, and with
    --server-time a second such table of the servers' response times."""
    results = []
    for capture in (False, True) if args.server_time else (False,):
        runs = []
        for i in range(args.runs):
            log(f"  {name}: run {i + 1} of {args.runs}{' under capture' if capture else ''}")
            runs.append(one_run(fx, args, capture))
        results.append(_benchlib.medians(runs))
    return results


def with_qlnd(fx, args):
    """qlnlockd and qlnd with one disk share; the password-file user works
    as its Unix account."""
    work = qlntest.workdir("qln-bench-qlnd-")
    key = f"smbserver/server/shares/unix/disk/{SHARE}"
    extra = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
             f"[{key}/path={{({fx.share})}}]\n[{key}/type={{(0)}}]\n"
             f"[{key}/privileges={{(*:*:1:*:*:rw)}}]\n")
    if args.no_lockd:
        server = h.Server(profile_extra=extra, maxconnects=1)
        return _benchlib.with_qlnd(server, lambda: measure("qlnd", fx, args))
    return _benchlib.with_qlnd_and_lockd(work, extra, lambda: measure("qlnd", fx, args))


def with_smbd(fx, args):
    """Samba's smbd with a minimal configuration and private state
    directories, serving the same directory to the same user."""
    smbd = smbd_peer.Smbd(USER, PASSWORD, {SHARE: fx.share}, address="127.0.0.1").start()
    try:
        return measure("smbd", fx, args)
    finally:
        smbd.stop()


def print_table(args, qlnd_all, smbd_all):
    qlnd, smbd = qlnd_all[0], smbd_all[0]
    _benchlib.print_table(f"SMB1 via smbclient, median of {args.runs} runs (wall-clock per smbclient session or loop);"
                          " ratio > 1 means qlnd is slower", qlnd, smbd, 3, unit=" s")
    mib = args.size_mb
    print(f"large-file rates: put qlnd {mib / qlnd[f'put large file {mib} MiB']:.1f} MiB/s,"
          f" smbd {mib / smbd[f'put large file {mib} MiB']:.1f} MiB/s;"
          f" get qlnd {mib / qlnd[f'get large file {mib} MiB']:.1f} MiB/s,"
          f" smbd {mib / smbd[f'get large file {mib} MiB']:.1f} MiB/s")
    if args.server_time:
        print()
        _benchlib.print_table(f"The same under a capture on lo, median of {args.runs} runs: the server's response times"
                              " (request seen to reply seen) summed over each phase's SMB requests", qlnd_all[1],
                              smbd_all[1], 3, unit=" s")


def main():
    _benchlib.prepare("smb_throughput", BUILD, (h.QLND, lockd_helpers.LOCKD), "qlnd and qlnlockd targets", UID)
    log(f"preparing {ARGS.size_mb} MiB and {ARGS.files} x 4 KiB files")
    fx = Fixture(ARGS.size_mb, ARGS.files)
    try:
        qlnd = with_qlnd(fx, ARGS)
        smbd = with_smbd(fx, ARGS)
    finally:
        qlntest.stop_all()
    print_table(ARGS, qlnd, smbd)


if __name__ == "__main__":
    main()
