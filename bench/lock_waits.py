#!/usr/bin/python3
"""Byte-range lock requests that wait, at scale, qlnd against Samba's smbd:
many waiters for one range drained one by one, and eight clients updating
records of a shared file under locks.

Run as root: python3 bench/lock_waits.py [--build build/default]
[--single 300] [--waits 200,500,1000] [--workload 20] [--region 55]
[--stops 50] [--busy 0] [--smbd]

qlnd runs with qlnlockd, one engine a connection; each server is started
afresh for every line. Lines:

- drain: a holder keeps a range and the waiters ask for it one after
  another without end (`--single N`: N connections waiting once each;
  `--waits`: a line for each count, ten waits a connection under ten lock
  PIDs); each connection's requests are known queued (an echo behind them
  is answered) before the next asks. The holder lets go and each granted
  waiter unlocks at once. Reported: waits granted (and in the order asked),
  refused, seconds from the release to the last grant, and the server's
  CPU seconds meanwhile (every process of the namespace but this script
  and its busy loops).
- workload (`--workload S` seconds, 0 for none): eight clients lock, read,
  change and write back 512-byte records of one file, then unlock: a hot
  set of 32 records, a third of the requests for two records at once,
  time-outs of 500 ms, 2 s and without end in turn. Each record holds a
  count repeated over its bytes: reported are the updates, those lost
  (record counts against the clients' tallies), torn records, waits
  refused, and the fewest and most updates of a client.
- region (`--region S` seconds, 0 for none): a holder keeps bytes 100-109,
  a waiter asks for 0-199 with a time-out of S + 5 s, and four clients
  lock, write and unlock ten-byte records of their own inside 0-99 and
  110-199 (two without a time-out, two with 500 ms) for S seconds; then the
  holder lets go. Reported: the record locks each client was granted and
  refused while the waiter waited, and when the waiter was granted; with
  `--smbd`, qlnd's grants as a share of smbd's.

- stops (`--stops N`, 0 for none; qlnd only): N times qlnlockd and qlnd
  given its pid, a holder and three waiting clients, stopped by SIGTERM to
  the connection manager; reported: the stops whose error.log holds
  `locking/comms/failure`. Then as many more, one in five with the session
  manager held stopped so that the connection manager kills it after its
  grace and stops qlnlockd while the engines still run.

With `--busy N`, N busy loops per processor run during the measurements.
`--smbd` runs every line on smbd too (its drain is given 120 s). Nothing
here is asserted by the tests.
"""
import argparse
import os
import pathlib
import random
import struct
import subprocess
import threading
import time

import _benchlib
from _benchlib import log


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd and bin/qlnlockd")
    p.add_argument("--single", type=int, default=300, help="connections waiting once each (0 for no line)")
    p.add_argument("--waits", default="200,500,1000", help="waits of ten a connection, a line for each count")
    p.add_argument("--workload", type=int, default=20, help="seconds of the eight-client workload (0 for none)")
    p.add_argument("--region", type=int, default=55, help="seconds a waiter for a region waits (0 for none)")
    p.add_argument("--stops", type=int, default=50, help="stops of a server with waiters (0 for none)")
    p.add_argument("--busy", type=int, default=0, help="busy loops per processor while measuring")
    p.add_argument("--smbd", action="store_true", help="run every line on smbd too")
    args = p.parse_args()
    try:
        args.waits = [int(n) for n in args.waits.split(",") if n]
    except ValueError:
        p.error("--waits takes counts separated by commas")
    if not all(10 <= n <= 4000 and n % 10 == 0 for n in args.waits) or not 0 <= args.single <= 2000:
        p.error("--waits takes multiples of 10 up to 4000, --single up to 2000")
    if not 0 <= args.busy <= 8 or not 0 <= args.workload <= 3600 or not 0 <= args.stops <= 1000:
        p.error("--busy takes 0 to 8, --workload 0 to 3600, --stops 0 to 1000")
    if not 0 <= args.region <= 3600:
        p.error("--region takes 0 to 3600")
    return args


_benchlib.reexec_in_namespace("lock_waits")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)

import lock_waits as lw  # noqa: E402
import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402
import smbd_peer  # noqa: E402

BUSY = []


def cpu_seconds():
    """The processor time of every process of the namespace but this one
    and the busy loops."""
    skip = {str(os.getpid())} | {str(p.pid) for p in BUSY}
    total = 0
    for task in pathlib.Path("/proc").glob("[0-9]*/task/[0-9]*"):
        if task.parent.parent.name in skip:
            continue
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError, ValueError, IndexError):
            continue
    return total / 1e9


def drain_line(connections, per, bound):
    granted, asked, seconds, spent, refused = lw.drain(connections, per, cpu_seconds, bound=bound)
    ordered = granted == asked[:len(granted)]
    return (f"{len(granted)} of {len(asked)} granted{'' if ordered else ' OUT OF ORDER'}, {refused} refused, "
            f"{seconds:.2f} s, {spent:.2f} s CPU")


RECORD = 512
HOT = 32
TIMEOUTS = (500, 2000, 0xFFFFFFFF)


