#!/usr/bin/python3
"""qlnd against Samba's smbd under load, in one private namespace in the
same run: many clients at once, memory per idle connection, and a real
client's workload through smbnetfs (FUSE over libsmbclient).

Run as root: python3 bench/smb_load.py [--build build/default] [--clients 32]
[--size-mb 4] [--idle 20] [--tree-files 982] [--runs 3] [--lines clients,memory,workload]
[--server-time]

Both servers (qlnd with qlnlockd, and smbd) serve the same directory on
port 139 of 127.0.0.1 to the same user, one connection a process each. They
take turns, each started afresh for every run; the median of --runs runs is
kept for each line, and memory is read once per run.
Nothing here is asserted by the tests.
"""
import argparse
import concurrent.futures
import filecmp
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import time

import _benchlib
from _benchlib import PASSWORD, USER, log

UID = 47692
SHARE = "bench"
LINES = ("clients", "memory", "workload")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd and bin/qlnlockd")
    p.add_argument("--clients", type=int, default=32, help="smbclient sessions running at once")
    p.add_argument("--size-mb", type=int, default=4, help="MiB each client puts, gets and deletes")
    p.add_argument("--idle", type=int, default=20, help="idle connections held for the memory line")
    p.add_argument("--tree-files", type=int, default=982, help="files in the smbnetfs workload's tree")
    p.add_argument("--runs", type=int, default=3, help="runs per server; the median is reported")
    p.add_argument("--lines", default=",".join(LINES), help="which lines to measure, comma-separated")
    p.add_argument("--server-time", action="store_true",
                   help="run the workload once more under a capture on lo and give the servers' summed response times")
    args = _benchlib.parse_counts(p, ("clients", "size_mb", "idle", "tree_files", "runs"), most=5000)
    args.lines = [line for line in args.lines.split(",") if line]
    if not args.lines or any(line not in LINES for line in args.lines):
        p.error(f"--lines takes some of {','.join(LINES)}")
    return args


_benchlib.reexec_in_namespace("smb_load")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)


import lockd_helpers  # noqa: E402
import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402
import smbd_peer  # noqa: E402


class Fixture:
    """The shared directory, the clients' files and the workload's tree."""

    def __init__(self, args):
        self.work = qlntest.workdir("qln-bench-load-")
        os.chmod(self.work, 0o755)
        self.share = self.work / "share"
        self.local = self.work / "local"
        for d in (self.share, self.local):
            d.mkdir()
        os.chown(self.share, UID, UID)
        os.chmod(self.share, 0o755)
        self.names = []
        self.sha = {}
        if "clients" in args.lines:
            for i in range(args.clients):
                name = f"c{i:02d}.bin"
                path = self.local / name
                path.write_bytes(os.urandom(args.size_mb << 20))
                self.names.append(name)
                self.sha[name] = _benchlib.sha256(path)
        self.tree = self.local / "tree"
        if "workload" in args.lines:
            make_tree(self.tree, args.tree_files)

    def reset_share(self):
        for entry in self.share.iterdir():
            if entry.is_dir():
                shutil.rmtree(entry)
            else:
                entry.unlink()


def make_tree(root, files):
    """A source-like tree: directories two deep, files from a few hundred
    bytes to 64 KiB, mostly small."""
    sizes = (300, 1200, 2500, 4000, 9000, 16000, 700, 65536)
    for i in range(files):
        d = root / f"dir{i % 16:02d}" / f"sub{i % 5}"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"file{i:04d}.c").write_bytes(os.urandom(sizes[i % len(sizes)]))


def smbclient(commands, cwd, timeout):
    _benchlib.smbclient(SHARE, commands, cwd, timeout)


def server_cpu():
    """CPU seconds the servers' processes have used, counting the children
    they have reaped (qlnd's ended engines, smbd's ended connections)."""
    ticks = 0
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            comm, rest = (entry / "stat").read_text().rsplit(")", 1)
        except (FileNotFoundError, ProcessLookupError):
            continue
        if comm.split("(", 1)[1].startswith(("qln", "smbd")):
            ticks += sum(int(x) for x in rest.split()[11:15])
    return ticks / os.sysconf("SC_CLK_TCK")


def clients_cpu():
    """CPU seconds of the smbclient processes this script has reaped."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def clients_run(fx, args):
    """Every client puts its file, gets it back and deletes it, all at
    once; seconds from the first start to the last end, and the servers'
    and the clients' CPU seconds meanwhile."""
    fx.reset_share()
    fetched = fx.local / "fetched"
    shutil.rmtree(fetched, ignore_errors=True)
    fetched.mkdir()

    def one(name):
        smbclient(f"put {name} {name}; get {name} {fetched / name}; del {name}", fx.local, 120 + 4 * args.size_mb)

    cpu = server_cpu()
    clients = clients_cpu()
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(args.clients) as pool:
        for f in [pool.submit(one, n) for n in fx.names]:
            f.result()
    elapsed = time.perf_counter() - start
    cpu = server_cpu() - cpu
    clients = clients_cpu() - clients
    for name in fx.names:
        if _benchlib.sha256(fetched / name) != fx.sha[name]:
            raise AssertionError(f"{name} differs after get")
    if any(fx.share.iterdir()):
        raise AssertionError("files are left after delete")
    return elapsed, cpu, clients


