#!/usr/bin/python3
"""How fast qlnd's diagnostic directory grows: new log files and bytes an
hour under a small office's load, and under connections back to back.

Run as root: python3 bench/log_files.py [--build build/default]
[--clients 6] [--minutes 10] [--burst-minutes 2] [--seed 1]

qlnd (with qlnlockd, one connection an engine, the built-in event filter:
failures and share connections) serves one share on 127.0.0.1:139, started
afresh for each phase:

- office: `--clients` clients for `--minutes`, each waiting 10-30 s before
  its next connection, which is one of: an smbclient session (NT1) that
  lists the share, gets a file and puts one (six in ten); a share listing,
  `smbclient -L` (two in ten); an impacket session held open 1-5 minutes
  that lists the share every 20-40 s (two in ten).
- burst: `--clients` impacket clients for `--burst-minutes`, each
  connecting, logging on, listing the share and disconnecting back to back.

At the end of a phase every qlnd process is sent SIGUSR1 so that it writes
its buffered event lines out; then the files made in the directory are
counted by kind, with their bytes and the disk they take (du), and given
per hour. Nothing here is asserted by the tests.
"""
import argparse
import os
import random
import signal
import subprocess
import threading
import time

import _benchlib
from _benchlib import PASSWORD, USER, log

UID = 47698
SHARE = "public"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd and bin/qlnlockd")
    p.add_argument("--clients", type=int, default=6, help="clients at once in each phase")
    p.add_argument("--minutes", type=int, default=10, help="length of the office phase")
    p.add_argument("--burst-minutes", type=int, default=2, help="length of the back-to-back phase")
    p.add_argument("--seed", type=int, default=1, help="seed of the office clients' choices")
    return _benchlib.parse_counts(p, ("clients", "minutes", "burst_minutes"), most=600)


_benchlib.reexec_in_namespace("log_files")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)

import lockd_helpers  # noqa: E402
import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402

SHARE_ROOT = qlntest.workdir("log-files-share-")
LOCAL = qlntest.workdir("log-files-local-")
PROFILE = "\n".join(["[smbserver/server/msrpc/enable={(1)}]",
                     "[smbserver/server/encoding/filesystem={(UTF-8)}]",
                     "[smbserver/server/encoding/shell={(UTF-8)}]",
                     *_benchlib.share_lines([SHARE], SHARE_ROOT),
                     f"[smbserver/server/shares/unix/disk/{SHARE}/privileges={{(*:*:1:*:*:rw)}}]"]) + "\n"


def impacket_session():
    from impacket.smbconnection import SMB_DIALECT, SMBConnection
    conn = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139,
                         preferredDialect=SMB_DIALECT, timeout=60)
    conn.login(USER, PASSWORD)
    return conn


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.made = {}
        self.failed = 0

    def add(self, kind, ok=True):
        with self.lock:
            self.made[kind] = self.made.get(kind, 0) + 1
            self.failed += not ok


def office_client(index, deadline, counts):
    rng = random.Random(ARGS.seed * 1000 + index)
    while True:
        time.sleep(max(0, min(rng.uniform(10, 30), deadline - time.monotonic())))
        if time.monotonic() >= deadline:
            return
        pick = rng.random()
        try:
            if pick < 0.6:
                _benchlib.smbclient(SHARE, f"ls; get doc.txt got{index}.txt; put doc.txt from{index}.txt", LOCAL, 120)
                counts.add("smbclient session")
            elif pick < 0.8:
                r = subprocess.run(["smbclient", "-L", "127.0.0.1", "-p", "139", "-U", f"{USER}%{PASSWORD}",
                                    *_benchlib.SMBCLIENT_NT1], capture_output=True, text=True, timeout=120)
                counts.add("share listing", r.returncode == 0)
            else:
                conn = impacket_session()
                tid = conn.connectTree(SHARE)
                until = min(deadline, time.monotonic() + rng.uniform(60, 300))
                while time.monotonic() < until:
                    conn.listPath(SHARE, "*")
                    time.sleep(min(rng.uniform(20, 40), max(0, until - time.monotonic())))
                conn.disconnectTree(tid)
                conn.close()
                counts.add("held session")
        except Exception as e:  # noqa: BLE001 - a failed connection is counted, the client goes on
            log(f"  client {index}: {e}")
            counts.add("failed", False)