def record_bytes(count):
    return struct.pack("<Q", count) * (RECORD // 8)


def workload(seconds):
    """Eight clients updating records under locks for `seconds`; the
    figures of the line."""
    # No oplocks: smbd would break the first client's as the others open.
    clients = [lw.Client("127.0.0.1", oplock=False) for _ in range(8)]
    for r in range(HOT):
        clients[0].s.write_andx(clients[0].tid, clients[0].fid, record_bytes(0), offset=r * RECORD)
    tallies = [[0] * HOT for _ in clients]
    refused = [0] * len(clients)
    torn = []
    stop = time.monotonic() + seconds

    def read(c, index):
        data = c.s.read_andx(c.tid, c.fid, offset=index * RECORD, max_size=RECORD)
        return bytes(data)

    def run(n):
        c = clients[n]
        rng = random.Random(n)
        mid = 100
        while time.monotonic() < stop:
            mid = mid % 60000 + 1
            first = rng.randrange(HOT)
            chosen = [first]
            if mid % 3 == 0:
                chosen.append((first + 1 + rng.randrange(HOT - 1)) % HOT)
            timeout = TIMEOUTS[mid % len(TIMEOUTS)]
            more = [(r * RECORD, RECORD) for r in chosen[1:]]
            c.lock(mid, chosen[0] * RECORD, RECORD, timeout, pid=1, more=more)
            if c.answer(mid, 120) != (0, 0):
                refused[n] += 1
                continue
            for r in chosen:
                data = read(c, r)
                count = struct.unpack_from("<Q", data)[0]
                if data != record_bytes(count):
                    torn.append(r)
                c.s.write_andx(c.tid, c.fid, record_bytes(count + 1), offset=r * RECORD)
                tallies[n][r] += 1
            mid = mid % 60000 + 1
            assert c.locked(mid, chosen[0] * RECORD, RECORD, pid=1, unlock=True, more=more) == (0, 0)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(len(clients))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    counts = [struct.unpack_from("<Q", read(clients[0], r))[0] for r in range(HOT)]
    lost = sum(sum(t[r] for t in tallies) for r in range(HOT)) - sum(counts)
    done = [sum(t) for t in tallies]
    for c in clients:
        c.end()
    return (f"{sum(done)} updates, {lost} lost, {len(torn)} torn, {sum(refused)} refused, "
            f"per client {min(done)} to {max(done)} ({min(done) / max(done):.2f})")


# The region line's record grants, by server, for the comparison.
REGION_GRANTS = {}


def region(seconds, server):
    r = lw.region_waiter("127.0.0.1", seconds, wait_ms=(seconds + 5) * 1000)
    REGION_GRANTS[server] = sum(r["grants"])
    waiter = "waiting" if r["early"] is None else f"answered {r['early']} early"
    return (f"record locks granted {r['grants']}, refused {r['refused']} in {seconds} s; waiter {waiter}, "
            f"then answered {r['granted']} {r['after']:.2f} s after the release")


def stops(count):
    plain = sum("locking/comms/failure" in lw.stop_with_waiters() for _ in range(count))
    slow = sum("locking/comms/failure" in lw.stop_with_waiters(slow=n % 5 == 4) for n in range(count))
    return (f"locking/comms/failure after {plain} of {count} stops; "
            f"{slow} of {count} with one in five session managers held")


def lines():
    out = []
    if ARGS.single:
        out.append((f"drain, {ARGS.single} connections x 1 wait", lambda b: drain_line(ARGS.single, 1, b)))
    for n in ARGS.waits:
        out.append((f"drain, {n // 10} connections x 10 waits", lambda b, n=n: drain_line(n // 10, 10, b)))
    if ARGS.workload:
        out.append((f"workload, 8 clients, {ARGS.workload} s", lambda b: workload(ARGS.workload)))
    if ARGS.region:
        # The server is told by the bound: smbd's lines get one.
        out.append((f"region waiter, 4 record clients, {ARGS.region} s",
                    lambda b: region(ARGS.region, "qlnd" if b is None else "smbd")))
    return out


def on_qlnd(line):
    servers = lw.Qlnd()
    try:
        result = line(None)
        if "locking/comms/failure" in servers.server.error_log():
            result += ", LOCKING/COMMS/FAILURE in error.log"
        return result
    finally:
        servers.stop()
        servers.lockd.stop()


def on_smbd(line):
    peer = smbd_peer.Smbd(lw.USER, lw.PASSWORD, {lw.SHARE: lw.shared_file()}, address="127.0.0.1").start()
    try:
        return line(120)
    except (AssertionError, OSError) as err:
        return f"failed: {err!r}"
    finally:
        peer.stop()


def main():
    for program in (h.QLND, lw.lockd_helpers.LOCKD):
        if not program.exists():
            raise SystemExit(f"lock_waits: {program} is missing; build qlnd and qlnlockd in {BUILD}")
    qlntest.bring_up_lo()
    # Loops of their own (no `timeout` above them), so that their time is
    # told apart from the servers'; they end with the namespace.
    BUSY.extend(subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(ARGS.busy * os.cpu_count()))
    busy_text = f", {ARGS.busy} busy loops a processor" if ARGS.busy else ""
    try:
        print(f"Lock waits{busy_text}")
        for name, line in lines():
            log(f"{name} ...")
            print(f"{name}: qlnd {on_qlnd(line)}", flush=True)
            if ARGS.smbd:
                print(f"{name}: smbd {on_smbd(line)}", flush=True)
        if REGION_GRANTS.get("smbd"):
            print(f"region waiter: qlnd granted {REGION_GRANTS.get('qlnd', 0) / REGION_GRANTS['smbd']:.2f} "
                  "times smbd's record locks", flush=True)
        if ARGS.stops:
            log("stops ...")
            print(f"stops with waiters: qlnd {stops(ARGS.stops)}", flush=True)
    finally:
        for p in BUSY:
            p.kill()
            p.wait()
        qlntest.stop_all()


if __name__ == "__main__":
    main()