def clients_again(name, fx, args, tries=3):
    """clients_run, repeated when the server dropped a connection (smbd 4.17
    now and then does under 32 clients); each repeat is logged."""
    for attempt in range(tries):
        try:
            return clients_run(fx, args)
        except AssertionError as failure:
            if "NT_STATUS_CONNECTION_DISCONNECTED" not in str(failure) or attempt == tries - 1:
                raise
            log(f"  {name} dropped a connection; the clients run again")
    raise AssertionError("unreachable")


def memory_kib(pid, key):
    """A field of /proc/PID/smaps_rollup (Rss, Pss...) in KiB."""
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def memory_run(args):
    """Holds --idle logged-on connections with a tree each; the median RSS
    and PSS in KiB of the processes serving them."""
    with _benchlib.IdleConnections(args.idle, SHARE) as idle:
        return (statistics.median(memory_kib(p, "Rss") for p in idle.owners),
                statistics.median(memory_kib(p, "Pss") for p in idle.owners))


def workload_run(fx):
    """The tree copied in, compared, every file renamed, then deleted, through
    smbnetfs; ({step: seconds}, the servers' CPU seconds meanwhile)."""
    fx.reset_share()
    work = qlntest.workdir("qln-bench-fuse-")
    mnt, target = h.smbnetfs_mount(work, USER, PASSWORD, SHARE)
    times = {}
    cpu = server_cpu()
    try:
        dest = target / "tree"
        files = sorted(p.relative_to(fx.tree) for p in fx.tree.rglob("*") if p.is_file())
        start = time.perf_counter()
        # Contents only, as `cp -r` copies: no times or modes set afterwards.
        for f in files:
            (dest / f).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(fx.tree / f, dest / f)
        times["copy in"] = time.perf_counter() - start
        start = time.perf_counter()
        differ = [f for f in files if not filecmp.cmp(fx.tree / f, dest / f, shallow=False)]
        times["compare"] = time.perf_counter() - start
        if differ:
            raise AssertionError(f"{len(differ)} files differ through smbnetfs, {differ[0]} first")
        start = time.perf_counter()
        for f in files:
            os.rename(dest / f, dest / f.with_suffix(".o"))
        times["rename"] = time.perf_counter() - start
        start = time.perf_counter()
        shutil.rmtree(dest)
        times["delete"] = time.perf_counter() - start
        if any(fx.share.iterdir()):
            raise AssertionError("files are left after delete")
    finally:
        subprocess.run(["umount", str(mnt)], capture_output=True, timeout=30)
    times["whole workload"] = sum(times.values())
    return times, server_cpu() - cpu


def one_run(name, fx, args):
    log(f"  {name}")
    got = {}
    if "clients" in args.lines:
        label = f"{args.clients} clients x {args.size_mb} MiB put+get+del"
        got[f"{label}, s"], got[f"{label}, server CPU s"], got[f"{label}, clients' CPU s"] = \
            clients_again(name, fx, args)
    if "memory" in args.lines:
        rss, pss = memory_run(args)
        got["RSS per idle connection, MiB"] = rss / 1024
        got["PSS per idle connection, MiB"] = pss / 1024
    if "workload" in args.lines:
        times, cpu = workload_run(fx)
        for step, seconds in times.items():
            got[f"smbnetfs {args.tree_files} files: {step}, s"] = seconds
        got[f"smbnetfs {args.tree_files} files: server CPU s"] = cpu
        if args.server_time:
            with _benchlib.ServerTime(True) as server:
                workload_run(fx)
            got[f"smbnetfs {args.tree_files} files: server response times s"] = server.seconds
    return got


def with_qlnd(fx, args):
    work = qlntest.workdir("qln-bench-qlnd-")
    key = f"smbserver/server/shares/unix/disk/{SHARE}"
    extra = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
             f"[{key}/path={{({fx.share})}}]\n[{key}/type={{(0)}}]\n"
             f"[{key}/privileges={{(*:*:1:*:*:rw)}}]\n")
    return _benchlib.with_qlnd_and_lockd(work, extra, lambda: one_run("qlnd", fx, args))


def with_smbd(fx, args):
    smbd = smbd_peer.Smbd(USER, PASSWORD, {SHARE: fx.share}, address="127.0.0.1").start()
    try:
        return one_run("smbd", fx, args)
    finally:
        smbd.stop()


def main():
    _benchlib.prepare("smb_load", BUILD, (h.QLND, lockd_helpers.LOCKD), "qlnd and qlnlockd targets", UID)
    if "workload" in ARGS.lines and (shutil.which("smbnetfs") is None or not os.path.exists("/dev/fuse")):
        raise SystemExit("smb_load: the workload line needs smbnetfs (Debian package smbnetfs) and /dev/fuse")
    fx = Fixture(ARGS)
    qlnd, smbd = [], []
    try:
        # The servers take turns, so that a change in the machine's load
        # falls on both.
        for i in range(ARGS.runs):
            log(f"run {i + 1} of {ARGS.runs}")
            qlnd.append(with_qlnd(fx, ARGS))
            smbd.append(with_smbd(fx, ARGS))
    finally:
        qlntest.stop_all()
    _benchlib.print_table(f"SMB1 under load, median of {ARGS.runs} runs; ratio < 1 means qlnd took less"
                          " time or memory", _benchlib.medians(qlnd), _benchlib.medians(smbd), 3)


if __name__ == "__main__":
    main()