def burst_client(deadline, counts):
    while time.monotonic() < deadline:
        try:
            conn = impacket_session()
            tid = conn.connectTree(SHARE)
            conn.listPath(SHARE, "*")
            conn.disconnectTree(tid)
            conn.close()
            counts.add("back-to-back session")
        except Exception as e:  # noqa: BLE001
            log(f"  burst client: {e}")
            counts.add("failed", False)


def directory(diag):
    """Each file's name and apparent size, and the KiB the directory takes."""
    sizes = {p.name: p.stat().st_size for p in diag.iterdir()}
    du = int(subprocess.run(["du", "-sk", str(diag)], capture_output=True, text=True, check=True).stdout.split()[0])
    return sizes, du


def phase(name, client, seconds):
    """Runs the clients against a fresh qlnd for `seconds`; the directory's
    growth."""
    server = h.Server(work=qlntest.workdir("qln-bench-qlnd-"), profile_extra=PROFILE)
    lockd, port = lockd_helpers.start(server.work)
    counts = Counts()

    def measure():
        before, du_before = directory(server.diag)
        started = time.monotonic()
        deadline = started + seconds
        threads = [threading.Thread(target=client, args=(i, deadline, counts)) for i in range(ARGS.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for pid in server.everyone():
            try:
                os.kill(pid, signal.SIGUSR1)
            except ProcessLookupError:
                pass
        time.sleep(3)
        elapsed = time.monotonic() - started
        after, du_after = directory(server.diag)
        return before, du_before, after, du_after, elapsed

    try:
        before, du_before, after, du_after, elapsed = _benchlib.with_qlnd(
            server, measure, lockd_helpers.environment(lockd, port))
    finally:
        lockd.stop()
    new = sorted(set(after) - set(before))
    by_kind = {}
    for n in new:
        kind = n[:2] if n[2:-4].isdigit() and n.endswith(".log") else n
        by_kind[kind] = by_kind.get(kind, 0) + 1
    text = sum(after.values()) - sum(before.values())
    hour = 3600 / elapsed
    connections = sum(v for k, v in counts.made.items() if k != "failed")
    print(f"{name}: {ARGS.clients} clients, {elapsed:.0f} s, connections {dict(sorted(counts.made.items()))}")
    print(f"  new files {len(new)} ({', '.join(f'{k} {v}' for k, v in sorted(by_kind.items()))}), "
          f"{len(new) * hour:,.0f} an hour")
    print(f"  text {text / 1024:,.1f} KiB ({text * hour / 1048576:,.1f} MiB an hour), "
          f"disk {du_after - du_before:,} KiB ({(du_after - du_before) * hour / 1024:,.1f} MiB an hour)")
    if by_kind.get("se"):
        print(f"  connections per se file {connections / by_kind['se']:.1f}")
    return counts.failed


def main():
    _benchlib.prepare("log_files", BUILD, [h.QLND, lockd_helpers.LOCKD], "qlnd and qlnlockd targets", UID)
    os.chown(SHARE_ROOT, UID, UID)
    os.chmod(SHARE_ROOT, 0o755)
    os.chmod(LOCAL, 0o777)
    (SHARE_ROOT / "doc.txt").write_bytes(os.urandom(64 * 1024))
    os.chown(SHARE_ROOT / "doc.txt", UID, UID)
    (LOCAL / "doc.txt").write_bytes(os.urandom(64 * 1024))
    print(f"qlnd is {BUILD}; load before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    failed = 0
    try:
        failed += phase("office", office_client, ARGS.minutes * 60)
        failed += phase("burst", lambda i, deadline, counts: burst_client(deadline, counts), ARGS.burst_minutes * 60)
    finally:
        qlntest.stop_all()
    print(f"load after: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    if failed:
        raise SystemExit(f"log_files: {failed} connection(s) failed")


if __name__ == "__main__":
    main()
